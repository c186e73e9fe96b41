/*
 * Sets up the pitch corrector, states its latency and memory need, and fills its meter record.
 * prepare takes buffer lengths from a geometry record and fixed counts, allocates, loads the
 * smoothing coefficients into the shared state array st and raises prepared last. preparedBytes
 * adds up the same allocations without making them, so a buffer added to one has to be added to
 * the other. buildMeter writes a lookup time into st, lets readHopAt answer in further slots of st
 * and turns those into meter values.
 */
#include "engine/tune/first/zent_tune1.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/signal.h"
#include "engine/tune/first/geometry.h"
#include "engine/tune/kernel/latency.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/processor/corrector_factories.h"

namespace zent::tune::first {

namespace {

using dsp::ParameterKind;
using dsp::ParameterSpec;

constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr ParameterSpec value(std::string_view name, double initial, double low = -kInf, double high = kInf) {
  return {name, initial, initial, ParameterKind::Continuous, low, high};
}
constexpr ParameterSpec flag(std::string_view name, double initial) {
  return {name, initial, initial, ParameterKind::SwitchFromHalf, 0, 1};
}

// Each row's stored default, what a non-finite value reads as and its
// range; "type" and "mode" are rounded and "tracking" mapped after reading.
constexpr ParameterSpec kParameters[param::kCount] = {
    value("key", 0), value("scale", 0),
    value("note0", 0), value("note1", 0), value("note2", 0), value("note3", 0), value("note4", 0),
    value("note5", 0), value("note6", 0), value("note7", 0), value("note8", 0), value("note9", 0),
    value("note10", 0), value("note11", 0),
    value("retune", 20, 0, 1000), value("humanize", 0, 0, 1), value("flex", 0, 0, 1),
    value("vibrato", 1, 0, 2), flag("fcorr", 1), value("formant", 0, -12, 12), value("throat", 0, -0.5, 0.5),
    value("transpose", 0, -24, 24), value("fine", 0, -100, 100), value("ref", 440, 400, 480),
    value("detune", 0, -100, 100), value("type", 1, 0, 5), value("tracking", 0.5), value("mode", 1, 0, 2),
    value("mix", 1, 0, 1), value("transition", 0, 0, 300), value("expression", 0, 0, 1),
    value("overshoot", 0, 0, 1), value("life", 0, 0, 1), value("cvRate", 5.5, 3, 9),
    value("cvDepth", 0, 0, 100), value("cvDelay", 250, 0, 1000), value("cvSwell", 300, 0, 1000),
    value("cvVary", 0.2, 0, 1), value("cvAmp", 0, 0, 1), value("cvFormant", 0, 0, 1), value("breath", 1, 0, 1),
    flag("consonants", 0),
    // Stored and not used here.
    value("conform", 0), value("studio", 0), value("engine", 1), value("leave", 0), value("edited", 0),
    value("midi", 0), value("midiNote", -1),
    value("cents0", 0), value("cents1", 0), value("cents2", 0), value("cents3", 0), value("cents4", 0),
    value("cents5", 0), value("cents6", 0), value("cents7", 0), value("cents8", 0), value("cents9", 0),
    value("cents10", 0), value("cents11", 0),
    value("hardStep", 0), value("vibMode", 1),
};

// A stored value that is not finite counts as 1; then clamped and rounded.
double wholeSetting(double x, double high) {
  // The finite test comes first because std::clamp hands a NaN back unchanged. An infinite value
  // therefore reads as 1 and not as high, while 7 with high 2 gives 2.
  return roundHalfUp(std::clamp(std::isfinite(x) ? x : 1.0, 0.0, high));
}

}  // namespace

ZentTune1::ZentTune1() : TuneProcessor(kParameters) {}

// Reads the stored table and not st, so the answer does not wait for a block to decode the
// parameters. Before a successful prepare it uses the default rate of 48000.
int ZentTune1::latency() const {
  const double mode = wholeSetting(table.values[param::kMode], 2);
  const double type = wholeSetting(table.values[param::kType], 5);
  return static_cast<int>(tuneLatency(mode, type, rate, 1, 0, 0, 0.09));
}

size_t ZentTune1::preparedBytes(int maxFrames, double sampleRate) const {
  if (!dsp::validSetup(maxFrames, sampleRate)) return 0;
  const Geometry g = firstGeometry(sampleRate);
  const auto n = [](double v) { return static_cast<size_t>(v); };
  const size_t fft = n(g.fftSizeMax);
  // The rings, the detector's buffers, the frame, mark and hop histories
  // and the scratch pair, as prepare sizes them.
  const size_t doubles = 3 * n(g.delayRingSize) + 3 * n(g.wetRingSize) + 3 * n(g.grainScratch) +
                         n(g.decimatedRingSize) + 2 * fft + 2 * (fft / 2 + 1) + 2 * n(g.lagCount) + 3 * 512 + 4 * 1024 +
                         7 * 1024 + 2 * static_cast<size_t>(std::max(maxFrames, 128));
  size_t bytes = doubles * sizeof(double) + 2 * 512 + 1024 + 1024 + 1536 * sizeof(float);
  // Same sizes as the loop in prepare: a largest size of 1024 counts three transforms, 256, 512
  // and 1024, with their pointers in ffts.
  for (int size = 256; size <= static_cast<int>(g.fftSizeMax); size *= 2) {
    bytes += sizeof(dsp::RealFft) + dsp::RealFft::bytesFor(size) + sizeof(std::unique_ptr<dsp::RealFft>);
  }
  return bytes;
}

// prepared drops first, so a refused setup or a failed allocation leaves it false. A refused setup
// also leaves the earlier rate and buffers untouched.
void ZentTune1::prepare(int maxFrames, double sampleRate) {
  prepared = false;
  if (!dsp::validSetup(maxFrames, sampleRate)) return;
  rate = sampleRate;
  maxBlock = std::max(maxFrames, 128);
  tuneTables();
  const Geometry g = firstGeometry(rate);
  decimation = g.decimation;
  analysisRate = g.analysisRate;
  const auto zeros = [](auto& v, double n) { v.assign(static_cast<size_t>(n), 0.0); };
  // at() finds a slot by masking with size() - 1, so a ring reached through it needs a power of
  // two as its length; the fixed 512 and 1024 further down keep to that.
  for (auto* ring : {&inputRingL, &inputRingR, &inputRingMid}) zeros(*ring, g.delayRingSize);
  for (auto* ring : {&wetRingL, &wetRingR, &wetWeight}) zeros(*ring, g.wetRingSize);
  for (auto* buffer : {&grainBufA, &grainBufB, &grainBufC}) zeros(*buffer, g.grainScratch);
  // The cutoff is half the highest frequency the decimated signal can hold: 3000 Hz for an
  // analysis rate of 12000.
  lowpass = {tuneLowpass(analysisRate * 0.25, rate, kButterworth4[0]),
             tuneLowpass(analysisRate * 0.25, rate, kButterworth4[1])};
  filterDelay = g.filterDelay;
  fftSizeMax = static_cast<int>(g.fftSizeMax);
  zeros(decimatedRing, g.decimatedRingSize);
  zeros(fftInput, fftSizeMax);
  zeros(autocorr, fftSizeMax);
  zeros(spectrumRe, fftSizeMax / 2 + 1);
  zeros(spectrumIm, fftSizeMax / 2 + 1);
  zeros(nsdf, g.lagCount);
  zeros(energy, g.lagCount);
  ffts.clear();
  // The pointer may refer to a transform that clear() has just destroyed.
  currentFft = nullptr;
  for (int n = 256; n <= fftSizeMax; n *= 2) {
    ffts.push_back(std::make_unique<dsp::RealFft>(n));
    if (ffts.back()->size() != n) throw std::bad_alloc();
  }
  frameNumber.assign(512, -1.0);
  zeros(framePeriod, 512);
  zeros(frameClarity, 512);
  frameVoiced.assign(512, 0);
  frameClass.assign(512, 0);
  for (auto* ring : {&markPos, &markPeriod, &markRun, &markOffset}) zeros(*ring, 1024);
  markLast.assign(1024, 0);
  hopSize = g.hopSize;
  hopIndex.assign(1024, -1.0);
  hopVoiced.assign(1024, 0);
  for (auto* ring : {&hopInputPitch, &hopOutputPitch, &hopTargetNote, &hopScore}) zeros(*ring, 1024);
  hopAmplitude.assign(1024, 1.0);
  hopFormant.assign(1024, 1.0);
  inverseHop = 1 / hopSize;
  tailSamples = g.tailSamples;
  fadeStep = 1 / std::max(g.consonantGrain, 1.0);

  // Wipes the coefficients too, so it has to come before the assignments to st below.
  st.fill(0);
  st[kPulseReach] = rate / 48000;
  // -1 lies outside what wholeSetting gives for type (0..5) and mode (0..2), so neither slot
  // matches a real setting yet.
  st[kVoiceType] = st[kLatencyMode] = -1;
  table.changed = true;
  firstDecode = true;
  restartMeterClock();
  silentRun = 0;
  pitchHistory.assign(1536, 0.0f);
  histogram.fill(0);
  zeros(scratchL, maxBlock);
  zeros(scratchR, maxBlock);

  // Minus the length of a hop in seconds: 64 samples at 48000 give -0.00133. exp(h / T) is the
  // share of a value left after one hop with time constant T, so 0.08 s keeps about 0.983, and 1 -
  // exp(h / 0.012) takes in about 0.105 of the new value.
  const double h = -hopSize / rate;
  const double twoPi = 2 * std::numbers::pi;
  st[kGlideCoef] = maths::exp(h / 0.08);
  st[kFastPitchCoef] = 1 - maths::exp(h / 0.012);
  st[kFastPitchScale] = 83.33333333333333;
  st[kMovementCoef] = 1 - maths::exp(h / 0.008);
  st[kNoiseFastCoef] = 1 - maths::exp(40 * twoPi * h);
  st[kNoiseSlowCoef] = 1 - maths::exp(8 * twoPi * h);
  st[kVibratoTrackCoef] = 1 - maths::exp(h / 0.2);
  st[kDriftCoef] = 1 - maths::exp(0.5 * twoPi * h);
  // Counted per sample and not per hop: 3 ms are 144 samples at 48000.
  st[kBreathCoef] = 1 - maths::exp(-1 / (0.003 * rate));
  st[kConsonantGrain] = g.consonantGrain;
  st[kEnvelopeDecay] = maths::exp(-32 * decimation / rate);
  resetAnalysis();
  prepared = true;
}

// Jumps the mix to its target and ends the ramp with it; leftover steps would move the mix on from
// a value that is already final.
void ZentTune1::resetDetector() {
  resetAnalysis();
  st[kMixCurrent] = st[kMixTarget];
  st[kMixRampLeft] = 0;
  silentRun = 0;
}

bool ZentTune1::buildMeter(MeterRecord& record) {
  // The input moment that lies the latency behind the newest sample: clock 10000 and latency 1200
  // give 8799. readHopAt takes the time from this slot, so it is written first.
  st[kLookupTime] = st[kInputClock] - 1 - st[kLatencySamples];
  readHopAt();
  const bool voiced = st[kHopVoicedAt] == 1;
  const double reference = st[kReferenceHz];
  const double inputHz = voiced ? reference * maths::powEs(2, (st[kHopInputPitchAt] - 69) / 12) : 0;
  const double targetHz = voiced ? reference * maths::powEs(2, (st[kHopOutputPitchAt] - 69) / 12) : 0;
  // The shift is taken out so that the correction alone shows: 60.2 in, 62 out and a shift of 2
  // give -20 cents.
  const double cents = voiced ? (st[kHopOutputPitchAt] - st[kHopInputPitchAt] - st[kShiftSemitones]) * 100 : 0;
  const double note = st[kHopHit] == 1 ? st[kHopTargetNoteAt] : -1;
  const double clarity = st[kHopScoreAt];
  const double type = st[kVoiceType] == 5 ? st[kAutoClass] : st[kVoiceType];
  // Rate and depth read 0 until two vibrato cycles have been counted.
  const bool measured = voiced && st[kVibratoCycles] >= 2;
  const double vibratoRate = measured ? st[kVibratoRate] : 0;
  const double vibratoDepth = measured ? st[kVibratoDepth] * 100 : 0;
  const double* last = &st[kLastMeter];
  // Only an unvoiced reading can be dropped as a repeat; a voiced one is reported even when
  // nothing moved. Type and vibrato take no part in the comparison.
  if (!voiced && inputHz == last[0] && targetHz == last[1] && note == last[2] && cents == last[3] &&
      clarity == last[4]) {
    return false;
  }
  const double values[6] = {inputHz, targetHz, note, cents, clarity, type};
  std::copy(values, values + 6, &st[kLastMeter]);
  st[kLastMeterVibrato] = vibratoRate;
  st[kLastMeterVibrato + 1] = vibratoDepth;
  record.values = {inputHz, targetHz, note, cents, clarity, type, vibratoRate, vibratoDepth, 1, 0};
  record.count = 8;
  return true;
}

}  // namespace zent::tune::first

namespace zent::dsp {

void makeZentTune1(std::unique_ptr<Processor>& made) { made = std::make_unique<tune::first::ZentTune1>(); }

}  // namespace zent::dsp
