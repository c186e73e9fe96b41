// The voice types that the tune processors' parameter "type" selects and the
// latency rule every tune processor reports its delay from. Pure functions.
#pragma once

#include <array>

namespace zent::tune {

struct VoiceType {
  const char* name;
  double low;   // lowest fundamental searched, Hz: the longest period is ceil(rate / low)
  double high;  // highest fundamental searched, Hz
};

// Indexed by the parameter "type": Soprano, Alto/Tenor, Low Male,
// Instrument, Bass Instrument, Auto.
extern const std::array<VoiceType, 6> voiceTypes;

struct VoiceRow {
  int index;             // roundHalfUp(type) clamped to 0..5; 0 for a type that is not finite
  double longestPeriod;  // ceil(rate / voiceTypes[index].low), samples
};
VoiceRow voiceRow(double type, double rate);

// The latency in samples (a whole number) of a tune processor:
//   mode    "mode" 0..2 (NaN counts as 1, rounded half up)
//   type    "type" 0..5 (NaN counts as 0, rounded and clamped)
//   rate    sample rate, Hz
//   engine  the main processor's "engine" revision; the first processor passes 1
//   fast    1 for the main processor's fast low-latency path, else 0
//   studio  1 when the main processor's studio look-ahead is on (engine >= 4), else 0
//   look    the look-ahead in seconds ("studioLook"; the first processor passes 0.09)
double tuneLatency(double mode, double type, double rate, double engine, double fast, double studio, double look);

// The latency that mode 1 asks for at "Bass Instrument" with the studio
// look-ahead of 0.09 s; the main processor sizes its buffers with it.
double maxTuneLatency(double rate);

}  // namespace zent::tune
