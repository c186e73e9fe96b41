// The harmoniser's parameters, preparation, state reset and parameter
// refresh.
#include "engine/tune/harmony/tune_harmony.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/harmony/harmony.h"
#include "engine/tune/kernel/latency.h"
#include "engine/tune/kernel/scales.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/processor/corrector_factories.h"

namespace zent::tune {
namespace {

using dsp::ParameterKind;
using dsp::ParameterSpec;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr ParameterKind kValue = ParameterKind::Continuous;
constexpr ParameterKind kSwitch = ParameterKind::SwitchFromHalf;

// Index = row. Values rounded half up ("type", the intervals, "hChord") are
// read unbounded here and rounded by the refresh.
enum : int { kType, kRef, kDetune, kKey, kScale, kFollow, kHuman, kLeadLevel, kVoicesLevel, kTight, kChord,
             kFirstVoice };
// Offsets inside one voice's block of six rows: voice w's field is row kFirstVoice + 6w + field,
// so "hv2Pan" is 11 + 6 + 3 = 20.
enum : int { kOn, kInterval, kFormant, kPan, kLevel, kSolo, kVoiceRows };

// {name, default, what a non-finite value reads as, reading, low, high}.
constexpr ParameterSpec kHarmonyParameters[] = {
    {"type", 1, 1, kValue, -kInf, kInf},
    {"ref", 440, 440, kValue, 400, 480},
    {"detune", 0, 0, kValue, -100, 100},
    {"key", 0, 0, kValue, -kInf, kInf},
    {"scale", 0, 0, kValue, -kInf, kInf},
    {"hFollow", 0, 0, kSwitch, 0, 1},
    {"hHuman", 0.35, 0.35, kValue, 0, 1},
    {"hLead", 0, 0, kValue, -96, 12},
    {"hVoices", 0, 0, kValue, -60, 12},
    {"hTight", 1, 1, kSwitch, 0, 1},
    {"hChord", 0, 0, kValue, -kInf, kInf},
    {"hv1", 1, 0, kSwitch, 0, 1},
    {"hv1Int", 9, 7, kValue, -kInf, kInf},
    {"hv1Fmt", 0, 0, kValue, -6, 6},
    {"hv1Pan", -0.35, 0, kValue, -1, 1},
    {"hv1Lvl", -6, -6, kValue, -96, 12},
    {"hv1Solo", 0, 0, kSwitch, 0, 1},
    {"hv2", 1, 0, kSwitch, 0, 1},
    {"hv2Int", 11, 7, kValue, -kInf, kInf},
    {"hv2Fmt", 0, 0, kValue, -6, 6},
    {"hv2Pan", 0.35, 0, kValue, -1, 1},
    {"hv2Lvl", -8, -6, kValue, -96, 12},
    {"hv2Solo", 0, 0, kSwitch, 0, 1},
    {"hv3", 0, 0, kSwitch, 0, 1},
    {"hv3Int", 0, 7, kValue, -kInf, kInf},
    {"hv3Fmt", -1, 0, kValue, -6, 6},
    {"hv3Pan", -0.6, 0, kValue, -1, 1},
    {"hv3Lvl", -9, -6, kValue, -96, 12},
    {"hv3Solo", 0, 0, kSwitch, 0, 1},
    {"hv4", 0, 0, kSwitch, 0, 1},
    {"hv4Int", 7, 7, kValue, -kInf, kInf},
    {"hv4Fmt", 0.5, 0, kValue, -6, 6},
    {"hv4Pan", 0.6, 0, kValue, -1, 1},
    {"hv4Lvl", -10, -6, kValue, -96, 12},
    {"hv4Solo", 0, 0, kSwitch, 0, 1},
};
// Catches a row added to the table but not to the enums (11 + 4 * 6 = 35). It checks the count,
// not the order, which has to be kept by hand.
static_assert(std::size(kHarmonyParameters) == kFirstVoice + 4 * kVoiceRows);

double decibels(double db) { return maths::powEs(10.0, db / 20.0); }

// The smallest power of two not below x; sizes beyond 2^40 are refused as
// memory exhaustion.
size_t pow2(double x) {
  // Ring sizes must be powers of two because the rings are indexed with size - 1 as a bit mask.
  // 5000 becomes 8192.
  double p = 1;
  while (p < x) p *= 2;
  // An infinite x also ends here, since p then doubles up to infinity and the loop stops.
  if (p > 0x1p40) throw std::bad_alloc();
  return static_cast<size_t>(p);
}

// Samples over which a changed gain moves to its new target, to avoid a click.
constexpr int kRamp = 128;

}  // namespace

namespace {

// The lengths of the buffers prepare sizes at a rate.
struct HarmonySizes {
  // The window has 2049 points for 0..2048 and one more for the interpolated read at the far edge.
  size_t frame, nsdf, analysisRing, sourceRing, dryRing, voiceRing, window = 2050;
};

// Sizes for the worst case, a lowest pitch of 80 Hz, which is also the floor readParameters puts
// under the voice type. A type change therefore fits the existing buffers without allocating. At
// 48 kHz the decimation is 4, the analysis rate 12000, the longest period 600 samples and the
// longest delay 1380.
HarmonySizes harmonySizesAt(double rate) {
  const int decimation = static_cast<int>(std::max(1.0, std::min(roundHalfUp(rate / 12000), 1e9)));
  const double a = rate / decimation;
  const double y = std::ceil(rate / 80);
  const double z = std::ceil(1.42 * y) + 4;
  double longestDelay = 0;
  for (double low : {175.0, 110.0, 80.0}) longestDelay = std::max(longestDelay, roundHalfUp(2.3 * rate / low));
  const double frameLength = 2 * std::ceil(2.1 * a / 80 * 0.5);
  HarmonySizes s;
  s.frame = static_cast<size_t>(frameLength);
  s.nsdf = static_cast<size_t>(std::ceil(a / 80) + 3);
  s.analysisRing = pow2(frameLength + 64);
  // A grain reads back over the delay and up to 14 ms of timing shift, then from a mark up to two
  // periods away and one period beyond it.
  s.sourceRing = pow2(4 * y + std::ceil(0.014 * rate) + 2 + longestDelay + z + 2048);
  s.dryRing = pow2(longestDelay + 2);
  // Grains are written up to a lookahead plus half a grain in advance; the ring must hold that
  // span without wrapping onto samples still to be read. At 48 kHz about 2570 becomes 4096.
  s.voiceRing = pow2(y + 2 * z + 256);
  return s;
}

}  // namespace

ZentTuneHarmony::ZentTuneHarmony() : BlockProcessor(kHarmonyParameters) {}

// Uses the same sizes as prepare, so the two agree: two dry rings, one ring per voice and two
// input copies, with maxFrames below 1 counted as 1. Like prepare, it can throw std::bad_alloc for
// a huge rate.
size_t ZentTuneHarmony::preparedBytes(int maxFrames, double sampleRate) const {
  const HarmonySizes s = harmonySizesAt(sampleRate);
  return (s.frame + s.nsdf + s.analysisRing + s.sourceRing + 2 * s.dryRing + voices.size() * s.voiceRing + s.window +
          2 * static_cast<size_t>(std::max(maxFrames, 1))) *
         sizeof(double);
}

void ZentTuneHarmony::prepare(int maxFrames, double sampleRate) {
  // Stays 0 if the rate is refused or an allocation throws, because finishPrepare comes last.
  capacity = 0;
  if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) return;
  rate = sampleRate;
  // Has to be the same formula as in harmonySizesAt, or frame and nsdf would be sized for a
  // different analysis rate.
  decimation = static_cast<int>(std::max(1.0, std::min(roundHalfUp(rate / 12000), 1e9)));
  analysisRate = rate / decimation;
  decimationLowpass.design(SectionShape::LowPass, 2000, rate, kHarmonyButterworth4);
  // Designed at the decimated rate, since this filter runs after decimation; the low-pass above
  // runs at the full rate.
  analysisHighpass.design(SectionShape::HighPass, 120, analysisRate, kHarmonyButterworth8);

