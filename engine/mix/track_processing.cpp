#include "engine/mix/track_processing.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/mix/channel_strip.h"
#include "engine/mix/clip_playback.h"
#include "engine/mix/insert_pass.h"
#include "engine/mix/midi_chain.h"

namespace zent::engine {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

template <typename T>
bool simpleWidth(const Track& track, const TrackIo<T>& io) {
  return io.timelineAt < 0 || track.monoFormat || io.processorCount != 0;
}

bool inside(int64_t from, int64_t t, int64_t until) { return from <= t && t < until; }

}  // namespace

template <typename T>
int32_t trackWidth(const Track& track, const TrackRuntime<T>* rt, const TrackIo<T>& io, int64_t p, bool rolling,
                   int32_t offset) {
  if (rt == nullptr) return track.monoLaw ? 1 : 2;
  if (simpleWidth(track, io)) return p < rt->end ? rt->width : 1;
  int32_t w = rolling ? (p < rt->contentEnd ? rt->width : 1) : (track.inputs.empty() ? 1 : 2);
  w = std::max(w, io.liveInWidth);
  const int64_t t = io.timelineAt + offset;
  if (inside(rt->stereoFrom, t, rt->stereoUntil) ||
      (rt->instrument && inside(rt->instrument->liveWindowStart, t, rt->instrument->liveWindowEnd)) ||
      inside(io.stripFeedFrom, t, io.stripFeedUntil)) {
    return 2;
  }
  return w;
}

template <typename T>
int32_t framesToNextBoundary(const Track& track, const TrackRuntime<T>* rt, int64_t frame, int32_t frames,
                             bool rolling, const TrackIo<T>& io, int32_t offset) {
  int32_t n = frames - offset;
  if (rt == nullptr) return n;
  const bool simple = simpleWidth(track, io);
  if (rolling) {
    const int64_t e = simple ? rt->end : rt->contentEnd;
    if (frame + offset < e && e < frame + frames) n = static_cast<int32_t>(e - (frame + offset));
  }
  if (simple) return n;
  const int64_t t0 = io.timelineAt + offset;
  const int64_t t1 = io.timelineAt + frames;
  const int64_t edges[6] = {rt->stereoFrom,
                            rt->stereoUntil,
                            rt->instrument ? rt->instrument->liveWindowStart : kNever,
                            rt->instrument ? rt->instrument->liveWindowEnd : kNever,
                            io.stripFeedFrom,
                            io.stripFeedUntil};
  for (int64_t v : edges) {
    if (t0 < v && v < t1) n = std::min<int32_t>(n, static_cast<int32_t>(v - t0));
  }
  return n;
}

template <typename T>
int32_t processTrackInput(Track& track, const std::vector<Source>& sources, int64_t frame, int32_t frames,
                          bool rolling, TrackIo<T>& io, double rate, MixScratch<T>& scratch, int32_t offset) {
  TrackRuntime<T>* rt = io.runtime;
  int32_t w = trackWidth(track, rt, io, frame, rolling, offset);
  T* l = scratch.t(0);
  T* r = scratch.t(1);
  if (io.feedLeft != nullptr) {
    std::memcpy(l, io.feedLeft + offset, sizeof(T) * static_cast<size_t>(frames));
    std::memcpy(r, io.feedRight + offset, sizeof(T) * static_cast<size_t>(frames));
  } else {
    renderTrackBody(track, rt, sources, frame, frames, rolling, rate, io, scratch, offset, w, l, r, false);
  }
  if (rt != nullptr && (rt->desk || !rt->slots.empty())) {
    w = runInsertPass(*rt, 0, io, offset, w, frames, scratch, frame, rolling,
                      io.tunerFeed != nullptr ? io.tunerFeed + offset : nullptr);
  }
  return w;
}

template <typename T>
void processTrack(Track& track, const std::vector<Source>& sources, int64_t frame, int32_t frames, bool rolling,
                  TrackIo<T>& io, double rate, MixScratch<T>& scratch) {
  if (io.runtime != nullptr && io.feedLeft == nullptr) runMidiChain(*io.runtime, frame, frames, rolling, io, scratch);
  if (frames <= 0) return;
  for (int32_t offset = 0; offset < frames;) {
    const int32_t n = framesToNextBoundary(track, io.runtime, frame, frames, rolling, io, offset);
    const int64_t p = rolling ? frame + offset : frame;
    const int32_t w = processTrackInput(track, sources, p, n, rolling, io, rate, scratch, offset);
    processTrackStrip(track, p, n, rolling, io, scratch, rate, offset, w);
    offset += n;
  }
}

template <typename T>
void renderTrackInput(Track& track, TrackRuntime<T>& rt, const std::vector<Source>& sources, int64_t frame,
                      int32_t frames, bool rolling, double rate, double leakLevel, TrackIo<T>& io, T* feedLeft,
                      T* feedRight, T* leakFeed, MixScratch<T>& scratch) {
  double x1 = rt.leakState[0], y1 = rt.leakState[1];
  runMidiChain(rt, frame, frames, rolling, io, scratch);
  const T g = T(leakLevel);
  for (int32_t offset = 0; offset < frames;) {
    const int32_t n = framesToNextBoundary(track, &rt, frame, frames, rolling, io, offset);
    const int64_t p = rolling ? frame + offset : frame;
    const int32_t w = trackWidth(track, &rt, io, p, rolling, offset);
    T* l = feedLeft + offset;
    T* r = feedRight + offset;
    std::fill(l, l + n, T(0));
    std::fill(r, r + n, T(0));
    renderTrackBody(track, &rt, sources, p, n, rolling, rate, io, scratch, offset, w, l, r, true);
    for (int32_t i = 0; i < n; ++i) {
      const T xt = w == 2 ? (l[i] + r[i]) * T(0.5) * g : l[i] * g;
      const double x = static_cast<double>(xt);
      const double y = x1 * rt.leakGain[1] + rt.leakGain[0] * x - y1 * rt.leakPole;
      leakFeed[offset + i] = T(y);
      x1 = x;
      y1 = y;
    }
    offset += n;
  }
  rt.leakState[0] = x1;
  rt.leakState[1] = y1;
}

#define ZENT_TRACK_PROCESSING(T)                                                                                    \
  template void processTrack<T>(Track&, const std::vector<Source>&, int64_t, int32_t, bool, TrackIo<T>&, double,    \
                                MixScratch<T>&);                                                                    \
  template int32_t framesToNextBoundary<T>(const Track&, const TrackRuntime<T>*, int64_t, int32_t, bool,            \
                                           const TrackIo<T>&, int32_t);                                             \
  template int32_t trackWidth<T>(const Track&, const TrackRuntime<T>*, const TrackIo<T>&, int64_t, bool, int32_t); \
  template int32_t processTrackInput<T>(Track&, const std::vector<Source>&, int64_t, int32_t, bool, TrackIo<T>&,    \
                                        double, MixScratch<T>&, int32_t);                                           \
  template void renderTrackInput<T>(Track&, TrackRuntime<T>&, const std::vector<Source>&, int64_t, int32_t, bool,   \
                                    double, double, TrackIo<T>&, T*, T*, T*, MixScratch<T>&);
ZENT_TRACK_PROCESSING(float)
ZENT_TRACK_PROCESSING(double)
#undef ZENT_TRACK_PROCESSING

}  // namespace zent::engine
