// The pitch tracker: level, brightness and up to three period candidates per
// 5 ms frame of one channel, one chosen as the frame's raw pitch, in the
// PitchTrack record that the later steps of the pitch analysis refine.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zent::engine::analysis {

// 2^(1/12), computed once.
extern const double semitoneRatio;

struct PitchSettings {
  double hopSeconds = 0.005;
  double minHz = 60;           // lowest pitch looked for
  double maxHz = 1600;         // highest pitch looked for
  double pickRatio = 0.9;      // the chosen candidate reaches this share of the best strength
  double voicingStrength = 0.6;
  double floorDb = -60;
  double relativeDb = -50;
  double medianFrames = 5;
  double candidates = 3;
  double secondaryRatio = 0.6;  // a further candidate reaches this share of the chosen one
  int32_t frameLength = 0;      // samples per frame: two periods a semitone below minHz
  int32_t hop = 0;              // samples between frame centres
  int64_t frames = 0;
};

// minHz is raised to 20 Hz (60 when not finite) and maxHz set to at least
// twice minHz (min(1600, rate / 8) when not finite); both stay at or below
// rate / 8. A rate not above 0 counts as 48000.
PitchSettings pitchSettings(double rate, int64_t samples, double minHz, double maxHz);

struct PitchTrack {
  double rate = 0;
  int32_t frameLength = 0;
  int32_t hop = 0;
  int64_t frames = 0;
  int32_t candidatesPerFrame = 3;
  double hopSeconds = 0, minHz = 0, maxHz = 0, pickRatio = 0, voicingStrength = 0, floorDb = 0, relativeDb = 0,
         medianFrames = 0, candidates = 0, secondaryRatio = 0;
  std::vector<double> pitch;           // cleaned, Hz; 0 unvoiced
  std::vector<double> rawPitch;        // the chosen candidate, Hz; 0 none
  std::vector<double> candidatePitch;  // three per frame, 0 absent
  std::vector<float> strength;         // the chosen candidate's, 0..1
  std::vector<float> level;            // RMS of the frame
  std::vector<float> candidateStrength;
  std::vector<uint8_t> voiced;
  std::vector<uint8_t> candidateCount;
  std::vector<uint8_t> brightness;  // 255 sin^2(pi f / rate) for a sine of f Hz
};

// Tracks the samples frame by frame into the track (two frames per complex
// FFT). progress, when set, hears I * 0.95 / N every 200 frames. Memory
// exhaustion propagates as std::bad_alloc.
void trackPitch(const std::vector<float>& samples, PitchTrack& track, const std::function<void(double)>& progress,
                double rate, double minHz, double maxHz);

}  // namespace zent::engine::analysis