  const HarmonySizes sizes = harmonySizesAt(rate);
  frame.assign(sizes.frame, 0.0);
  nsdf.assign(sizes.nsdf, 0.0);
  analysisRing.assign(sizes.analysisRing, 0.0);
  sourceRing.assign(sizes.sourceRing, 0.0);
  dryLeft.assign(sizes.dryRing, 0.0);
  dryRight.assign(dryLeft.size(), 0.0);
  const size_t voiceSize = sizes.voiceRing;
  for (Voice& v : voices) v.ring.assign(voiceSize, 0.0);
  analysisMask = static_cast<int64_t>(analysisRing.size()) - 1;
  sourceMask = static_cast<int64_t>(sourceRing.size()) - 1;
  dryMask = static_cast<int64_t>(dryLeft.size()) - 1;
  voiceMask = static_cast<int64_t>(voiceSize) - 1;

  window.assign(sizes.window, 0.0);
  // The step is 1/2048 of a turn, so the Hann curve is 0 at both ends and 1 at index 1024. Entry
  // 2049 keeps the 0 from assign.
  for (int i = 0; i <= 2048; ++i) window[static_cast<size_t>(i)] = 0.5 - 0.5 * maths::cos(i * 6.283185307179586 * 0.00048828125);
  attackCoef = maths::exp(-1.0 / (0.012 * rate));
  releaseCoef = maths::exp(-1.0 / (0.04 * rate));
  inputLeft.assign(static_cast<size_t>(std::max(maxFrames, 1)), 0.0);
  inputRight.assign(inputLeft.size(), 0.0);

