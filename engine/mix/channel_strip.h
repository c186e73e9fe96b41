// The channel strip: a track's signal for one stretch, as the track input
// left it in scratch 0 and 1, brought to its destinations. In order: the
// inserts after the split slot, the caller's processors, widening, the
// post-insert tap, the pre-fader listen, the pre-fader meter copy, the
// surround gains, the pre-fader sends, the fader, the mute, audible and VCA
// gains, the panner, the post-fader sends, and the output into the track's
// bus, or into a bed's lanes or its routes, with the after-fader listen,
// the meter and the output delay on the way.
//
// Static values glide linearly over max(1, lround(0.01 x rate)) frames;
// automated values follow their lanes frame by frame while rolling and hold
// the stretch's value while stopped. The glides live in the engine's own
// Track copy.
//
// Templates over the mix sample type T: curves and gains are double and
// rounded to T where they multiply samples.
//
// Threads: the thread that processes the track. No allocation, no lock.
#pragma once

#include <cstdint>

#include "engine/mix/track_io.h"

namespace zent::engine {

// Starts the ramp at rest on v when it has not started, else aims it at v
// from its current value when v differs from its target (the work of
// aimGlide when v is new).
void startOrAimGlide(Ramp& ramp, double v, double rate);

// Starts the ramp at rest on v the first time, else aims it at v when v
// differs from its target.
inline void aimGlide(Ramp& ramp, double v, double rate) {
  if (ramp.started && v == ramp.target) return;
  startOrAimGlide(ramp, v, rate);
}

// Advances the ramp by one frame and returns that frame's value (the
// target exactly on the last frame of the glide).
inline double nextGlide(Ramp& ramp) {
  if (ramp.remaining > 0) {
    --ramp.remaining;
    ramp.current = ramp.remaining == 0 ? ramp.target : ramp.current + ramp.step;
  }
  return ramp.current;
}

// Per-frame values of one automated value, through its glide when static.
// True when one value holds for the whole stretch: then only out[0] is
// written.
bool paramCurve(AutomatedValue& param, Ramp& ramp, int64_t frame, int32_t frames, bool rolling, double* out,
                double rate);

// The mute, audible and VCA gains of the stretch (scratch 8, 9 and 21).
template <typename T>
void stripGains(StripGains<T>& gains, Track& track, int64_t frame, int32_t frames, bool rolling,
                MixScratch<T>& scratch, double rate);

// Adds the signal panned at positions[i] into the output pair: the mono law
// (with the exponent) for one channel, the balance law for two. constant:
// positions[0] holds for every frame (the rest is not read). memo (may be
// null) keeps the panner's last gains.
template <typename T>
void panInto(const double* positions, bool constant, int32_t channels, const T* left, const T* right, T* outLeft,
             T* outRight, double exponent, int32_t frames, PanMemo* memo);

// Passes both channels through the line (exact delay of its length).
template <typename T>
void passDelay(DelayLine<T>& line, T* left, T* right, int32_t frames);

// Runs io's processors over the strip channels in place.
template <typename T>
void runTrackProcessors(const TrackIo<T>& io, int32_t width, int32_t frames, MixScratch<T>& scratch);

// Feeds the listen bus (nothing without one).
template <typename T>
void feedListen(Track& track, TrackRuntime<T>* runtime, const TrackIo<T>& io, const T* left, const T* right,
                int32_t channels, double rate, int32_t offset, int32_t frames, MixScratch<T>& scratch);

// The output into a bed's lanes or the track's routes.
template <typename T>
void finishToLanes(const StripGains<T>& gains, TrackRuntime<T>* runtime, const TrackIo<T>& io, int32_t width,
                   int32_t offset, int32_t frames, double rate, MixScratch<T>& scratch, const T* preLeft,
                   const T* preRight);

// The whole strip for one stretch at timeline frame `frame`.
template <typename T>
void processTrackStrip(Track& track, int64_t frame, int32_t frames, bool rolling, TrackIo<T>& io,
                       MixScratch<T>& scratch, double rate, int32_t offset, int32_t width);

}  // namespace zent::engine
