// The fine true-peak meter, the one deliveries are held to.
//
// The meter of true_peak.h interpolates with 48 taps a phase and is flat to
// about 0.44 of the rate (21 kHz at 48 kHz): a limiter that holds its peaks
// by a detector like it leaves peaks in the top of the band that it does
// not see, and libebur128 or a converter reads them. This meter oversamples
// 8 times with interpolators flat to 0.479 of the rate (23 kHz at 48 kHz,
// -1.2 dB at 23.5 kHz), in two steps:
// - the point halfway between two samples from a 128-tap half-band
//   interpolator (designHalfband(64, 8), Kaiser-windowed sinc);
// - the points at 1/8, 2/8, 3/8 and 5/8, 6/8, 7/8 of a sample from 16-tap
//   interpolators (Kaiser beta 8) over the samples and the halfway points.
// Each interval between two samples thus has eight points; every local
// maximum of their magnitude is raised to the vertex of the parabola through
// it and its neighbours. The points around the loudest sample (over every
// channel) come first; after them an interval is interpolated only when one
// of its two samples reaches a quarter of the peak so far, since the others
// cannot hold the peak. The result is never below the sample peak.
//
// The interpolation runs in a portable and an AVX2 form with the same bits
// (run_wide.h). Pure: the filter tables are built once under a thread-safe
// static guard; any number of measurements may run on any threads. Works
// through the audio in chunks with about 20 KB of stack; no allocation but
// the tables'. Not for the audio thread.
#pragma once

#include <cstdint>

#include "engine/foundations/loudness/sample_source.h"
#include "shared/audio/audio.h"

namespace zent::engine {

// The fine true peak of a record in dBTP, non-finite samples read as 0;
// minus infinity for no channels, a rate <= 0 or silence.
double measureFineTruePeak(const Audio& audio);

namespace detail {

// The largest finite sample magnitude over every channel, and where it lies
// first (channel, then frame); 0 at channel 0 frame 0 for silence.
struct LoudestSample {
  double magnitude = 0.0;
  int channel = 0;
  int64_t frame = 0;
};
LoudestSample loudestSample(const SampleSource& source);

// The linear fine true peak of a source whose loudest sample is `loudest`;
// its magnitude when that is 0.
double fineTruePeak(const SampleSource& source, const LoudestSample& loudest);

}  // namespace detail
}  // namespace zent::engine