  delay = lookAhead = tailLength = 0;
  windowLength = maxLag = 0;
  referenceHz = anySolo = humanise = 0;
  scaleBits = chordBits = 0;
  tight = false;
  leadMix = Lead{};
  // No clamped type equals -1, so the next refresh designs the source filter and sets the delays
  // that were zeroed above.
  cachedType = -1;
  firstRefresh = true;
  minDetectHz = 0;
  clearState();
  finishPrepare(static_cast<int>(inputLeft.size()));
}

ZentTuneHarmony::Sizes ZentTuneHarmony::sizes() const {
  return {frame.size(), nsdf.size(), analysisRing.size(), sourceRing.size(), dryLeft.size(),
          voices[0].ring.size(), inputLeft.size()};
}

// Returns the signal path to its starting point without allocating. It runs from prepare, on a
// change of voice type and from guardOutput, and leaves settings, gains and ramps as they are.
void ZentTuneHarmony::clearState() {
  sampleIndex = -1;
  nextSampleIndex = 0;
  decimationPhase = 0;
  analysisIndex = frameCount = markCount = 0;
  markTracking = false;
  lastMark = 0;
  currentNote = candidateNote = -1;
  candidateCount = 0;
  unvoicedCount = 2;
  detectedHz = silentSamples = 0;
  decimationLowpass.clearStates();
  sourceHighpass.clearStates();
  analysisHighpass.clearStates();
  for (auto* ring : {&analysisRing, &sourceRing, &dryLeft, &dryRight}) std::fill(ring->begin(), ring->end(), 0.0);
  // A time far in the past, paired with note -1, marks an unused entry.
  frameTime.fill(-1e300);
  frameNote.fill(-1);
  frameScale.fill(0);
  frameChord.fill(0);
  markPos.fill(-1e300);
  markPeriod.fill(0);
  for (size_t w = 0; w < voices.size(); ++w) {
    Voice& v = voices[w];
    std::fill(v.ring.begin(), v.ring.end(), 0.0);
    // This clears the coefficients as well as the states; renderGrains designs the filter again
    // with its first grain.
    v.highpass = SectionCascade<4>{};
    v.running = v.nextGrain = v.envelope = v.glide = v.glideTarget = 0;
    v.lastLeadNote = -1;
    v.drift = v.driftTarget = v.nextDrift = v.scoop = v.timing = v.timingTarget = v.levelJitter = 0;
    // Reseeding makes the humanisation repeat exactly after a reset.
    v.random = harmonySeeds[w];
  }
}

