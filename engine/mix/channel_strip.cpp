#include "engine/mix/channel_strip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/mix/clip_playback.h"
#include "engine/mix/insert_pass.h"
#include "engine/mix/meter_tap.h"
#include "engine/mix/pan_law.h"
#include "engine/mix/sends_surround.h"
#include "engine/mix/wide_loops.h"

namespace zent::engine {
namespace {


int32_t glideFrames(double rate) { return static_cast<int32_t>(std::max(1L, std::lround(0.01 * rate))); }

template <typename T>
void copyTo(T* to, const T* from, int32_t frames) {
  std::memcpy(to, from, sizeof(T) * static_cast<size_t>(frames));
}

// Scales a pair in place by u x g, the audible level and the VCA.
template <typename T>
void scaleByLevel(const StripGains<T>& gains, T* left, T* right, int32_t frames) {
  const T u = gains.audibleGliding ? T(1) : gains.audible;
  if (gains.vcaCurve != nullptr) {
    const double* g = gains.vcaCurve;
    for (int32_t i = 0; i < frames; ++i) left[i] = left[i] * u * T(g[i]), right[i] = right[i] * u * T(g[i]);
  } else {
    const T g = gains.vca;
    for (int32_t i = 0; i < frames; ++i) left[i] = left[i] * u * g, right[i] = right[i] * u * g;
  }
}

// Adds P x u x g into the destination pair. Times exactly 1 a sample is
// itself (under denormals-are-zero as well), so unit gains add it as it is.
template <typename T>
__attribute__((always_inline)) inline void addScaledLoops(const StripGains<T>& gains, const T* left, const T* right,
                                                          T* outLeft, T* outRight, int32_t frames) {
  const T u = gains.audibleGliding ? T(1) : gains.audible;
  if (gains.vcaCurve != nullptr) {
    const double* g = gains.vcaCurve;
    for (int32_t i = 0; i < frames; ++i) outLeft[i] += left[i] * u * T(g[i]), outRight[i] += right[i] * u * T(g[i]);
  } else if (u == T(1) && gains.vca == T(1)) {
    for (int32_t i = 0; i < frames; ++i) outLeft[i] += left[i], outRight[i] += right[i];
  } else {
    const T g = gains.vca;
    for (int32_t i = 0; i < frames; ++i) outLeft[i] += left[i] * u * g, outRight[i] += right[i] * u * g;
  }
}

template <typename T>
void addScaled(const StripGains<T>& gains, const T* left, const T* right, T* outLeft, T* outRight, int32_t frames) {
  runWide([&]() ZENT_WIDE { addScaledLoops(gains, left, right, outLeft, outRight, frames); });
}

template <typename T>
void applyMuteAndAudible(const StripGains<T>& gains, MixScratch<T>& scratch, T* left, T* right, int32_t frames) {
  if (gains.muteLaneOn) {
    const double* mute = scratch.d(8);
    for (int32_t i = 0; i < frames; ++i) left[i] *= T(mute[i]), right[i] *= T(mute[i]);
  }
  if (gains.audibleGliding) {
    const double* glide = scratch.d(9);
    for (int32_t i = 0; i < frames; ++i) left[i] *= T(glide[i]), right[i] *= T(glide[i]);
  }
}

// The after-fader listen of a pair that has had mute and audible applied.
template <typename T>
void listenAfterFader(Track& track, TrackRuntime<T>* rt, const TrackIo<T>& io, const StripGains<T>& gains,
                      const T* left, const T* right, double rate, int32_t offset, int32_t frames,
                      MixScratch<T>& scratch) {
  T* l = scratch.t(32);
  T* r = scratch.t(33);
  std::fill(l, l + frames, T(0));
  std::fill(r, r + frames, T(0));
  addScaled(gains, left, right, l, r, frames);
  feedListen(track, rt, io, l, r, 2, rate, offset, frames, scratch);
}

}  // namespace

void startOrAimGlide(Ramp& ramp, double v, double rate) {
  if (!ramp.started) {
    ramp.started = true;
    ramp.current = ramp.target = v;
    ramp.remaining = 0;
  } else if (!(v == ramp.target)) {
    const int32_t n = glideFrames(rate);
    ramp.target = v;
    ramp.remaining = n;
    ramp.step = (v - ramp.current) / n;
  }
}

bool paramCurve(AutomatedValue& param, Ramp& ramp, int64_t frame, int32_t frames, bool rolling, double* out,
                double rate) {
  if (param.events.empty()) {
    aimGlide(ramp, param.value, rate);
    if (ramp.remaining > 0) {
      for (int32_t i = 0; i < frames; ++i) out[i] = nextGlide(ramp);
      return false;
    }
  }
  if (frames <= 0) return false;
  return laneHoldOrValues(param, frame, frames, rolling, out, rate);
}

template <typename T>
void stripGains(StripGains<T>& gains, Track& track, int64_t frame, int32_t frames, bool rolling,
                MixScratch<T>& scratch, double rate) {
  gains.track = &track;
  gains.muteLaneOn = !track.muteGain.events.empty();
  if (gains.muteLaneOn) laneCurve(track.muteGain, frame, frames, rolling, scratch.d(8), rate);
  aimGlide(track.audibleRamp, track.audible, rate);
  gains.audibleGliding = track.audibleRamp.remaining > 0;
  if (gains.audibleGliding) {
    double* out = scratch.d(9);
    for (int32_t i = 0; i < frames; ++i) out[i] = nextGlide(track.audibleRamp);
  }
  gains.audible = T(track.audible);
  gains.vca = T(track.vca.value);
  gains.vcaCurve = nullptr;
  if (!track.vca.events.empty()) {
    laneCurve(track.vca, frame, frames, rolling, scratch.d(21), rate);
    gains.vcaCurve = scratch.d(21);
  } else {
    aimGlide(track.vcaRamp, track.vca.value, rate);
    if (track.vcaRamp.remaining > 0) {
      double* out = scratch.d(21);
      for (int32_t i = 0; i < frames; ++i) out[i] = nextGlide(track.vcaRamp);
      gains.vcaCurve = out;
    }
  }
}

template <typename T>
void panInto(const double* positions, bool constant, int32_t channels, const T* left, const T* right, T* outLeft,
             T* outRight, double exponent, int32_t frames, PanMemo* memo) {
  panWith(positions, constant, channels, [left](int32_t j) { return left[j]; },
          [right](int32_t j) { return right[j]; }, outLeft, outRight, exponent, frames, memo);
}

template <typename T>
void passDelay(DelayLine<T>& line, T* left, T* right, int32_t frames) {
  if (line.length <= 0) return;
  T* bl = line.left.data();
  T* br = line.right.data();
  int32_t pos = line.position;
  for (int32_t i = 0; i < frames;) {
    const int32_t m = std::min(frames - i, line.length - pos);
    for (int32_t j = 0; j < m; ++j) {
      std::swap(bl[pos + j], left[i + j]);
      std::swap(br[pos + j], right[i + j]);
    }
    i += m;
    pos += m;
    if (pos == line.length) pos = 0;
  }
  line.position = pos;
}

template <typename T>
void runTrackProcessors(const TrackIo<T>& io, int32_t width, int32_t frames, MixScratch<T>& scratch) {
  T* l = scratch.t(0);
  T* r = scratch.t(1);
  if constexpr (std::is_same_v<T, double>) {
    double* planes[2] = {l, r};
    for (int32_t k = 0; k < io.processorCount; ++k) io.processors[k]->process(planes, planes, frames);
  } else {
    double* pl = scratch.d(12);
    double* pr = scratch.d(13);
    for (int32_t i = 0; i < frames; ++i) pl[i] = l[i], pr[i] = width == 2 ? static_cast<double>(r[i]) : 0.0;
    double* planes[2] = {pl, pr};
    for (int32_t k = 0; k < io.processorCount; ++k) io.processors[k]->process(planes, planes, frames);
    for (int32_t i = 0; i < frames; ++i) l[i] = static_cast<T>(pl[i]);
    if (width == 2) {
      for (int32_t i = 0; i < frames; ++i) r[i] = static_cast<T>(pr[i]);
    }
  }
}

template <typename T>
void feedListen(Track& track, TrackRuntime<T>* runtime, const TrackIo<T>& io, const T* left, const T* right,
                int32_t channels, double rate, int32_t offset, int32_t frames, MixScratch<T>& scratch) {
  Ramp& ramp = track.listeningRamp;
  aimGlide(ramp, track.listening, rate);
  const bool gliding = ramp.remaining > 0;
  if (io.listenLeft == nullptr || runtime == nullptr) return;
  T* l = scratch.t(32);
  T* r = scratch.t(33);
  T* gl = scratch.t(34);
  T* gr = scratch.t(35);
  if (track.listening != 0.0 || gliding) {
    const T* src2 = channels == 2 ? right : left;
    if (gliding) {
      for (int32_t i = 0; i < frames; ++i) {
        const T g = T(nextGlide(ramp));
        l[i] = left[i] * g, r[i] = src2[i] * g, gl[i] = g, gr[i] = g;
      }
    } else {
      for (int32_t i = 0; i < frames; ++i) l[i] = left[i], r[i] = src2[i], gl[i] = T(1), gr[i] = T(1);
    }
    runtime->listenTail = glideFrames(rate) + static_cast<int64_t>(runtime->listenLine.length);
  } else {
    std::fill(l, l + frames, T(0));
    std::fill(r, r + frames, T(0));
    std::fill(gl, gl + frames, T(0));
    std::fill(gr, gr + frames, T(0));
    runtime->listenTail -= frames;
  }
  if (frames > 0 && runtime->listenLine.length > 0) {
    passDelay(runtime->listenLine, l, r, frames);
    passDelay(runtime->listenGainLine, gl, gr, frames);
  }
  for (int32_t i = 0; i < frames; ++i) {
    io.listenLeft[offset + i] += l[i];
    io.listenRight[offset + i] += r[i];
    io.listenLevel[offset + i] = gl[i];
  }
}

template <typename T>
void finishToLanes(const StripGains<T>& gains, TrackRuntime<T>* runtime, const TrackIo<T>& io, int32_t width,
                   int32_t offset, int32_t frames, double rate, MixScratch<T>& scratch, const T* preLeft,
                   const T* preRight) {
  Track& track = const_cast<Track&>(*gains.track);
  T* xl = scratch.t(29);
  T* xr = scratch.t(30);
  applyMuteAndAudible(gains, scratch, xl, xr, frames);
  if (track.listen == 1) {
    T* pl = scratch.t(2);
    T* pr = scratch.t(3);
    // Nothing reads the panned pair after this, so it is scaled in place.
    applyMuteAndAudible(gains, scratch, pl, pr, frames);
    listenAfterFader(track, runtime, io, gains, pl, pr, rate, offset, frames, scratch);
  }
  scaleByLevel(gains, xl, xr, frames);
  if (io.meter != nullptr) io.meter->push(xl, xr, frames, preLeft, preRight, 1.0);
  if (runtime != nullptr) passDelay(runtime->delayLine, xl, xr, frames);
  if (track.surround.bed > 0 && track.surround.bus >= 0) {
    mixToLanes(track.surround.bed, width, xl, xr, scratch.d(31), io.surroundLeft, io.surroundRight, offset, frames);
    return;
  }
  for (size_t k = 0; k < track.routes.size(); ++k) {
    const std::array<double, 4>& g = track.routes[k].gains;
    T* a = io.surroundLeft[k] + offset;
    T* b = io.surroundRight[k] + offset;
    if (g[0] != 0.0 || g[2] != 0.0) {
      for (int32_t i = 0; i < frames; ++i) a[i] += T(double(xl[i]) * g[0]) + T(double(xr[i]) * g[2]);
    }
    if (g[1] != 0.0 || g[3] != 0.0) {
      for (int32_t i = 0; i < frames; ++i) b[i] += T(double(xl[i]) * g[1]) + T(double(xr[i]) * g[3]);
    }
  }
}

// The strip's body, compiled into both forms of runWide.
template <typename T>
__attribute__((always_inline)) inline void stripBody(Track& track, int64_t frame, int32_t frames, bool rolling,
                                                     TrackIo<T>& io, MixScratch<T>& scratch, double rate,
                                                     int32_t offset, int32_t width) {
  T* L = scratch.t(0);
  T* R = scratch.t(1);
  int32_t c = width;
  TrackRuntime<T>* rt = io.runtime;
  const int64_t s = rolling && rt != nullptr ? frame - rt->chainLatency : frame;
  if (rt != nullptr && rt->splitSlot >= 0) {
    c = runInsertPass(*rt, 1, io, offset, c, frames, scratch, frame, rolling,
                      io.tunerFeed != nullptr ? io.tunerFeed + offset : nullptr);
  }
  if (io.processorCount > 0) {
    for (int32_t k = 0; k < io.processorCount; ++k) io.processors[k]->setPosition(frame, rolling);
    runTrackProcessors(io, c, frames, scratch);
  }
  if (track.widened && c == 1) {
    copyTo(R, L, frames);
    c = 2;
  }
  if (io.tapLeft != nullptr) {
    copyTo(io.tapLeft + offset, L, frames);
    copyTo(io.tapRight + offset, c == 2 ? R : L, frames);
  }
  if (track.listen == 2) feedListen(track, rt, io, L, R, c, rate, offset, frames, scratch);
  const T* preLeft = nullptr;
  const T* preRight = nullptr;
  if (io.meter != nullptr && track.meterPre != 0.0) {
    copyTo(scratch.t(36), L, frames);
    preLeft = scratch.t(36);
    if (c == 2) {
      copyTo(scratch.t(37), R, frames);
      preRight = scratch.t(37);
    }
  }
  if (track.surround.bed > 0) surroundGains(track.surround, c, s, frames, rolling, scratch.d(31), rate);
  StripGains<T> gains;
  gains.track = &track;
  runSends(track, true, gains, io, scratch, frame, s, frames, rolling, rate, offset, c);

  double* fader = scratch.d(38);
  const bool held = paramCurve(track.fader, track.faderRamp, s, frames, rolling, fader, rate);
  const bool lanes = (track.surround.bed > 0 && track.surround.bus >= 0) || !track.routes.empty();
  // When nothing but the panner reads the faded signal, the panner applies
  // the fader as it reads the samples, rather than a pass of its own.
  bool faded = lanes || track.hwMono || track.widened;
  for (size_t k = 0; k < track.sends.size() && !faded; ++k) {
    const Send& send = track.sends[k];
    faded = !send.pre && (send.faderTap || send.surround || !send.routes.empty());
  }
  if (faded && held) {
    const T g = T(fader[0]);
    for (int32_t i = 0; i < frames; ++i) L[i] *= g;
    if (c == 2) {
      for (int32_t i = 0; i < frames; ++i) R[i] *= g;
    }
  } else if (faded) {
    for (int32_t i = 0; i < frames; ++i) L[i] *= T(fader[i]);
    if (c == 2) {
      for (int32_t i = 0; i < frames; ++i) R[i] *= T(fader[i]);
    }
  }
  stripGains(gains, track, s, frames, rolling, scratch, rate);

  if (lanes) {
    copyTo(scratch.t(29), L, frames);
    copyTo(scratch.t(30), c == 2 ? R : L, frames);
  }
  T* pl = scratch.t(2);
  T* pr = scratch.t(3);
  if (track.widened) {
    std::fill(pl, pl + frames, T(0));
    std::fill(pr, pr + frames, T(0));
    const bool left = paramCurve(track.panLeft, track.panLeftRamp, s, frames, rolling, scratch.d(10), rate);
    const bool right = paramCurve(track.panRight, track.panRightRamp, s, frames, rolling, scratch.d(11), rate);
    panInto<T>(scratch.d(10), left, 1, L, L, pl, pr, track.panLawExponent, frames, &track.panMemo[0]);
    panInto<T>(scratch.d(11), right, 1, R, R, pl, pr, track.panLawExponent, frames, &track.panMemo[1]);
  } else {
    // Written as adding into zeros would leave them.
    const bool constant = paramCurve(track.pan, track.panRamp, s, frames, rolling, scratch.d(10), rate);
    const double* positions = scratch.d(10);
    if (faded) {
      panWith<true>(positions, constant, c, [L](int32_t j) { return L[j]; }, [R](int32_t j) { return R[j]; }, pl, pr,
                    track.panLawExponent, frames, &track.panMemo[0]);
    } else if (held) {
      const T g = T(fader[0]);
      panWith<true>(positions, constant, c, [L, g](int32_t j) { return L[j] * g; },
                    [R, g](int32_t j) { return R[j] * g; }, pl, pr, track.panLawExponent, frames, &track.panMemo[0]);
    } else {
      panWith<true>(positions, constant, c, [L, fader](int32_t j) { return L[j] * T(fader[j]); },
                    [R, fader](int32_t j) { return R[j] * T(fader[j]); }, pl, pr, track.panLawExponent, frames,
                    &track.panMemo[0]);
    }
  }
  runSends(track, false, gains, io, scratch, frame, s, frames, rolling, rate, offset, c);

  if (lanes) {
    finishToLanes(gains, rt, io, c, offset, frames, rate, scratch, preLeft, preRight);
    return;
  }
  if (track.hwMono) {
    for (int32_t i = 0; i < frames; ++i) pl[i] = pr[i] = c == 2 ? (L[i] + R[i]) * T(0.5) : L[i];
  }
  applyMuteAndAudible(gains, scratch, pl, pr, frames);
  if (track.listen == 1) listenAfterFader(track, rt, io, gains, pl, pr, rate, offset, frames, scratch);
  T* dl = io.outLeft + offset;
  T* dr = io.outRight + offset;
  if (io.meter == nullptr && (rt == nullptr || rt->delayLine.length == 0)) {
    addScaledLoops(gains, pl, pr, dl, dr, frames);
    return;
  }
  T* sl = scratch.t(6);
  T* sr = scratch.t(7);
  std::fill(sl, sl + frames, T(0));
  std::fill(sr, sr + frames, T(0));
  addScaledLoops(gains, pl, pr, sl, sr, frames);
  if (io.meter != nullptr) io.meter->push(sl, sr, frames, preLeft, preRight, 1.0);
  if (rt != nullptr) passDelay(rt->delayLine, sl, sr, frames);
  for (int32_t i = 0; i < frames; ++i) dl[i] += sl[i], dr[i] += sr[i];
}

template <typename T>
void processTrackStrip(Track& track, int64_t frame, int32_t frames, bool rolling, TrackIo<T>& io,
                       MixScratch<T>& scratch, double rate, int32_t offset, int32_t width) {
  runWide([&]() ZENT_WIDE { stripBody(track, frame, frames, rolling, io, scratch, rate, offset, width); });
}

#define ZENT_CHANNEL_STRIP(T)                                                                                       \
  template void stripGains<T>(StripGains<T>&, Track&, int64_t, int32_t, bool, MixScratch<T>&, double);              \
  template void panInto<T>(const double*, bool, int32_t, const T*, const T*, T*, T*, double, int32_t, PanMemo*);    \
  template void passDelay<T>(DelayLine<T>&, T*, T*, int32_t);                                                       \
  template void runTrackProcessors<T>(const TrackIo<T>&, int32_t, int32_t, MixScratch<T>&);                         \
  template void feedListen<T>(Track&, TrackRuntime<T>*, const TrackIo<T>&, const T*, const T*, int32_t, double,     \
                              int32_t, int32_t, MixScratch<T>&);                                                    \
  template void finishToLanes<T>(const StripGains<T>&, TrackRuntime<T>*, const TrackIo<T>&, int32_t, int32_t,       \
                                 int32_t, double, MixScratch<T>&, const T*, const T*);                              \
  template void processTrackStrip<T>(Track&, int64_t, int32_t, bool, TrackIo<T>&, MixScratch<T>&, double, int32_t, \
                                     int32_t);
ZENT_CHANNEL_STRIP(float)
ZENT_CHANNEL_STRIP(double)
#undef ZENT_CHANNEL_STRIP

}  // namespace zent::engine
