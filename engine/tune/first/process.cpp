/*
 * Runs the pitch corrector block by block: decodes parameters, feeds the analysis, triggers marks
 * and hop decisions, and mixes the resynthesised signal with the delayed input. The members share
 * the state array st and rings addressed by absolute sample time, with kInputClock counting input
 * samples and kOutputTime trailing it by the latency. Parameters are decoded before anything else
 * in a block, because a new voice type or latency mode resets the analysis. After a long enough
 * silence, process hands over to runIdle, which only advances the counters.
 */
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/signal.h"
#include "engine/tune/first/geometry.h"
#include "engine/tune/first/zent_tune1.h"
#include "engine/tune/kernel/latency.h"
#include "engine/tune/kernel/scales.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune::first {

namespace {

// NaN compares unequal to 0, so a block containing one is not silent and still reaches
// conditionInput.
bool allZero(const double* x, int frames) {
  for (int i = 0; i < frames; ++i) {
    if (x[i] != 0) return false;
  }
  return true;
}

}  // namespace

void ZentTune1::decodeParameters() {
  const dsp::ParameterTable& p = table;
  const double type = roundHalfUp(p.read(param::kType));
  const double mode = roundHalfUp(p.read(param::kMode));
  // A new type or mode changes the latency, window and lag limits together, so everything stored
  // under the old timing is dropped by resetAnalysis.
  if (type != st[kVoiceType] || mode != st[kLatencyMode]) {
    st[kVoiceType] = type;
    st[kLatencyMode] = mode;
    st[kLatencySamples] = tuneLatency(mode, type, rate, 1, 0, 0, 0.09);
    const VoiceType& row = voiceTypes[static_cast<size_t>(type)];
    st[kMaxLag] = std::ceil(analysisRate / row.low) + 2;
    st[kMinLag] = std::max(std::floor(analysisRate / row.high) - 1, 2.0);
    st[kAnalysisSpan] = st[kMaxLag] * (mode == 1 ? 3 : 2);
    // Room for the window plus the longest lag keeps the circular correlation from wrapping into
    // the lags searched. A longest lag of 150 outside mode 1 gives a span of 300 and needs 450, so
    // 512.
    st[kFftSize] = powerOfTwoAtLeast(st[kAnalysisSpan] + st[kMaxLag]);
    currentFft = ffts.front().get();
    for (const auto& plan : ffts) {
      if (plan->size() == st[kFftSize]) currentFft = plan.get();
    }
    resetAnalysis();
  }
  double notes[12];
  for (int j = 0; j < 12; ++j) notes[j] = p.read(param::kNote0 + j);
  noteStates(notes, noteState.data(), p.read(param::kKey), p.read(param::kScale));

  st[kRetuneSeconds] = p.read(param::kRetune) * 0.001;
  st[kHumanize] = p.read(param::kHumanize);
  st[kFlex] = p.read(param::kFlex);
  st[kVibratoAmount] = p.read(param::kVibrato);
  st[kFormantCorrection] = p.read(param::kFcorr);
  double formantRatio = maths::powEs(2, p.read(param::kFormant) / 12) / (1 + p.read(param::kThroat));
  if (formantRatio > 0.99999 && formantRatio < 1.00001) formantRatio = 1;
  st[kFormantRatio] = formantRatio;
  st[kShiftSemitones] = p.read(param::kTranspose) + p.read(param::kFine) / 100;
  st[kReferenceHz] = maths::powEs(2, p.read(param::kDetune) / 1200) * p.read(param::kRef);
  const double tracking = p.read(param::kTracking);
  // Tracking 0 asks for a clarity of 0.85, 0.5 for 0.675, and 1 or more for 0.5.
  st[kVoicingThreshold] = tracking < 0 ? 0.85 : 0.85 - 0.35 * std::min(tracking, 1.0);
  st[kMixTarget] = p.read(param::kMix);
  st[kTransitionSamples] = p.read(param::kTransition) * 0.001 * rate;
  st[kExpression] = p.read(param::kExpression);
  st[kOvershoot] = p.read(param::kOvershoot);
  st[kLifeAmount] = p.read(param::kLife) * 0.29;
  st[kCvRate] = p.read(param::kCvRate);
  st[kCvDepth] = p.read(param::kCvDepth) * 0.01;
  st[kCvDelay] = p.read(param::kCvDelay) * 0.001;
  st[kCvSwellRate] = 1 / std::max(0.001, p.read(param::kCvSwell) * 0.001);
  st[kCvVary] = p.read(param::kCvVary);
  st[kCvAmp] = p.read(param::kCvAmp);
  st[kCvFormant] = p.read(param::kCvFormant);
  st[kBreath] = p.read(param::kBreath);
  st[kConsonantsOn] = p.read(param::kConsonants);
  double consonantRatio = 1;
  if (st[kConsonantsOn] == 1) {
    // With formant correction on, transposition leaves consonants alone: 12 semitones up gives 1,
    // against 2 without it.
    const double r = st[kFormantCorrection] == 1 ? 1 : maths::powEs(2, st[kShiftSemitones] / 12);
    consonantRatio = r * formantRatio;
    // blockFrameClass compares with exactly 1 to skip consonant processing, so rounding residue
    // has to be removed here.
    if (consonantRatio > 0.99999 && consonantRatio < 1.00001) consonantRatio = 1;
  }
  st[kConsonantRatio] = consonantRatio;
  // The first decode takes the mix at once; later ones ramp over 128 samples, stepped by
  // outputSample, to avoid a jump in level.
  if (firstDecode) {
    st[kMixCurrent] = st[kMixTarget];
    st[kMixRampLeft] = 0;
    firstDecode = false;
  } else {
    st[kMixStep] = (st[kMixTarget] - st[kMixCurrent]) / 128;
    st[kMixRampLeft] = 128;
  }
  // New settings must again pass a full tail of silence before the idle path may start.
  silentRun = 0;
  table.changed = false;
}