void ZentTuneHarmony::readParameters() {
  const double type = std::clamp(roundHalfUp(table.read(kType)), 0.0, 5.0);
  // The type sets the window, delay and lookahead, so buffered audio and marks no longer fit and
  // the state is cleared. Other parameters change without a reset.
  if (type != cachedType) {
    cachedType = type;
    lowest = std::max(80.0, voiceTypes[static_cast<size_t>(type)].low);
    minDetectHz = 0.95 * lowest;
    sourceHighpass.design(SectionShape::HighPass, 0.8 * lowest, rate, kHarmonyButterworth8);
    // About 2.1 of the longest periods, rounded up to an even length: 110 Hz at 12000 gives 230.
    windowLength = static_cast<int>(2 * std::ceil(2.1 * analysisRate / lowest * 0.5));
    maxLag = static_cast<int>(std::ceil(analysisRate / lowest));
    minLag = 2;
    delay = roundHalfUp(2.3 * rate / lowest);
    // The factor 1.42 lies just above 2^(6/12) = 1.414, the widest half grain in periods, reached
    // at a formant of -6 semitones. A smaller one would let a grain start in slots already played.
    lookAhead = std::ceil(1.42 * rate / lowest) + 4;
    tailLength = decimation * 128.0 + decimation * static_cast<double>(windowLength) + 4 * lookAhead +
                 std::ceil(0.014 * rate) + delay + 256 + 1024;
    clearState();
  }
  tight = table.on(kTight);
  referenceHz = table.read(kRef) * maths::powEs(2.0, table.read(kDetune) / 1200);
  scaleBits = static_cast<uint32_t>(scaleMask(table.read(kKey), table.read(kScale)));
  const double chord = roundHalfUp(table.read(kChord));
  // A chord is a mask of 12 pitch classes, so 1 to 4095 is valid. 0 makes pickHarmonyNote use the
  // scale alone.
  chordBits = table.on(kFollow) && chord > 0 && chord < 4096 ? static_cast<uint32_t>(chord) : 0u;
  humanise = table.read(kHuman);

  auto row = [](int w, int field) { return kFirstVoice + w * kVoiceRows + field; };
  anySolo = 0;
  for (int w = 0; w < 4; ++w) {
    // A solo on a voice that is switched off does not count, or it would silence everything.
    if (table.on(row(w, kOn)) && table.on(row(w, kSolo))) anySolo = 1;
  }
  const double voicesLevel = decibels(table.read(kVoicesLevel));
  for (int w = 0; w < 4; ++w) {
    Voice& v = voices[static_cast<size_t>(w)];
    const bool on = table.on(row(w, kOn));
    v.on = on ? 1 : 0;
    const double gate = !on ? 0.0 : (table.on(row(w, kSolo)) || anySolo == 0 ? 1.0 : 0.0);
    const double interval = roundHalfUp(table.read(row(w, kInterval)));
    v.interval = interval >= 0 && interval <= 14 ? interval : 7;
    v.formant = maths::powEs(2.0, table.read(row(w, kFormant)) / 12);
    // A unison voice gets at least 0.6, since with little variation it would nearly copy the lead.
    v.human = v.interval == 7 && humanise < 0.6 ? 0.6 : humanise;
    // Constant-power pan: -1 is hard left, 0 gives both sides 0.707 and 1 is hard right.
    const double theta = (table.read(row(w, kPan)) + 1) * 3.141592653589793 * 0.25;
    const double g = gate * decibels(table.read(row(w, kLevel))) * voicesLevel;
    const double left = g * maths::cos(theta);
    const double right = g * maths::sin(theta);
    // The first refresh sets gains directly, so playback does not open with a fade from zero.
    if (firstRefresh) {
      v.leftGain = v.leftTarget = left;
      v.rightGain = v.rightTarget = right;
      v.panRamp = 0;
    } else if (left != v.leftTarget || right != v.rightTarget) {
      v.leftTarget = left;
      v.rightTarget = right;
      v.panRamp = kRamp;
      // Steps start from the present gain, not the old target, so a change in the middle of a ramp
      // does not jump.
      v.leftStep = (left - v.leftGain) / kRamp;
      v.rightStep = (right - v.rightGain) / kRamp;
    }
  }
  // Soloing a voice mutes the lead too.
  const double leadLevel = anySolo == 1 ? 0.0 : decibels(table.read(kLeadLevel));
  if (firstRefresh) {
    leadMix.gain = leadMix.target = leadLevel;
    leadMix.ramp = 0;
  } else if (leadLevel != leadMix.target) {
    leadMix.target = leadLevel;
    leadMix.ramp = kRamp;
    leadMix.step = (leadLevel - leadMix.gain) / kRamp;
  }
  firstRefresh = false;
}

// Works from the parameter table rather than from delay, so it follows a changed type or switch
// before the next refresh. Without "hTight" the lead is not delayed and the latency is 0.
int ZentTuneHarmony::latency() const {
  if (!table.on(kTight)) return 0;
  return harmonyDelay(std::clamp(roundHalfUp(table.read(kType)), 0.0, 5.0), rate).samples;
}

}  // namespace zent::tune

namespace zent::dsp {

void makeTuneHarmony(std::unique_ptr<Processor>& made) { made = std::make_unique<tune::ZentTuneHarmony>(); }

}  // namespace zent::dsp
