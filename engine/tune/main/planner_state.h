// The running state of the frame planner of engines 3 and up: look-ahead
// rings, note tracker, vibrato analysis, the note decision and the
// correction curve. Fixed-size members only; reset() is the analysis reset.
#pragma once

#include <array>

#include "engine/tune/main/planner_analysis.h"
#include "engine/tune/main/vibrato_analysis.h"

namespace zent::tune::main {

constexpr int kVibratoLags = 13;
constexpr int kCorrectionSlots = 256;
constexpr int kVibratoHistorySlots = 256;

struct PlannerState {
  AheadRings ahead;
  NoteTracker tracker;
  VibratoAnalysis vibrato;

  // Frame step and analysis.
  double aheadMode = 0;
  double lastExamined = -1;  // last mark whose jitter was taken
  double pitchJitter = 0, medianPitch = 0, pitchSlope = 0, slopeKnown = 0, penaltyOff = 0;
  double settleTime = 0, settleStart = 0;
  double glideSlope = 0, glideValid = 0, glideFlag = -1, glideSince = 0;

  // The edit in force.
  double editNoteNow = -1, editLeaveNow = 0, editChordNow = -1, editChordNextNow = -1, editVoiceNow = -1;
  double tuningOffset = 0;
  double exemptNow = 0, chordActive = 0;
  double usedChord = -2, usedChordNext = -2, usedExempt = -1;  // what the chord weights were made from

  // Note decision.
  double noteAge = 0, lastVoicedTime = -1e15, voicedNow = 0, stretchStart = 0;
  double pitchSmooth = 0, candidateAge = 0, slopePeak = 0, previousTarget = -1, ownSpan = 1;
  double glidePitch = 0, transitionActive = 0, transitionStart = 0, transitionFrom = 0;
  double fastPitch = 0, movement = 0, glideMovement = 0;
  double fadeState = 1, targetCode = 0;

  // Vibrato presence.
  std::array<double, kVibratoHistorySlots> vibratoHistory{};
  double historyPos = 0, vibratoEnergy = 0, vibratoCorrelation = 0, vibratoPresent = 0, vibratoPresence = 0;
  std::array<double, kVibratoLags> lagCross{}, lagEnergy{};
  double presentSince = -1, lastLongPresence = -1e15, slowVibrato = 0, vibratoScale = 1;

  // Added vibrato and noise.
  double lfoPhase = 0, randomSeed = 12345, noiseFast = 0, noiseSlow = 0;
  std::array<double, 2> drift{};
  double lfoEnvelope = 0, addedVibratoGate = 1;

  // Correction smoothing.
  std::array<double, kCorrectionSlots> correctionRing{};
  double correctionSum = 0, correctionCount = 0, smoothWeight = 0, smoothE1 = 0, smoothE2 = 0;

  // Retune-smoothing window of the grain stage (never opened here).
  double smoothOpen = 0, smoothStart = 0, smoothEnd = 0;

  void reset(double frameHop, double rate);
  // The short-term part of the reset after a change of revision.
  void engineChanged(double frameCounter, double markCount);
};

}  // namespace zent::tune::main