// True only when skipping the normal path cannot change the output: the states tested must sit
// exactly at rest, not merely close to it. After tailSamples of silence the input rings hold
// nothing but zeros, so runIdle need not write them.
bool ZentTune1::idleAllowed(bool silent) const {
  if (!silent || silentRun < tailSamples) return false;
  if (st[kMarkTracking] != 0 || st[kSynthActive] != 0 || st[kVoicedState] != 0 || st[kCorrection] != 0 ||
      st[kMixRampLeft] != 0 || st[kConsonantActive] != 0) {
    return false;
  }
  for (double s : lowpassState) {
    if (s != 0) return false;
  }
  if (st[kTargetNote] != -1) return false;
  // The newest output time must lie beyond the reach of the last grain. Written as a negated
  // comparison, so a NaN also refuses idling.
  if (!(st[kInputClock] - 1 - st[kLatencySamples] > st[kLastGrainCenter] + st[kLastGrainSpan] + 2)) return false;
  return st[kDryFade] == 1 && st[kBreathGain] == 1;
}

void ZentTune1::runIdle(double* const* outputs, int outputChannels, int frames) {
  dsp::clearOutputs(outputs, outputChannels, frames);
  st[kInputClock] += frames;
  // Same result as counting sample by sample: phase 3 plus 64 frames at decimation 4 is 67, giving
  // 16 decimated samples and phase 3 again.
  const double decimated = std::floor((decimationPhase + frames) / decimation);
  decimationPhase = decimationPhase + frames - decimated * decimation;
  // The frame counters advance as if zeros had been analysed.
  const double total = framePhase + decimated;
  const double frames32 = std::floor(total / 32);
  framePhase = total - frames32 * 32;
  if (frames32 > 0) {
    // No records are written for these frames, so readFrameAt finds old numbers in their slots and
    // reports them unvoiced.
    st[kFramesWritten] += frames32;
    st[kUnvoicedRun] = std::min(st[kUnvoicedRun] + frames32, 8.0);
    st[kVoicedRun] = 0;
  }
  st[kDecimatedCount] += decimated;
  // Moves the mark search up to the first time whose frame is not complete, so that the normal
  // path resumes there without working through the silence. The step limit bounds the loop.
  for (int step = 0; step < (1 << 20); ++step) {
    st[kLookupTime] = st[kMarkSearchTime];
    readFrameAt();
    if (st[kFrameReady] == 0) {
      st[kNextMarkTime] = st[kNextFrameTime];
      break;
    }
    st[kMarkSearchTime] += hopSize;
  }
  st[kHopCount] = std::max(st[kHopCount], std::ceil(st[kMarkSearchTime] / hopSize));
}

