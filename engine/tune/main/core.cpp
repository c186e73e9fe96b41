/*
 * Allocates and resets the state shared by the stages, then drives them sample by sample through
 * conditioning, analysis, grain scheduling and output assembly. The stages exchange data through
 * rings addressed by absolute sample time, with inputClock as the common time base. prepare has to
 * come first, because it sizes the rings and sets their masks. applyDecode then carries new
 * settings into the detector and restarts as much of the analysis as the change calls for. During
 * silence, idleReady tells whether advanceIdle may move the clocks in place of a correctBlock
 * call.
 */
#include "engine/tune/main/core.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/main/ring_reads.h"

namespace zent::tune::main {

namespace {

constexpr double kPi = 3.141592653589793;

template <typename T>
void zero(std::vector<T>& v) {
  std::fill(v.begin(), v.end(), T{});
}

// Coefficients of a first-order bilinear high-pass, where t is the tangent of half the corner
// angle: the input gain, then the feedback term. For t = 0.1 they are 0.909 and -0.818.
void firstOrderPair(double* pair, double t) {
  pair[0] = 1 / (1 + t);
  pair[1] = (t - 1) / (1 + t);
}

}  // namespace

// Mirrors the allocations in prepare, so a buffer added or resized there must be counted here too.
// The closing 2 * 128 stands for the two low-cut buffers.
size_t TuneCore::bytesFor(const TuneGeometry& g) {
  const auto n = [](double v) { return static_cast<std::size_t>(v); };
  const size_t doubles = 5 * n(g.delayRingSize) + 3 * n(g.workRingSize) + 3 * n(g.grainBufferLength) +
                         n(g.grainTableLength) + n(g.grainTable32Length) + n(2 * g.firHalfA + 1) +
                         n(2 * g.firHalfB + 1) + n(2 * g.firHalfC + 1) + n(g.firWorkLength) + 2 * 128;
  const size_t floats = 6 * n(g.delayRingSize) + 3 * n(g.markRingSize);
  return doubles * sizeof(double) + floats * sizeof(float) + n(g.workRingSize) * sizeof(uint16_t) +
         LiveDetector::bytesFor(g) + MarkHistory::kBytes + FrameRings::kBytes;
}

void TuneCore::prepare(const TuneGeometry& g) {
  geometry = g;
  const auto n = [](double v) { return static_cast<std::size_t>(v); };
  tuneTables();
  for (auto* ring : {&inputRingL, &inputRingR, &inputRingMid, &outAccum0, &outAccum1})
    ring->assign(n(g.delayRingSize), 0.0);
  for (auto* ring : {&splitRing0, &splitRing1, &splitRing2, &splitRing3, &auxRing0, &auxRing1}) {
    ring->assign(n(g.delayRingSize), 0.0f);
  }
  // Size minus one works as an index mask only when the size is a power of two; the same holds for
  // the work and mark rings.
  delayRingMask = static_cast<unsigned>(g.delayRingSize) - 1;
  for (auto* ring : {&workRingA, &workRingB, &workRingC}) ring->assign(n(g.workRingSize), 0.0);
  workTags.assign(n(g.workRingSize), 0);
  workRingMask = static_cast<unsigned>(g.workRingSize) - 1;
  for (auto* buffer : {&grainBufA, &grainBufB, &grainBufC}) buffer->assign(n(g.grainBufferLength), 0.0);
  grainTable.assign(n(g.grainTableLength), 0.0);
  // The last element is the cache key. Starting it at -1 keeps the zeroed table from being filed
  // under key 0.
  grainTable.back() = -1;
  grainTable32.assign(n(g.grainTable32Length), 0.0);
  grainTable32.back() = -1;
  for (auto* ring : {&shortRingA, &shortRingB, &shortRingC}) ring->assign(n(g.markRingSize), 0.0f);
  markRingMask = static_cast<unsigned>(g.markRingSize) - 1;
  const auto fir = [&](std::vector<double>& taps, double half) {
    taps.assign(n(2 * half + 1), 0.0);
    designLowpass(taps.data(), static_cast<int>(half), g.rate);
  };
  fir(firA, g.firHalfA);
  fir(firB, g.firHalfB);
  fir(firC, g.firHalfC);
  firWork.assign(n(g.firWorkLength), 0.0);
  lowCutOutL.assign(128, 0.0);
  lowCutOutR.assign(128, 0.0);

  for (int k = 0; k < 2; ++k) {
    splitHigh[k] = tuneHighpass(6000, g.rate, kButterworth4[k]);
    filters.splitLow[k] = tuneLowpass(6000, g.rate, kButterworth4[k]);
  }
  settings.splitGain = 1;
  shapeHp1500 = tuneHighpass(1500, g.rate, kButterworth2);
  shapeHp3000 = tuneHighpass(3000, g.rate, kButterworth2);
  const auto tangent = [](double x) { return maths::sin(x) / maths::cos(x); };
  // 750 is half the 1500 Hz corner, since the tangent takes half the corner angle. At 48 kHz the
  // argument is about 0.098.
  firstOrderPair(shapeFirst1500, tangent(2 * kPi * 750 / g.rate));
  firstOrderPair(shapeFirst3000, tangent(2 * kPi * 1500 / g.rate));

  detector.allocate(g);
  marks.allocate();
  frames.allocate();
  // resetAnalysis carries the mix values over, so they are cleared here first. It also resets the
  // stages, so it runs after their allocation.
  out = OutputState{};
  resetAnalysis();
}

void TuneCore::resetAnalysis() {
  for (auto* ring :
       {&inputRingL, &inputRingR, &inputRingMid, &workRingA, &workRingB, &workRingC, &outAccum0, &outAccum1}) {
    zero(*ring);
  }
  for (auto* ring : {&splitRing0, &splitRing1, &splitRing2, &splitRing3, &auxRing0, &auxRing1, &shortRingA, &shortRingB,
                     &shortRingC}) {
    zero(*ring);
  }
  zero(workTags);
  std::fill(std::begin(splitState), std::end(splitState), 0.0);
  std::fill(std::begin(lowCutState), std::end(lowCutState), 0.0);
  detector.reset();
  marks.reset();
  tracker.reset();
  frames.reset();
  basic.reset(geometry.frameHop, geometry.rate);
  planner.reset(geometry.frameHop, geometry.rate);
  look = FrameLook{};
  grain = GrainState{};
  resampler = ResamplerState{};
  guard = GuardState{};
  guard.lastEngine = settings.engine;
  // The mix position and ramp outlive the reset, so restarting the analysis does not make the mix
  // jump.
  const double mixNow = out.mixNow, mixStep = out.mixStep, mixRampLeft = out.mixRampLeft;
  out = OutputState{};
  out.mixNow = mixNow;
  out.mixStep = mixStep;
  out.mixRampLeft = mixRampLeft;
  inputClock = outputTime = 0;
  aheadCursor = frameCursor = 0;
  // This is the first centre time ringFirSplit writes at clock 0: with edgeMin 10 and a half
  // length of 64 it is -74.
  settings.ringFirStart =
      (settings.toneOff == 1 && settings.ringFirOn == 1) ? -(geometry.edgeMin + settings.ringFirHalf) : 0;
  // Earlier edit times belong to the old clock, so the list shrinks to one entry holding the last
  // note. inputClock must already be 0 here.
  notes.editTime[0] = inputClock;
  notes.editMidiNote[0] = notes.lastMidiNote;
  notes.editEdited[0] = notes.lastEdited;
  notes.editChord[0] = notes.lastChord;
  notes.editChordNext[0] = notes.lastChordNext;
  notes.editVoice[0] = notes.lastVoice;
  notes.editCount = 1;
}

// The detector keeps its own copies of these settings, so they are refreshed before any reset. A
// full restart covers the engine change as well, while an engine change alone keeps the input
// rings and inputClock.
void TuneCore::applyDecode(const DecodeEvents& events) {
  detector.engine = settings.engine;
  detector.voiceType = settings.currentType;
  detector.trackMode = settings.currentMode;
  detector.clarityThreshold = settings.clarityThreshold;
  detector.midiOn = notes.midiOn;
  detector.step2 = settings.step2;
  detector.lowVoiceUntracked = settings.lowVoiceUntracked;
  detector.onsetEnabled = settings.onsetEnabled;
  detector.engine11Plus = settings.engine11Plus;
  detector.engine20Plus = settings.engine20Plus;
  if (events.restartAnalysis) {
    detector.setRange(settings);
    resetAnalysis();
  } else if (events.engineChanged) {
    std::fill(detector.blockPower.begin(), detector.blockPower.end(), 0.0);
    std::fill(detector.blockEnergy.begin(), detector.blockEnergy.end(), 1e-20);
    detector.lastOnsetBlock = -1e9;
    detector.lastOnsetTime = -1e15;
    std::fill(std::begin(detector.floorSlots), std::end(detector.floorSlots), 1.0);
    detector.floorSmoothed = 0;
    detector.floorWindowMin = 1;
    detector.floorWindowCount = -1;
    detector.floorSlot = 0;
    detector.noiseFloor = 1;
    detector.quietRun = detector.geometry.quietBlocksNeeded;
    aheadCursor = frameCursor = 0;
    planner.engineChanged(frames.frameCounter, marks.markCount);
    marks.estVoiced = marks.estPitch = marks.estState = marks.estPeriod = marks.estKinded = 0;
    std::fill(frames.frameState.begin(), frames.frameState.end(), 0);
    // Closes an open run that ended on a mark of nonzero kind. With the pending mark at 1000.4 and
    // a period of 100.2, runEnd becomes 1101. The test must come before markKind is cleared below.
    if (marks.runOpen == 1 && marks.markCount > 0 && marks.markKind[marks.slot(marks.markCount - 1)] != 0) {
      marks.runOpen = 0;
      marks.markBreak[marks.slot(marks.markCount - 1)] = 1;
      marks.runEnd = std::ceil(marks.pendingMarkPos + marks.pendingPeriod);
    }
    std::fill(marks.markKind.begin(), marks.markKind.end(), 0);
    if (grain.grainRunOn == 1) {
      grain.grainRunOn = 0;
      grain.deferMode = 2;
    } else {
      grain.deferMode = 0;
    }
  }
  if (events.lowCutStarted) std::fill(std::begin(lowCutState), std::end(lowCutState), 0.0);
  if (events.mixAtOnce) {
    settleMix();
  } else {
    // The step starts from the current value, so a change in mid-ramp does not jump: from 1 to 0
    // it is -1/128 over 128 samples.
    out.mixStep = (settings.mixTarget - out.mixNow) / 128;
    out.mixRampLeft = 128;
  }
}

void TuneCore::meterReading(double t, MeterReading& reading) const {
  frames.readFrameAt(t, geometry.frameHop, reading.look);
  reading.autoClass = detector.autoClass;
  const VibratoAnalysis& vibrato = settings.engine >= 3 ? planner.vibrato : basic.vibrato;
  reading.vibratoCycles = vibrato.vibratoCycles;
  reading.vibratoRate = vibrato.vibratoRate;
  reading.vibratoDepth = vibrato.vibratoDepth;
  reading.fadeState = settings.engine >= 3 ? planner.fadeState : 1;
  reading.targetCode = settings.engine >= 3 ? planner.targetCode : 0;
}

bool TuneCore::filtersAtRest() const {
  for (double v : splitState) {
    if (v != 0) return false;
  }
  for (double v : out.shapeState) {
    if (v != 0) return false;
  }
  return true;
}

void TuneCore::flushShapeState() {
  for (double& v : out.shapeState) {
    // The negated test also turns NaN into 0. Exact zeros matter because filtersAtRest compares
    // with 0, and a tiny leftover would keep idleReady false.
    if (!(std::fabs(v) > 1e-30)) v = 0;
  }
}

bool TuneCore::idleReady() const {
  if (marks.runOpen != 0 || grain.grainRunOn != 0 || detector.voicedState != 0) return false;
  if (frames.correction != 0 || frames.targetNote != -1) return false;
  // The next output must lie beyond the last grain region by the last grain's span plus 2 samples,
  // or skipping could cut a tail.
  if (!(inputClock - 1 - settings.latencySamples > grain.grainRegionEnd + grain.lastGrainSpan + 2)) return false;
  if (out.mixRampLeft != 0 || out.dryBlend != 1 || out.blockGain != 1 || grain.consonantGrainOn != 0) return false;
  for (double v : detector.antiAliasState) {
    if (v != 0) return false;
  }
  return filtersAtRest();
}

void TuneCore::advanceIdle(int count) {
  inputClock += count;
  LiveDetector& d = detector;
  // Does in one step what sample-by-sample counting would reach. With a phase of 3, a decimation
  // of 8 and 128 samples, 131 gives 16 steps and leaves 3.
  d.hopPhase += count;
  const double steps = std::floor(d.hopPhase / geometry.decimation);
  d.hopPhase -= steps * geometry.decimation;
  d.decimatedCount += steps;
  // A block is 32 decimated samples: a phase of 20 plus 16 steps completes one block and leaves 4.
  const double blocks = std::floor((d.blockPhase + steps) / 32);
  d.blockPhase += steps - 32 * blocks;
  if (blocks > 0) {
    d.blockCount += blocks;
    d.unvoicedRun = std::min(d.unvoicedRun + blocks, 8.0);
    d.voicedRun = 0;
  }
  // Moves runEnd on by one frame hop for each block record that is ready. The first one not ready
  // sets trackDueTime, which analyseSample waits for; the loop limit bounds the work.
  for (int k = 0; k < 1048576; ++k) {
    d.queryTime = marks.runEnd;
    d.readBlockRecord();
    if (d.blockReady == 0) {
      tracker.trackDueTime = d.blockDueTime;
      break;
    }
    marks.runEnd += geometry.frameHop;
  }
  // The counter only moves forward: a runEnd of 1000 with a hop of 64 raises it to 16.
  if (marks.runEnd > geometry.frameHop * frames.frameCounter) {
    frames.frameCounter = std::ceil(marks.runEnd / geometry.frameHop);
  }
}

// Redirects the caller's pointers to the filtered buffers, which are indexed from 0 and hold 128
// samples. Mono input comes back as one shared pointer, so iirSplit still recognises it.
void TuneCore::lowCut(const double*& in0, const double*& in1, int start, int count) {
  const bool mono = in1 == in0;
  const auto run = [&](const double* in, double* state, std::vector<double>& outBuffer) {
    for (int i = 0; i < count; ++i) {
      double y = in != nullptr ? in[start + i] : 0;
      for (int k = 0; k < 2; ++k) y = runSection(filters.lowCut[static_cast<std::size_t>(k)], state + 2 * k, y);
      // The limit is the largest finite float, so a finite value cannot become infinite in the
      // cast below.
      y = std::clamp(y, -3.4028234663852886e38, 3.4028234663852886e38);
      outBuffer[static_cast<std::size_t>(i)] = static_cast<float>(y);
    }
    bool blown = false;
    // Written as a negated comparison so that a NaN state counts as blown too; the states then
    // restart from 0.
    for (int k = 0; k < 4; ++k) blown = blown || !(std::fabs(state[k]) < 1e30);
    if (blown) {
      for (int i = 0; i < count; ++i) outBuffer[static_cast<std::size_t>(i)] *= 0;
      for (int k = 0; k < 4; ++k) state[k] = 0;
    }
    for (int k = 0; k < 4; ++k) {
      if (std::fabs(state[k]) < 1e-30) state[k] = 0;
    }
  };
  run(in0, lowCutState, lowCutOutL);
  if (mono) {
    std::copy(lowCutState, lowCutState + 4, lowCutState + 4);
    in1 = lowCutOutL.data();
  } else {
    run(in1, lowCutState + 4, lowCutOutR);
    in1 = lowCutOutR.data();
  }
  in0 = lowCutOutL.data();
}

void TuneCore::refreshBlockRecord() {
  detector.queryTime = inputClock - 1 - settings.latencySamples;
  detector.readBlockRecord();
  out.blockGainTarget = detector.queryClass == 2 ? settings.breathAmount : 1;
  if (detector.queryClass != 0 && settings.consonantRatio != 1) {
    // Set only when consonant grains switch on, so later refreshes leave the schedule alone. It
    // falls two samples after the block's first output time, inputClock - latencySamples.
    if (grain.consonantGrainOn == 0) grain.nextConsonantGrain = inputClock - settings.latencySamples + 2;
    grain.consonantGrainOn = 1;
  } else {
    grain.consonantGrainOn = 0;
  }
}

void TuneCore::analyseSample() {
  const TuneSettings& s = settings;
  // Nothing runs until the due time lies markLag samples behind the clock, so most of the
  // per-sample calls can end here.
  if (!(tracker.trackDueTime <= inputClock - s.markLag)) return;
  TrackerContext context;
  context.engine = s.engine;
  context.engine4Plus = s.engine4Plus;
  context.lowVoice4Plus = s.lowVoice4Plus;
  context.longestPeriod = s.longestPeriod;
  context.latencySamples = s.latencySamples;
  context.markLag = s.markLag;
  context.frameHop = geometry.frameHop;
  context.alignLimit = geometry.alignLimit;
  context.inputClock = inputClock;
  context.grainSegment = grain.grainSegment;
  context.regionGrains = grain.regionGrains;
  context.mid = inputRingMid.data();
  context.midMask = delayRingMask;
  tracker.trackMarks(marks, detector, context);
  if (s.engine >= 3) {
    for (int k = 0; k < 4096 && planFrame(*this, false); ++k) {
    }
    return;
  }
  // The rules are copied afresh on each pass, so newly decoded settings apply from the next frames
  // planned.
  FrameRuleSettings rules;
  rules.rate = geometry.rate;
  rules.frameHop = geometry.frameHop;
  rules.referenceHz = s.referenceHz;
  rules.noteStates = notes.noteStates.data();
  rules.conformOn = s.conformOn;
  rules.transposeSemitones = s.transposeSemitones;
  rules.pitchShift = s.pitchShift;
  rules.retuneSeconds = s.retuneSeconds;
  rules.humanizeAmount = s.humanizeAmount;
  rules.flexAmount = s.flexAmount;
  rules.overshootAmount = s.overshootAmount;
  rules.transitionSamples = s.transitionSamples;
  rules.expressionAmount = s.expressionAmount;
  rules.vibratoAmount = s.vibratoAmount;
  rules.lifeAmount = s.lifeAmount;
  rules.cvRateHz = s.cvRateHz;
  rules.cvDepthAmount = s.cvDepthAmount;
  rules.cvDelaySeconds = s.cvDelaySeconds;
  rules.cvSwellRate = s.cvSwellRate;
  rules.cvVaryAmount = s.cvVaryAmount;
  rules.cvAmpAmount = s.cvAmpAmount;
  rules.cvFormantAmount = s.cvFormantAmount;
  rules.frameDecay80ms = geometry.frameDecay80ms;
  rules.frameCoef12ms = geometry.frameCoef12ms;
  rules.frameConst83 = geometry.frameConst83;
  rules.frameCoef8ms = geometry.frameCoef8ms;
  rules.frameCoef40Hz = geometry.frameCoef40Hz;
  rules.frameCoef8Hz = geometry.frameCoef8Hz;
  rules.frameCoef200msA = geometry.frameCoef200msA;
  rules.frameCoefHalfHz = geometry.frameCoefHalfHz;
  basic.plan(frames, marks, detector, rules);
}

void TuneCore::correctBlock(const double* in0, const double* in1, double* out0, double* out1, int start, int count) {
  const TuneSettings& s = settings;
  int inStart = start;
  // The low-cut buffers hold 128 samples, so longer blocks bypass the filter. Its output starts at
  // index 0, hence inStart.
  if (s.lowCutOn == 1 && count > 0 && count <= 128) {
    lowCut(in0, in1, start, count);
    inStart = 0;
  }
  if (s.hopAligned == 0 || std::fmod(inputClock, 128) == 0) refreshBlockRecord();
  // The guard comes before the splits because they read the rings it fills and repairs. lastEngine
  // is updated after it, and also for engines without the guard, so that the guard can notice the
  // switch.
  if (s.engine4Plus == 1) transientGuard(in0, in1, inStart, count);
  if (s.ringFirOn == 1) ringFirSplit(count);
  if (s.splitOn == 1) iirSplit(in0, in1, inStart, count);
  guard.lastEngine = s.engine;
  if (count <= 0) return;

  for (int i = 0; i < count; ++i) {
    const double x0 = in0 != nullptr ? in0[inStart + i] : 0;
    const double x1 = in1 != nullptr ? in1[inStart + i] : 0;
    // From engine 4 on transientGuard has already stored the block, and writing it again here
    // would undo the repairs.
    if (s.engine4Plus == 0) {
      const std::size_t m = ringIndex(inputClock, delayRingMask);
      inputRingL[m] = x0;
      inputRingR[m] = x1;
      inputRingMid[m] = (x0 + x1) / 2;
    }
    // Advanced before the analysis, so the newest sample sits at inputClock - 1, which is why
    // outputTime subtracts 1 besides the latency.
    inputClock += 1;
    detector.step((x0 + x1) / 2, inputClock, inputRingMid.data(), delayRingMask);
    analyseSample();
    outputTime = inputClock - 1 - s.latencySamples;
    scheduleGrains(outputTime);
    double y0, y1;
    assembleOutput(outputTime, y0, y1);
    out0[start + i] = y0;
    out1[start + i] = y1;
  }
}

}  // namespace zent::tune::main
