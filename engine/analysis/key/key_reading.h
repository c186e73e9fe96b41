// The key reading of a mono signal: the tuning against A = 440 Hz, then
// pitch-class profiles of the tonal peaks (overtones credited to their
// fundamentals), of each frame's bass peak and of the bass in the first
// 1.5 s. Two passes of 8192-sample frames every 4096 samples.
#pragma once

#include <array>
#include <vector>

#include "engine/analysis/key/key_frame.h"

namespace zent::engine::analysis {

struct KeyReading {
  std::array<double, 12> chroma{};  // 0 = C .. 11 = B
  std::array<double, 12> bass{};
  std::array<double, 12> cue{};     // bass of frames starting < 1.5 s after the first with peaks
  double seconds = 0.0;             // tonal frames * 4096 / rate
  double tuningCents = 0.0;         // -50..50
  double tuningStrength = 0.0;      // 0..1
  // With frames asked for, per frame with peaks: the time of its centre and
  // its own 12 chroma and 12 bass values.
  std::vector<double> frameAt;
  std::vector<double> frameChroma;
  std::vector<double> frameBass;
};

// samples at `rate` (the analysis rate, 22050..44100 Hz as the job gives it).
KeyReading readKey(const std::vector<float>& samples, bool frames, double rate);

// Pitch class and closeness of a frequency after a tuning correction of
// `tau` semitones: the nearest tempered note (halves up) and cos^2 of pi
// times the distance to it.
struct PitchClass {
  int pc = 0;
  double closeness = 0.0;
};
PitchClass pitchClassOf(double frequency, double tau);

// The credit of one frame's peaks (ascending frequency), frame weight W:
// each peak's weight goes first to the lower peaks it is a harmonic of (up
// to their weight over sqrt(h)), the rest to its own pitch class, W times
// the closeness, added to `chroma` (and `frameChroma` when given). The bass
// peak's own credit is also returned in bassPc (-1: no bass peak) and
// bassValue. True when a peak lies in 40..5000 Hz (the frame is tonal).
bool creditKeyPeaks(const std::vector<KeyPeak>& peaks, double W, double tau, std::array<double, 12>& chroma,
                    double* frameChroma, int& bassPc, double& bassValue);

// The correction the profiles use: tuningCents / 100 when the strength is
// above 0.15, else none.
double tuningCorrection(double cents, double strength);

}  // namespace zent::engine::analysis