// Works on a copy, leaving the caller's input as it is. A NaN let through here would lodge in the
// low-pass state and spread to all later analysis.
void ZentTune1::conditionInput(const double* left, const double* right, int frames, bool silent) {
  double replaced = 0;
  for (int i = 0; i < frames; ++i) {
    replaced += std::isfinite(left[i]) ? 0 : 1;
    scratchL[static_cast<size_t>(i)] = dsp::finiteOrZero(left[i]);
  }
  if (right != nullptr) {
    for (int i = 0; i < frames; ++i) {
      replaced += std::isfinite(right[i]) ? 0 : 1;
      scratchR[static_cast<size_t>(i)] = dsp::finiteOrZero(right[i]);
    }
  }
  if (!silent) nonFiniteInput += replaced;
}

// Looks up the class once per block, at the output time just before the block's first sample, so
// breath and consonant handling switch at block boundaries only.
void ZentTune1::blockFrameClass() {
  st[kLookupTime] = st[kInputClock] - 1 - st[kLatencySamples];
  readFrameAt();
  st[kBreathGainTarget] = st[kFrameClassAt] == 2 ? st[kBreath] : 1;
  if (st[kFrameClassAt] != 0 && st[kConsonantRatio] != 1) {
    // Set only on entry, so a consonant lasting several blocks keeps its running grain time.
    if (st[kConsonantActive] == 0) st[kConsonantTime] = st[kInputClock] - st[kLatencySamples] + 2;
    st[kConsonantActive] = 1;
  } else {
    st[kConsonantActive] = 0;
  }
}

void ZentTune1::process(const dsp::InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
                        int frames) {
  if (outputChannels <= 0 || outputs == nullptr || outputs[0] == nullptr || frames <= 0) return;
  if (!prepared || frames > maxBlock) {
    dsp::clearOutputs(outputs, outputChannels, frames);
    return;
  }
  if (table.changed) decodeParameters();

  const dsp::StereoSource source = dsp::busSource(inputs, inputCount, 0);
  bool silent = source.left == nullptr;
  if (!silent) {
    const dsp::InputBus& bus = inputs[0];
    silent = true;
    // Checks every channel of the bus, not just the pair that is processed.
    for (int c = 0; c < bus.channelCount && silent; ++c) silent = allZero(bus.channels[c], frames);
  }
  if (idleAllowed(silent)) {
    runIdle(outputs, outputChannels, frames);
    finishMeterBlock(frames);
    silentRun = std::min(silentRun + frames, tailSamples);
    return;
  }

  const double* left = nullptr;
  const double* right = nullptr;
  if (source.left != nullptr) {
    conditionInput(source.left, source.mono ? nullptr : source.right, frames, silent);
    left = scratchL.data();
    right = source.mono ? scratchL.data() : scratchR.data();
  }
  blockFrameClass();

  double* outLeft = outputs[0];
  double* outRight = outputChannels > 1 ? outputs[1] : nullptr;
  for (int i = 0; i < frames; ++i) {
    const double l = left != nullptr ? left[i] : 0.0;
    const double r = right != nullptr ? right[i] : 0.0;
    const double clock = st[kInputClock];
    at(inputRingL, clock) = l;
    at(inputRingR, clock) = r;
    const double m = (l + r) / 2;
    at(inputRingMid, clock) = m;
    // Advanced after the ring writes; from here on the newest sample is at kInputClock - 1, which
    // analysisFrame relies on.
    st[kInputClock] = clock + 1;

    double y = m;
    for (int s = 0; s < 2; ++s) {
      y = runSection(lowpass[static_cast<size_t>(s)], &lowpassState[static_cast<size_t>(2 * s)], y);
      flushSection(&lowpassState[static_cast<size_t>(2 * s)]);
    }
    if (++decimationPhase >= decimation) {
      decimationPhase = 0;
      // At decimation 1 the unfiltered mid signal is stored, though the filter sections still run.
      at(decimatedRing, st[kDecimatedCount]) = decimation > 1 ? y : m;
      st[kDecimatedCount] += 1;
      if (++framePhase >= 32) {
        framePhase = 0;
        analysisFrame();
      }
    }
    // Follows the analysis on purpose: kNextFrameTime is the very clock value at which a frame
    // completes, so that frame's record is ready for markStage.
    if (st[kInputClock] >= st[kNextMarkTime]) {
      markStage();
      hopDecisions();
    }
    // With a latency of 480, the 481st input sample produces output time 0; earlier times are
    // negative and have no dry signal.
    st[kOutputTime] = st[kInputClock] - 1 - st[kLatencySamples];
    // Grains must be added before outputSample, which reads and clears this time's slots. A later
    // addition would surface when the ring comes round again.
    synthesise();
    if (st[kConsonantActive] == 1) consonantGrains();

    double yl = 0, yr = 0;
    outputSample(yl, yr);
    if (outRight != nullptr) {
      outLeft[i] = yl;
      outRight[i] = yr;
    } else {
      // One output carries both sides' mean (the result itself for a mono input).
      outLeft[i] = static_cast<float>(0.5 * (yl + yr));
    }
  }

  for (int c = 2; c < outputChannels; ++c) std::fill_n(outputs[c], frames, 0.0);
  // One bad sample mutes the whole block. The reset is needed because a non-finite value in the
  // filters or rings would return in later blocks.
  if (!dsp::outputsFinite(outputs, outputChannels, frames)) {
    dsp::clearOutputs(outputs, outputChannels, frames);
    silencedOutput += static_cast<double>(outputChannels) * frames;
    resetAnalysis();
    st[kMixCurrent] = st[kMixTarget];
    st[kMixRampLeft] = 0;
    silentRun = 0;
  }
  finishMeterBlock(frames);
  // Updated after the block, so the silence that completes the tail is still processed normally.
  silentRun = silent ? std::min(silentRun + frames, tailSamples) : 0;
}

