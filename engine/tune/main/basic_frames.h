// The control-frame rules of engines 1 and 2 of the main pitch corrector:
// for each frame whose marks are final, the detected pitch from the mark
// history, its vibrato, the target note from the note table, and the output
// pitch after the retune curve, the transition, the added vibrato and the
// "life" noise. They fill the same frame rings as the frame planner of the
// later engines. No allocation.
#pragma once

#include "engine/tune/main/frame_rings.h"
#include "engine/tune/main/live_detector.h"
#include "engine/tune/main/mark_history.h"
#include "engine/tune/main/vibrato_analysis.h"

namespace zent::tune::main {

// The decoded settings the rules read.
struct FrameRuleSettings {
  double rate = 48000, frameHop = 64, referenceHz = 440;
  const int* noteStates = nullptr;  // 12 pitch-class states: 0 off, 1 target, 2 leave
  double conformOn = 0, transposeSemitones = 0, pitchShift = 0;
  double retuneSeconds = 0.02, humanizeAmount = 0, flexAmount = 0, overshootAmount = 0;
  double transitionSamples = 0, expressionAmount = 0, vibratoAmount = 1, lifeAmount = 0;
  double cvRateHz = 5.5, cvDepthAmount = 0, cvDelaySeconds = 0.25, cvSwellRate = 1 / 0.3, cvVaryAmount = 0.2;
  double cvAmpAmount = 0, cvFormantAmount = 0;
  // Frame-rate steps (prepare).
  double frameDecay80ms = 0, frameCoef12ms = 0, frameConst83 = 250.0 / 3, frameCoef8ms = 0;
  double frameCoef40Hz = 0, frameCoef8Hz = 0, frameCoef200msA = 0, frameCoefHalfHz = 0;
};

struct BasicFrames {
  double frameMarkCursor = 0, detectedPitch = 0, noteStartPitch = 0;
  double noteAge = 0, lastVoicedTime = -1e15, voicedNow = 0, lfoPhase = 0, randomSeed = 12345;
  double noiseFast = 0, noiseSlow = 0, drift[2]{};
  double transitionActive = 0, transitionStart = 0, transitionFrom = 0;
  double fastPitch = 0, movement = 0, glidePitch = 0;
  VibratoAnalysis vibrato;

  void reset(double frameHop, double rate);

  // Plans every frame whose marks are final.
  void plan(FrameRings& frames, const MarkHistory& marks, LiveDetector& detector, const FrameRuleSettings& s);

 private:
  void planFrame(double c, FrameRings& frames, const MarkHistory& marks, LiveDetector& detector,
                 const FrameRuleSettings& s);
};

}  // namespace zent::tune::main
