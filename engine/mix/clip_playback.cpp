#include "engine/mix/clip_playback.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/kernels.h"
#include "engine/mix/midi_chain.h"
#include "engine/mix/wide_loops.h"

namespace zent::engine {
namespace {

constexpr int32_t kReadFrames = 256;
constexpr double kHalfPi = 1.5707963267948966;

int64_t blockStart(int64_t x) { return x / 128 * 128; }

// Adds one frame-range of samples to the output by the channel and side
// rules of clips and slots, each sample times gain(j).
// kStore (two channels only): writes what adding into zeros would leave.
template <typename T, typename S, typename Gain, bool kStore = false>
__attribute__((always_inline)) inline void addWith(int32_t channels, int32_t sourceChannels, int32_t side, const S* l, const S* r, Gain gain,
             int32_t count, T* __restrict left, T* __restrict right) {
  if (channels == 2) {
    for (int32_t j = 0; j < count; ++j) {
      const T g = gain(j);
      put<kStore>(left[j], T(l[j]) * g);
      put<kStore>(right[j], T(r[j]) * g);
    }
  } else if (sourceChannels < 2 || side == 2) {
    for (int32_t j = 0; j < count; ++j) left[j] += T(l[j]) * gain(j);
  } else if (side == 3) {
    for (int32_t j = 0; j < count; ++j) left[j] += T(r[j]) * gain(j);
  } else {
    for (int32_t j = 0; j < count; ++j) left[j] += (T(l[j]) + T(r[j])) * T(0.5) * gain(j);
  }
}

// As addWith with the gains of a lane, or unity when gains is null.
template <typename T, typename S>
void addSamples(int32_t channels, int32_t sourceChannels, int32_t side, const S* l, const S* r,
                const double* gains, int32_t count, T* left, T* right) {
  if (gains != nullptr) {
    addWith(channels, sourceChannels, side, l, r, [gains](int32_t j) { return T(gains[j]); }, count, left, right);
  } else {
    addWith(channels, sourceChannels, side, l, r, [](int32_t) { return T(1); }, count, left, right);
  }
}

// Adds frames [first, first + count) of a whole source straight from its
// storage, as a read into doubles and addWith would: frames outside the
// source add zeros times their gain.
template <bool kStore, typename T, typename Gain>
__attribute__((always_inline)) inline void addWhole(const Source& source, const SourceData& whole, int32_t channels,
                                                    int32_t side, int64_t first, int32_t count, Gain gain, T* left,
                                                    T* right) {
  static constexpr double kZeros[kReadFrames] = {};
  const int64_t lo = std::min<int64_t>(std::max<int64_t>(-first, 0), count);
  const int64_t hi = std::max<int64_t>(std::min<int64_t>(source.frames - first, count), lo);
  const auto from = [&gain](int64_t base) { return [&gain, base](int32_t j) { return gain(base + j); }; };
  const auto zeros = [&](int64_t begin, int64_t end) {
    for (int64_t j = begin; j < end; j += kReadFrames) {
      const int32_t m = static_cast<int32_t>(std::min<int64_t>(kReadFrames, end - j));
      addWith<T, double, decltype(from(j)), kStore>(channels, source.channels, side, kZeros, kZeros, from(j), m,
                                                    left + j, right + j);
    }
  };
  zeros(0, lo);
  const int32_t n = static_cast<int32_t>(hi - lo);
  const int32_t c1 = source.channels > 1 ? 1 : 0;
  if (source.sampleKind == 1) {
    const double* l = whole.doubleChannels[0] + first + lo;
    const double* r = whole.doubleChannels[c1] + first + lo;
    addWith<T, double, decltype(from(lo)), kStore>(channels, source.channels, side, l, r, from(lo), n, left + lo,
                                                   right + lo);
  } else {
    const float* l = whole.floatChannels[0] + first + lo;
    const float* r = whole.floatChannels[c1] + first + lo;
    addWith<T, float, decltype(from(lo)), kStore>(channels, source.channels, side, l, r, from(lo), n, left + lo,
                                                  right + lo);
  }
  zeros(hi, count);
}

// addWhole compiled for AVX2: wider vectors of the same operations (no
// fused multiply-add), so the same bits.
template <bool kStore, typename T, typename Gain>
__attribute__((target("avx2"))) void addWholeAvx2(const Source& source, const SourceData& whole, int32_t channels,
                                                  int32_t side, int64_t first, int32_t count, Gain gain, T* left,
                                                  T* right) {
  addWhole<kStore>(source, whole, channels, side, first, count, gain, left, right);
}

// addWhole, on AVX2 when the DSP kernel selection is "avx2".
template <bool kStore, typename T, typename Gain>
void addWholeDispatched(const Source& source, const SourceData& whole, int32_t channels, int32_t side, int64_t first,
                        int32_t count, Gain gain, T* left, T* right) {
  if (dsp::kernelsAvx2()) {
    addWholeAvx2<kStore>(source, whole, channels, side, first, count, gain, left, right);
  } else {
    addWhole<kStore>(source, whole, channels, side, first, count, gain, left, right);
  }
}

double sCurve(double d) {
  if (d < 0.0) return 0.0;
  const double s = std::sin(std::min(1.0, d) * kHalfPi);
  return s * s;
}

// True when frame x has left segment `cursor` (which is not the last).
bool leaves(const std::vector<LaneSegment>& segments, uint64_t cursor, int64_t x, double rate) {
  const double end = segments[cursor].end;
  return static_cast<double>(x) >= rate * end ||
         (cursor == 0 && static_cast<double>(blockStart(x)) / rate >= end);
}

// The first frame in (from, limit) at which the lane leaves segment `cursor`,
// or limit. Leaving is monotone in the frame, so a bisection finds it; most
// stretches stay in their segment to the end, which one test finds.
int64_t leavingFrame(const std::vector<LaneSegment>& segments, uint64_t cursor, int64_t from, int64_t limit,
                     double rate) {
  if (limit - 1 > from && !leaves(segments, cursor, limit - 1, rate)) return limit;
  int64_t lo = from, hi = limit;  // lo stays, hi leaves (or is the limit)
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (leaves(segments, cursor, mid, rate)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

// The times in seconds of a run of frames, (first + j) / rate, kept per
// thread: every lane of a block asks for the same frames, so each block
// divides once per frame rather than once per frame and lane.
struct FrameTimes {
  double rate = 0.0;
  int64_t first = 0;
  int32_t count = 0;
  double seconds[kReadFrames];
};

thread_local FrameTimes frameTimes;

// The times of frames first .. first + count - 1 (count <= kReadFrames).
const double* timesOf(int64_t first, int32_t count, double rate) {
  FrameTimes& times = frameTimes;
  if (!(times.rate == rate && first >= times.first && first + count <= times.first + times.count)) {
    // Frame numbers stay below 2^53, so first + j is the frame exactly.
    const double base = static_cast<double>(first);
    for (int32_t j = 0; j < count; ++j) times.seconds[j] = (base + static_cast<double>(j)) / rate;
    times.rate = rate;
    times.first = first;
    times.count = count;
  }
  return times.seconds + (first - times.first);
}

// A linear segment's values, each the frame's time, less the start, times
// the rise, over the span, plus the start value (wider in the AVX2 form, the
// same operations per value).
__attribute__((always_inline)) inline void linearValues(int64_t first, int32_t count, double rate,
                                                        const LaneSegment& s, double* __restrict out) {
  const double rise = s.endValue - s.startValue;
  const double span = s.end - s.start;
  const double start = s.start, startValue = s.startValue;
  for (int32_t i = 0; i < count; i += kReadFrames) {
    const int32_t m = std::min(kReadFrames, count - i);
    const double* t = timesOf(first + i, m, rate);
    double* o = out + i;
    for (int32_t j = 0; j < m; ++j) o[j] = ((t[j] - start) * rise) / span + startValue;
  }
}

// Values of segment s for frames x0 .. x0 + count - 1.
__attribute__((always_inline)) inline void segmentValues(const AutomatedValue& lane, const LaneSegment& s, int64_t x0,
                                                        int32_t count, double rate, double* out) {
  const double first = static_cast<double>(x0);
  switch (s.curve) {
    case 1:
      linearValues(x0, count, rate, s, out);
      break;
    case 2:
      for (int32_t j = 0; j < count; ++j) {
        const double t = (first + static_cast<double>(j)) / rate;
        out[j] = s.startValue * std::pow(s.endValue / s.startValue, (t - s.start) / (s.end - s.start));
      }
      break;
    case 3: {
      const int64_t m = static_cast<int64_t>(lane.events[static_cast<size_t>(s.tableEvent)].values.size()) - 1;
      for (int32_t j = 0; j < count; ++j) {
        const double t = (first + static_cast<double>(j)) / rate;
        const double u = (t - s.start) * static_cast<double>(m) / s.duration;
        const int64_t k = u <= 0.0 ? 0 : static_cast<int64_t>(u);
        out[j] = k < m ? s.table[k] + (u - static_cast<double>(k)) * (static_cast<double>(s.table[k + 1]) - s.table[k])
                       : static_cast<double>(s.table[m]);
      }
      break;
    }
    default:
      std::fill(out, out + count, s.startValue);
  }
}


// Moves the lane's cursor to the segment of frame: kept when frame lies at or
// beyond the segment before it, else searched from the start.
__attribute__((always_inline)) inline uint64_t locate(AutomatedValue& lane, int64_t frame, double rate) {
  const std::vector<LaneSegment>& segments = lane.segments;
  const uint64_t last = segments.size() - 1;
  uint64_t cursor = lane.cursor;
  if (cursor > 0) {
    const double t = segments[cursor - 1].end;
    const bool keep = static_cast<double>(frame) >= rate * t ||
                      (cursor == 1 && static_cast<double>(blockStart(frame)) / rate >= t);
    if (!keep) cursor = 0;
  }
  while (cursor < last && leaves(segments, cursor, frame, rate)) ++cursor;
  lane.cursor = cursor;
  return cursor;
}

// laneValues' and laneHold's bodies, compiled into both forms of runWide.
__attribute__((always_inline)) inline void laneValuesBody(AutomatedValue& lane, int64_t frame, int32_t count,
                                                          double* out, double rate) {
  if (count <= 0) return;
  const std::vector<LaneSegment>& segments = lane.segments;
  const uint64_t last = segments.size() - 1;
  uint64_t cursor = locate(lane, frame, rate);
  // Each run of frames within one segment is evaluated in one flat loop.
  const int64_t limit = frame + count;
  for (int64_t x = frame; x < limit;) {
    while (cursor < last && leaves(segments, cursor, x, rate)) ++cursor;
    const int64_t end = cursor < last ? leavingFrame(segments, cursor, x, limit, rate) : limit;
    segmentValues(lane, segments[cursor], x, static_cast<int32_t>(end - x), rate, out + (x - frame));
    x = end;
  }
  lane.cursor = cursor;
}

__attribute__((always_inline)) inline bool laneHoldBody(AutomatedValue& lane, int64_t frame, int32_t count,
                                                        double rate, double& value) {
  if (count <= 0) return false;
  const uint64_t cursor = locate(lane, frame, rate);
  const LaneSegment& s = lane.segments[cursor];
  if (s.curve != 0) return false;
  if (cursor + 1 < lane.segments.size() && leaves(lane.segments, cursor, frame + count - 1, rate)) return false;
  value = s.startValue;
  return true;
}

// laneCurve's body (frames >= 1).
__attribute__((always_inline)) inline void laneCurveBody(AutomatedValue& lane, int64_t frame, int32_t frames,
                                                         bool rolling, double* out, double rate) {
  laneValuesBody(lane, frame, rolling ? frames : 1, out, rate);
  if (!rolling) std::fill(out + 1, out + frames, out[0]);
}

}  // namespace

void laneValues(AutomatedValue& lane, int64_t frame, int32_t count, double* out, double rate) {
  runWide([&]() ZENT_WIDE { laneValuesBody(lane, frame, count, out, rate); });
}

bool laneHold(AutomatedValue& lane, int64_t frame, int32_t count, double rate, double& value) {
  bool held = false;
  runWide([&]() ZENT_WIDE { held = laneHoldBody(lane, frame, count, rate, value); });
  return held;
}

void laneCurve(AutomatedValue& lane, int64_t frame, int32_t frames, bool rolling, double* out, double rate) {
  if (frames <= 0) return;
  runWide([&]() ZENT_WIDE { laneCurveBody(lane, frame, frames, rolling, out, rate); });
}

bool laneHoldOrValues(AutomatedValue& lane, int64_t frame, int32_t frames, bool rolling, double* out, double rate) {
  bool held = false;
  runWide([&]() ZENT_WIDE {
    held = laneHoldBody(lane, frame, rolling ? frames : 1, rate, out[0]);
    if (!held) laneCurveBody(lane, frame, frames, rolling, out, rate);
  });
  return held;
}

double fadeGain(const JumpFade& fade, int64_t x) {
  const double length = static_cast<double>(fade.length);
  if (x < fade.at - fade.length) {
    if (fade.previousAt < 0) return 1.0;
    if (x < fade.previousAt) return fade.previousGain * sCurve((static_cast<double>(fade.previousAt - x) - 0.5) / length);
    return sCurve((static_cast<double>(x - fade.previousAt) + 0.5) / length);
  }
  if (fade.at < 0) return 1.0;
  if (x < fade.at) return fade.gain * sCurve((static_cast<double>(fade.at - x) - 0.5) / length);
  return sCurve((static_cast<double>(x - fade.at) + 0.5) / length);
}

namespace {

// Whether the clip plays from whole storage over the whole stretch into two
// channels, so that playClipAs<true> may write the stretch.
bool writesWholeStretch(const Clip& clip, const std::vector<Source>& sources, int32_t channels, int64_t frame,
                        int32_t frames) {
  const Source& source = sources[static_cast<size_t>(clip.source)];
  return channels == 2 && !(clip.speed > 0.0) && source.channels != 0 && source.data() != nullptr &&
         clip.at <= frame && frame + frames <= clip.at + clip.length;
}

// playClip's body; kStore (only where writesWholeStretch) writes the stretch
// as adding into zeros would leave it.
template <bool kStore, typename T>
void playClipAs(Clip& clip, const std::vector<Source>& sources, int32_t channels, int64_t frame, int32_t frames,
                double rate, T* left, T* right, double* gains) {
  const int64_t s = std::max(clip.at, frame);
  const int64_t e = std::min(frame + frames, clip.at + clip.length);
  if (e <= s) return;
  const int32_t n = static_cast<int32_t>(e - s);
  const int32_t o = static_cast<int32_t>(s - frame);
  const Source& source = sources[static_cast<size_t>(clip.source)];
  const int64_t first = s - clip.at + clip.from;
  const SourceData* whole = clip.speed > 0.0 || source.channels == 0 ? nullptr : source.data();
  double hold = 1.0;
  const bool constant = laneHold(clip.gain, s, n, rate, hold);
  if (whole != nullptr) {
    if (constant) {
      addWholeDispatched<kStore>(source, *whole, channels, clip.side, first, n, [g = T(hold)](int64_t) { return g; },
                                 left + o, right + o);
    } else {
      laneValues(clip.gain, s, n, gains, rate);
      addWholeDispatched<kStore>(source, *whole, channels, clip.side, first, n,
                                 [gains](int64_t j) { return T(gains[j]); }, left + o, right + o);
    }
    return;
  }
  if constexpr (!kStore) {
    if (constant) {
      std::fill(gains, gains + n, hold);
    } else {
      laneValues(clip.gain, s, n, gains, rate);
    }
    if (clip.speed > 0.0) {
      playClipAtSpeed(clip, source, channels, s, n, o, left, right, gains);
      return;
    }
    double l[kReadFrames], r[kReadFrames];
    for (int32_t j = 0; j < n; j += kReadFrames) {
      const int32_t m = std::min(kReadFrames, n - j);
      source.read(first + j, m, l, r);
      addSamples(channels, source.channels, clip.side, l, r, gains + j, m, left + o + j, right + o + j);
    }
  }
}

}  // namespace

template <typename T>
void playClip(Clip& clip, const std::vector<Source>& sources, int32_t channels, int64_t frame, int32_t frames,
              double rate, T* left, T* right, double* gains) {
  playClipAs<false>(clip, sources, channels, frame, frames, rate, left, right, gains);
}

template <typename T>
void playClipAtSpeed(const Clip& clip, const Source& source, int32_t channels, int64_t first, int32_t count,
                     int32_t outOffset, T* left, T* right, const double* gains) {
  double wl[kReadFrames], wr[kReadFrames];
  int64_t b = 0;
  int64_t c = 0;
  for (int32_t j = 0; j < count; ++j) {
    const double p = static_cast<double>(first + j - clip.at) * clip.speed + clip.index;
    const int64_t i0 = static_cast<int64_t>(p);
    if (i0 >= source.frames) return;
    const int64_t i1 = i0 + 1 < source.frames ? i0 + 1 : i0;
    if (c == 0 || b > i0 || i1 - b >= c) {
      c = static_cast<int64_t>(std::ceil(clip.speed * static_cast<double>(count - j))) + 2;
      c = std::max<int64_t>(2, std::min<int64_t>(kReadFrames, c));
      source.read(i0, static_cast<int32_t>(c), wl, wr);
      b = i0;
    }
    const double f = p - static_cast<double>(i0);
    const double l0 = static_cast<double>(T(wl[i0 - b])), l1 = static_cast<double>(T(wl[i1 - b]));
    const double r0 = static_cast<double>(T(wr[i0 - b])), r1 = static_cast<double>(T(wr[i1 - b]));
    const double l = static_cast<double>(T(l0 * (1.0 - f) + l1 * f));
    const double r = static_cast<double>(T(r0 * (1.0 - f) + r1 * f));
    addSamples(channels, source.channels, clip.side, &l, &r, gains + j, 1, left + outOffset + j,
               right + outOffset + j);
  }
}

template <typename T>
void playSlot(const Source& source, int32_t side, int32_t channels, int64_t start, int64_t position, int32_t frames,
              T* left, T* right) {
  const int64_t total = source.frames;
  if (total <= 0) return;
  const int64_t skip = start > position ? std::min<int64_t>(start - position, frames) : 0;
  if (skip >= frames) return;
  double l[kReadFrames], r[kReadFrames];
  for (int64_t e = skip; e < frames;) {
    int64_t q = (position - start + e) % total;
    if (q < 0) q += total;
    const int32_t m = static_cast<int32_t>(std::min({total - q, frames - e, static_cast<int64_t>(kReadFrames)}));
    source.read(q, m, l, r);
    addSamples<T, double>(channels, source.channels, side, l, r, nullptr, m, left + e, right + e);
    e += m;
  }
}

// renderTrackBody's body, compiled into both forms of runWide.
template <typename T>
__attribute__((always_inline)) inline void trackBody(Track& track, TrackRuntime<T>* runtime,
                                                     const std::vector<Source>& sources, int64_t frame,
                                                     int32_t frames, bool rolling, double rate, const TrackIo<T>& io,
                                                     MixScratch<T>& scratch, int32_t offset, int32_t channels,
                                                     T* left, T* right, bool cleared) {
  const bool two = channels == 2;
  // The first clip may write a stretch it covers; otherwise the pair is
  // cleared before anything is added.
  bool clear = !cleared;
  const auto clearPair = [&] {
    std::fill(left, left + frames, T(0));
    std::fill(right, right + frames, T(0));
    clear = false;
  };
  if (rolling && io.clipsOn) {
    // Most clips lie outside the stretch; those are passed over here, and
    // with spans the runs of clips that all end by the stretch or all start
    // after it are not looked at.
    const int64_t end = frame + frames;
    const int64_t* spans = io.clipSpans;
    const size_t count = track.clips.size();
    size_t k = 0;
    if (spans != nullptr) {
      const int64_t* reach = spans + 2 * count;
      k = static_cast<size_t>(std::upper_bound(reach, reach + count, frame) - reach);
    }
    for (; k < count; ++k) {
      if (spans != nullptr && spans[3 * count + k] >= end) break;
      Clip& c = track.clips[k];
      if (spans != nullptr ? spans[2 * k] >= end || spans[2 * k + 1] <= frame : c.at >= end || c.at + c.length <= frame)
        continue;
      if (clear && writesWholeStretch(c, sources, channels, frame, frames)) {
        playClipAs<true>(c, sources, channels, frame, frames, rate, left, right, scratch.d(8));
        clear = false;
        continue;
      }
      if (clear) clearPair();
      playClip(c, sources, channels, frame, frames, rate, left, right, scratch.d(8));
    }
  }
  if (clear) clearPair();
  if (runtime != nullptr && runtime->instrument) {
    const int64_t base = io.timelineAt >= 0 ? io.timelineAt + offset
                                            : (!runtime->midiEffectSlots.empty() ? frame : -1);
    runtime->instrument->sources = sources.data();
    runtime->instrument->sourceCount = sources.size();
    renderInstrument(*runtime->instrument, frame, frames, rolling, io.loopStart, channels, left, right, scratch, base);
  }
  if (io.jumpFade != nullptr && io.timelineAt >= 0 && io.jumpFade->at >= 0) {
    const JumpFade& fade = *io.jumpFade;
    const int64_t p = io.timelineAt + offset;
    const int64_t lo = fade.previousAt >= 0 ? std::min(fade.at, fade.previousAt) : fade.at;
    if (p < fade.at + fade.length && frames >= 1 && p + frames > lo - fade.length) {
      for (int32_t i = 0; i < frames; ++i) {
        const T g = T(fadeGain(fade, p + i));
        left[i] *= g;
        if (two) right[i] *= g;
      }
    }
  }
  if (io.slotSource != nullptr && io.timelineAt >= 0) {
    playSlot(*io.slotSource, io.slotSide, channels, io.slotStart, io.timelineAt + offset, frames, left, right);
  }
  if (io.stripFeedChannels > 0 && io.clipsOn && frames >= 1) {
    const T* fl = io.stripFeedLeft + offset;
    const T* fr = io.stripFeedChannels == 2 ? io.stripFeedRight + offset : fl;
    if (two) {
      for (int32_t i = 0; i < frames; ++i) left[i] += fl[i], right[i] += fr[i];
    } else if (io.stripFeedChannels == 2) {
      for (int32_t i = 0; i < frames; ++i) left[i] += (fl[i] + fr[i]) * T(0.5);
    } else {
      for (int32_t i = 0; i < frames; ++i) left[i] += fl[i];
    }
  }
  if (io.inputLeft != nullptr) {
    for (size_t k = 0; k < track.inputs.size(); ++k) {
      if (io.inputLeft[k] == nullptr) continue;
      const T* l = io.inputLeft[k] + offset;
      const T* r = io.inputRight[k] + offset;
      const int32_t side = k < track.inputSides.size() ? track.inputSides[k] : 0;
      if (two) {
        for (int32_t i = 0; i < frames; ++i) left[i] += l[i], right[i] += r[i];
      } else if (side == 1) {
        for (int32_t i = 0; i < frames; ++i) left[i] += l[i];
      } else if (side == 2) {
        for (int32_t i = 0; i < frames; ++i) left[i] += r[i];
      } else {
        for (int32_t i = 0; i < frames; ++i) left[i] += (l[i] + r[i]) * T(0.5);
      }
    }
  }
  if (io.liveInLeft != nullptr && frames >= 1) {
    const double g = io.liveInGain;
    const double* l = io.liveInLeft + offset;
    const double* r = (io.liveInRight != nullptr ? io.liveInRight : io.liveInLeft) + offset;
    for (int32_t i = 0; i < frames; ++i) left[i] += T(l[i] * g);
    if (two) {
      for (int32_t i = 0; i < frames; ++i) right[i] += T(r[i] * g);
    }
  }
}

template <typename T>
void renderTrackBody(Track& track, TrackRuntime<T>* runtime, const std::vector<Source>& sources, int64_t frame,
                     int32_t frames, bool rolling, double rate, const TrackIo<T>& io, MixScratch<T>& scratch,
                     int32_t offset, int32_t channels, T* left, T* right, bool cleared) {
  runWide([&]() ZENT_WIDE {
    trackBody(track, runtime, sources, frame, frames, rolling, rate, io, scratch, offset, channels, left, right,
              cleared);
  });
}

#define ZENT_CLIP_PLAYBACK(T)                                                                                        \
  template void renderTrackBody<T>(Track&, TrackRuntime<T>*, const std::vector<Source>&, int64_t, int32_t,      \
                                   bool, double, const TrackIo<T>&, MixScratch<T>&, int32_t, int32_t, T*, T*, bool);  \
  template void playClip<T>(Clip&, const std::vector<Source>&, int32_t, int64_t, int32_t, double, T*, T*, double*);  \
  template void playClipAtSpeed<T>(const Clip&, const Source&, int32_t, int64_t, int32_t, int32_t, T*, T*,           \
                                   const double*);                                                                   \
  template void playSlot<T>(const Source&, int32_t, int32_t, int64_t, int64_t, int32_t, T*, T*);
ZENT_CLIP_PLAYBACK(float)
ZENT_CLIP_PLAYBACK(double)
#undef ZENT_CLIP_PLAYBACK

}  // namespace zent::engine
