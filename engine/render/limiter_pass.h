// The limiter pass of the delivery pipeline: the engine's own "zent-limiter"
// run over held audio through the graph reader and the offline mix engine,
// never a limiter of the pipeline's own.
//
// limitToCeiling is one pass: a one-track graph over the audio in memory,
// with the limiter's latency as the insert's latency and as the render's
// lead, so output frame k lines up with input frame k. capTruePeak and
// limitToTarget build on it. A mono input runs through the pass as two equal
// channels; capTruePeak and limitToTarget keep channel 0 so it stays mono.
//
// Scaling by g dB multiplies every sample by 10^(g/20); with `single` (a
// 32-bit render) each product is rounded to single precision.
//
// True peaks here are the fine meter's (fine_true_peak.h), and a peak is
// aimed kCeilingMargin under the ceiling (peakAim): libebur128 reads
// programme material up to about 0.03 dB above its true peak (a steady tone
// near a third of the rate up to 0.11), and distributors check with it.
//
// Threads: everything on the caller's thread.
//
// Failure sentences (false; outputs untouched):
//   "the limiter was given no audio"
//   "an immersive bed cannot be limited to a ceiling yet: export it with Normalize off or to its peak"
//   "the Zent Limiter is not in this engine"
//   "the limiter's pass: " + the graph reader's message
//   the JSON parser's or the offline renderer's own message
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shared/audio/audio.h"

namespace zent::engine {

struct LimitedAudio {
  Audio audio;
  bool limited = false;      // a limiter pass produced the audio
  double reductionDb = 0.0;  // how far the peak entering the limiter lay above its ceiling
  double trimDb = 0.0;       // plain gain cut after limiting, or instead of it
};

constexpr double kCeilingMargin = 0.1;
// A written file is over when its true peak lies within kOverMargin of the
// ceiling or above it: closer than that, libebur128 may read it over.
constexpr double kOverMargin = 0.05;

inline double peakAim(double ceiling) { return ceiling - kCeilingMargin; }
inline bool overCeiling(double truePeak, double ceiling) { return truePeak > ceiling - kOverMargin; }

void scaleAudio(Audio& audio, double db, bool single);

// The one-line graph description of a pass.
std::string limiterPassGraph(int32_t rate, int64_t frames, bool single, double ceiling, int32_t latency);

// One pass over mono or stereo `in` (unchanged), scaled by gainDb ahead of
// the limiter; `out` receives the two rendered channels.
bool limitToCeiling(const Audio& in, bool single, Audio& out, std::string& error, double ceiling, double gainDb);

// Brings `in` (consumed on success) to a true peak of peakAim(ceiling) when
// it lies above: 3 or more channels by a plain cut, else by one pass and a
// trim of whatever the pass left over.
bool capTruePeak(Audio& in, bool single, LimitedAudio& out, std::string& error, double ceiling, double truePeak);

struct TargetSearch {
  int32_t passes = 0;
  double driveDb = 0.0;
};

// Up to five passes over `in` (mono or stereo, unscaled; released) with the
// gain g + a rising drive, keeping the pass whose loudness after its trim to
// the limit lies closest to `target`. passStarted(pass) is called before
// each pass (1-based) when not empty.
bool limitToTarget(Audio& in, double g, double target, double ceiling, double truePeak, bool single,
                   const std::function<void(int32_t)>& passStarted, LimitedAudio& out, TargetSearch& search,
                   std::string& error);

}  // namespace zent::engine
