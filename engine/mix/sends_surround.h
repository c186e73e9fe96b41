// A track's sends (plain sends with level, pan, halo, meter and delay into a
// bus; routed sends through the surround panner or their routes), the halo,
// and the surround panner that turns a position into per-lane gains for
// beds of 2, 6, 8 or 12 lanes.
//
// Automated surround positions are sampled on a 32-frame grid of the
// timeline and interpolated linearly between, the same whatever the block
// size; static ones are computed once and crossfade over 32 frames when the
// live engine changes them.
//
// Templates over the mix sample type T; the panner itself is double.
// Threads: the thread that processes the track. No allocation, no lock.
#pragma once

#include <cstdint>

#include "engine/mix/meter_tap.h"
#include "engine/mix/track_io.h"

namespace zent::engine {

template <typename T>
void sendRouted(const Track& track, Send& send, DelayLine<T>* delay, int32_t channels, const T* left, const T* right,
                double rate, T* const* laneLeft, T* const* laneRight, int32_t offset, int32_t frames,
                MixScratch<T>& scratch, int64_t frame, bool rolling, MeterTap* meter);

// The send source after mute, audible and VCA (scratch 39 and 40).
template <typename T>
void followSource(const StripGains<T>& gains, const T* left, const T* right, int32_t channels, int32_t frames,
                  MixScratch<T>& scratch);

template <typename T>
void applyHalo(Halo& halo, T* left, T* right, const double* positions, int32_t frames, double amount);

// Per-frame gains (32 per frame) of the surround panner for `channels`
// channels at strip position frame.
void surroundGains(Surround& surround, int32_t channels, int64_t frame, int32_t frames, bool rolling, double* out,
                   double rate);

void surroundPoint(Surround& surround, double rate, int32_t channels, int64_t frame, double* gains);

void surroundPanner(int32_t lanes, double* gains, double x, double y, double z, double centre);

template <typename T>
void mixToLanes(int32_t lanes, int32_t channels, const T* left, const T* right, const double* gains,
                T* const* laneLeft, T* const* laneRight, int32_t offset, int32_t frames);

// Runs the sends of one kind (pre-fader or post-fader) of the strip.
template <typename T>
void runSends(Track& track, bool pre, const StripGains<T>& gains, TrackIo<T>& io, MixScratch<T>& scratch,
              int64_t frame, int64_t position, int32_t frames, bool rolling, double rate, int32_t offset,
              int32_t width);

}  // namespace zent::engine