// Produces one sample per side for kOutputTime and steps the dry fade, breath gain and mix ramp,
// so it must run exactly once per output sample.
void ZentTune1::outputSample(double& left, double& right) {
  const double t = st[kOutputTime];
  double& slotL = at(wetRingL, t);
  double& slotR = at(wetRingR, t);
  double& slotW = at(wetWeight, t);
  const double wL = slotL, wR = slotR, w = slotW;
  // Emptied for reuse, as the overlap-add rings accumulate.
  slotL = slotR = slotW = 0;
  const double dL = t >= 0 ? at(inputRingL, t) : 0.0;
  const double dR = t >= 0 ? at(inputRingR, t) : 0.0;

  const bool covered =
      (st[kGrainsRendered] > 0 && t >= st[kFirstGrainCenter] && (t <= st[kLastGrainCenter] || st[kSynthActive] == 1)) ||
      (st[kPrevRunStart] <= t && t <= st[kPrevRunEnd]);
  double threshold = 1, wetShare = 1, fade = 0;
  if (covered) {
    st[kDryFade] = 0;
  } else {
    if (st[kDryFade] < 1) st[kDryFade] = std::min(1.0, st[kDryFade] + fadeStep);
    // Outside grain coverage, dry fills what the grain weight leaves open. With w = 0.3 and a full
    // fade the result is 0.7 dry plus the wet sum, as wetShare / norm is 1. Inside coverage no dry
    // is mixed in, and only weights above 1 are divided out, so thin overlap is not boosted.
    threshold = 1e-12;
    wetShare = std::min(w, 1.0);
    fade = st[kDryFade];
  }

  const double h = std::floor(t * inverseHop);
  // A hop not stored yet, or overwritten, falls back to gain 1, or to its left neighbour for the
  // second point. With hops of 64, t = 160 lies halfway between hops 2 and 3, so gains 1 and 0.9
  // give 0.95.
  const double g0 = at(hopIndex, h) == h ? at(hopAmplitude, h) : 1.0;
  const double g1 = at(hopIndex, h + 1) == h + 1 ? at(hopAmplitude, h + 1) : g0;
  const double gain = g0 + (g1 - g0) * (t * inverseHop - h);

  double& breath = st[kBreathGain];
  breath += (st[kBreathGainTarget] - breath) * st[kBreathCoef];
  // The approach to 1 is asymptotic, and idleAllowed tests for exactly 1.
  if (st[kBreathGainTarget] == 1 && breath > 0.999999999) breath = 1;
  if (breath <= 1e-30) breath = 0;

  if (st[kMixRampLeft] > 0) {
    st[kMixRampLeft] -= 1;
    st[kMixCurrent] += st[kMixStep];
    // Lands on the target itself, removing the rounding error of 128 added steps.
    if (st[kMixRampLeft] == 0) st[kMixCurrent] = st[kMixTarget];
  }
  const double mix = st[kMixCurrent];
  const double norm = w > threshold ? w : 1.0;
  const auto side = [&](double d, double wet) {
    // Breath scales the processed part only: at mix 0 the delayed input passes unchanged apart
    // from rounding to single precision.
    return static_cast<double>(
        static_cast<float>(d + mix * ((d * (1 - wetShare) * fade + wet * wetShare * gain / norm) * breath - d)));
  };
  left = side(dL, wL);
  right = side(dR, wR);
}

// Returns the signal history, detector and synthesis state to a cold start, with time beginning at
// 0 again. Decoded settings such as the latency and span are kept, so decodeParameters may set
// them before calling it.
void ZentTune1::resetAnalysis() {
  for (auto* ring : {&inputRingL, &inputRingR, &inputRingMid, &wetRingL, &wetRingR, &wetWeight, &decimatedRing}) {
    std::fill(ring->begin(), ring->end(), 0.0);
  }
  lowpassState.fill(0);
  std::fill(pitchHistory.begin(), pitchHistory.end(), 0.0f);
  st[kHistoryWrite] = st[kHistoryFill] = 0;
  st[kAutoClass] = 5;
  st[kAutoFrames] = st[kFramesSinceClassChange] = st[kActiveFrames] = st[kVoicedFrames] = 0;
  // Frame and hop numbers start at 0, so -1 marks a slot as empty.
  std::fill(frameNumber.begin(), frameNumber.end(), -1.0);
  std::fill(hopIndex.begin(), hopIndex.end(), -1.0);
  std::fill(hopAmplitude.begin(), hopAmplitude.end(), 1.0);
  std::fill(hopFormant.begin(), hopFormant.end(), 1.0);
  std::fill(markLast.begin(), markLast.end(), 0);
  vibratoBandpassState.fill(0);
  for (int s : std::initializer_list<int>{
           kTransitionActive, kTransitionStart, kTransitionFrom,  kFastPitch,    kMovement,          kGlidePitch,
           kNoiseFast,        kNoiseSlow,       kPreviousVibrato, kLastCrossing, kPeakSinceCrossing, kVibratoRate,
           kVibratoDepth,     kVibratoCycles,   kLfoPhase,        kDrift,        kDrift + 1,         kSvfState,
           kSvfState + 1,     kVibratoLock,     kVoicedEnvelope,  kFrameClassAt, kDecimatedCount,    kInputClock,
           kConsonantTime,    kConsonantActive, kNextMarkTime,    kLastLag,      kCorrection,        kNoteAge,
           kLastGrainCenter,  kLastGrainSpan,   kLastOutputPitch, kPrevRunEnd,   kGrainsRendered,    kGrainMarkSearch,
           kPulseOffset}) {
    st[static_cast<size_t>(s)] = 0;
  }
  // A fixed seed makes the random sequence repeat after each reset.
  st[kRandomSeed] = 12345;
  // Far enough in the past that no recent event is assumed.
  st[kLastCycleTime] = -1e15;
  st[kVibratoRateEstimate] = 5.8;
  // A band-pass centred on 5.8 Hz with a Q of 0.9, designed for one step per hop: at 48 kHz and
  // hops of 64 it runs at 750 Hz.
  const double w = 2 * std::numbers::pi * 5.8 * hopSize / rate;
  const double alpha = maths::sin(w) / 1.8;
  vibratoBandpass.b0 = alpha / (1 + alpha);
  vibratoBandpass.b1 = 0;
  vibratoBandpass.b2 = -alpha / (1 + alpha);
  vibratoBandpass.a1 = -2 * maths::cos(w) / (1 + alpha);
  vibratoBandpass.a2 = (1 - alpha) / (1 + alpha);
  st[kHopAmplitudeAt] = st[kHopFormantAt] = 1;
  std::fill(frameClass.begin(), frameClass.end(), 0);
  st[kBreathGain] = st[kBreathGainTarget] = 1;
  decimationPhase = framePhase = 0;
  // analysisFrame increments before writing, so the first frame becomes number 0.
  st[kFramesWritten] = -1;
  st[kLastPickFrame] = -1;
  // Depends on the order of the state indices: a slot inserted between these two is cleared as
  // well. The same holds for the loop below.
  for (int s = kOctaveHolds; s <= kHopMarkSearch; ++s) st[static_cast<size_t>(s)] = 0;
  st[kTargetNote] = -1;
  st[kLastVoicedHop] = -1e15;
  for (int s = kPitchFilterReady; s <= kSynthSpacing; ++s) st[static_cast<size_t>(s)] = 0;
  // A start of 1 with an end of 0 is an empty range, so outputSample treats no time as covered
  // until a grain exists. The previous run is emptied the same way.
  st[kFirstGrainCenter] = 1;
  st[kPrevRunStart] = 1;
  // Dry starts at full level, without a fade-in.
  st[kDryFade] = 1;
}

}  // namespace zent::tune::first
