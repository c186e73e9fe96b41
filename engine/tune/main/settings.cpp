#include "engine/tune/main/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/latency.h"
#include "engine/tune/kernel/scales.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/main/geometry.h"

namespace zent::tune::main {

namespace {

using dsp::ParameterKind;
using dsp::ParameterSpec;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Stored as given; a non-finite value reads as `fallback`. Every clamp and
// rounding is the decoding's.
constexpr ParameterSpec row(std::string_view name, double initial, double fallback) {
  return {name, initial, fallback, ParameterKind::Continuous, -kInf, kInf};
}
constexpr ParameterSpec row(std::string_view name, double initial) { return row(name, initial, initial); }

constexpr ParameterSpec kRows[param::kCount] = {
    row("key", 0), row("scale", 0),
    row("note0", 0), row("note1", 0), row("note2", 0), row("note3", 0), row("note4", 0), row("note5", 0),
    row("note6", 0), row("note7", 0), row("note8", 0), row("note9", 0), row("note10", 0), row("note11", 0),
    row("retune", 20), row("humanize", 0), row("flex", 0), row("vibrato", 1), row("fcorr", 1), row("formant", 0),
    row("throat", 0), row("transpose", 0), row("fine", 0), row("ref", 440), row("detune", 0), row("type", 1),
    row("tracking", 0.5), row("mode", 1), row("mix", 1), row("transition", 0), row("expression", 0),
    row("overshoot", 0), row("life", 0), row("cvRate", 5.5), row("cvDepth", 0), row("cvDelay", 250),
    row("cvSwell", 300), row("cvVary", 0.2), row("cvAmp", 0), row("cvFormant", 0), row("cvShape", 0),
    row("vibWidth", 0),
    row("oct1", 0), row("oct2", 0), row("oct3", 0), row("oct4", 0), row("oct5", 0), row("oct6", 0), row("oct7", 0),
    row("breath", 1), row("consonants", 0), row("conform", 0), row("engine", 1), row("live32", 0),
    row("studio", 0), row("studioLook", 0.09), row("leave", 0), row("edited", 0), row("midi", 0),
    row("midiNote", -1),
    row("cents0", 0), row("cents1", 0), row("cents2", 0), row("cents3", 0), row("cents4", 0), row("cents5", 0),
    row("cents6", 0), row("cents7", 0), row("cents8", 0), row("cents9", 0), row("cents10", 0), row("cents11", 0),
    row("hardStep", 0), row("vibMode", 1), row("pro", 0), row("songFollow", 0), row("chord", -1),
    row("chordNext", -1), row("runExempt", 1), row("polish", 0.5), row("singer", 0), row("voice", -1),
    row("decode", 0), row("tempo", 120), row("tone", 0), row("lowCut", 0), row("flavour", 0),
};

// The stored value, or its row's fallback when it is not finite.
double value(const double* values, int index) {
  const double x = values[index];
  return std::isfinite(x) ? x : kRows[index].fallback;
}
// A switch: on from 0.5, a non-finite value as its fallback says.
double flag(const double* values, int index) { return value(values, index) >= 0.5 ? 1 : 0; }
double bounded(const double* values, int index, double low, double high) {
  return std::clamp(value(values, index), low, high);
}
double b(bool x) { return x ? 1 : 0; }

// The first revision ("engine") at which each rule of the decoding applies;
// those marked effective compare with the effective revision. A revision
// switch of TuneSettings carries its first revision in its name
// (engine11Plus, free25Plus, crossed21, ...) and compares with that number.
constexpr double kFirstRevision = 1;
constexpr double kLatestRevision = 31;     // played as an earlier one, by "hardStep" and "flavour"
constexpr double kLive32SwitchFrom = 3;    // "live32" picks the fast live latency
constexpr double kStudioFrom = 4;          // "studio" and "studioLook"
constexpr double kNoteEditsFrom = 4;       // "cents0".."cents11", "midi", "leave" and the edit ring
constexpr double kFormantPathsFrom = 4;    // the marks lag by the filters' edge; band split, output shaping
constexpr double kExpressionShapingFrom = 4;  // up to kExpressionShapingTo the retune time can raise
constexpr double kExpressionShapingTo = 7;    // the expression
constexpr double kHardStyleFrom = 5;       // "hardStep" picks the hard style
constexpr double kRetuneRampFrom = 5;      // the grain corrections scale with a retune up to 5 ms
constexpr double kRingFirFrom = 5;         // formant correction through the ring FIR
constexpr double kFastByModeFrom = 6;      // mode 2 is the fast live latency; "live32" is not read
constexpr double kSoftStyleFrom = 9;       // "hardStep" 1 is the soft style; "vibMode" is read
constexpr double kProFrom = 12;            // "pro" and "voice"
constexpr double kSmoothRetuneFrom = 21;   // effective
constexpr double kInstantRetuneFrom = 22;
constexpr double kToneSwitchFrom = 23;     // "tone"
constexpr double kLowCutFrom = 25;         // "lowCut", with "pro"
constexpr double kOctavesFrom = 26;        // "oct1".."oct7"; with no target every note is left as sung
constexpr double kThirdStyleFrom = 26;
constexpr double kVibratoShapeFrom = 26;   // "vibWidth" and "cvShape"
constexpr double kOffNoteWeightFrom = 28;  // effective
constexpr double kFourthStyleFrom = 30;

// The latest revision played with the third or fourth hard-step style, and
// the revision "flavour" 0, 1 or 2 makes it play as otherwise.
constexpr double kLatestStyledAs = 30;
constexpr double kFlavourRevisions[3] = {20, 27, 30};

// "hardStep" picks a style at each whole number from half below it: 1 the
// soft style, 2 the hard one, 3 and 4 the later styles.
constexpr double kSoftStepAt = 0.5;
constexpr double kHardStepAt = 1.5;
constexpr double kThirdStepAt = 2.5;
constexpr double kFourthStepAt = 3.5;

// Bounds the decoding applies.
constexpr double kOctaveDigitsMax = 16777215;  // twelve base-4 digits
constexpr double kVoiceEditLimit = 201;        // "voice" takes 0..200
constexpr double kChordEditLimit = 432;        // "chord" and "chordNext" take 0..431
constexpr double kMaxLookAheadFrames = 254;
constexpr double kSingerReach = 50;            // "singer" beyond +-50 cents is ignored
constexpr double kAddedVibratoProLevel = 4;    // the added vibrato plays in every style
constexpr double kInstantRetuneBelow = 0.003;  // seconds: a shorter free retune is instant
constexpr double kSlowestTempo = 20, kFastestTempo = 400;  // BPM; below the slowest a sixteenth is 0.75 s

double engineOf(const double* values) {
  const double e = roundHalfUp(value(values, param::kEngine));
  return e >= kFirstRevision && e <= kLatestRevision ? e : kFirstRevision;
}
double modeOf(const double* values) { return roundHalfUp(bounded(values, param::kMode, 0, 2)); }
double typeOf(const double* values) { return roundHalfUp(bounded(values, param::kType, 0, 5)); }
double fastOf(const double* values, double engine, double mode) {
  if (engine >= kFastByModeFrom) return b(mode == 2);
  return engine >= kLive32SwitchFrom ? flag(values, param::kLive32) : 0;
}
double studioOf(const double* values, double engine) {
  return engine >= kStudioFrom ? flag(values, param::kStudio) : 0;
}

// A ratio within 10^-5 of 1 is exactly 1.
double snapToOne(double ratio) { return ratio > 0.99999 && ratio < 1.00001 ? 1 : ratio; }

std::array<BiquadCoeffs, 2> sections(double frequency, double rate, bool high) {
  const auto design = high ? tuneHighpass : tuneLowpass;
  return {design(frequency, rate, kButterworth4[0]), design(frequency, rate, kButterworth4[1])};
}

void updateTargetNotes(DecodedNotes& n, double offNoteWeight) {
  for (size_t c = 0; c < 12; ++c) {
    const int32_t state = n.noteStates[c];
    if (offNoteWeight > 0) {
      n.effectiveNotes[c] = state == 0 ? 1 : state;
      n.noteWeights[c] = state == 0 ? offNoteWeight : 0;
    } else {
      n.effectiveNotes[c] = state;
      n.noteWeights[c] = 0;
    }
  }
}

// "oct1".."oct7": twelve base-4 digits per octave, least significant first;
// returns whether a digit forces a note on.
bool decodeOctaves(const double* values, double engine, DecodedNotes& n) {
  constexpr int32_t kDigitState[4] = {-1, 1, 0, 2};
  bool forcedOn = false;
  for (int octave = 1; octave <= 7; ++octave) {
    double v = engine >= kOctavesFrom ? roundHalfUp(value(values, param::kOct1 + octave - 1)) : 0;
    if (!(v >= 0 && v <= kOctaveDigitsMax)) v = 0;
    auto digits = static_cast<uint32_t>(v);
    for (size_t c = 0; c < 12; ++c, digits >>= 2) {
      const uint32_t digit = digits & 3;
      forcedOn = forcedOn || digit == 1;
      n.midiNoteStates[static_cast<size_t>(12 * (octave + 1)) + c] = kDigitState[digit];
    }
  }
  return forcedOn;
}

// A whole-number edit value, -1 unless 0 <= value < limit.
double editValue(const double* values, int index, double limit) {
  const double v = roundHalfUp(value(values, index));
  return v >= 0 && v < limit ? v : -1;
}

}  // namespace

std::span<const dsp::ParameterSpec> tuneParameterRows() { return kRows; }

void DecodedNotes::clear() {
  noteValues.fill(0);
  noteStates.fill(0);
  effectiveNotes.fill(0);
  noteWeights.fill(0);
  centsOffset.fill(0);
  midiOn = leaveOn = 0;
  for (auto* ring : {&editTime, &editMidiNote, &editEdited, &editChord, &editChordNext, &editVoice}) ring->fill(0);
  editCount = 0;
  lastEdited = 0;
  lastMidiNote = lastChord = lastChordNext = lastVoice = -1;
}

double effectiveEngineOf(double engine, double hardStep, double flavour) {
  if (engine < kLatestRevision) return engine;
  if ((std::isfinite(hardStep) ? hardStep : 0) >= kThirdStepAt) return kLatestStyledAs;
  const double f = roundHalfUp(std::clamp(std::isfinite(flavour) ? flavour : 0, 0.0, 2.0));
  return kFlavourRevisions[static_cast<size_t>(f)];
}

int tuneLatencyOf(const double* values, const TuneGeometry& g) {
  const double engine = engineOf(values);
  const double mode = modeOf(values);
  const double look = bounded(values, param::kStudioLook, 0, g.maxStudioLook);
  return static_cast<int>(tuneLatency(mode, typeOf(values), g.rate, engine, fastOf(values, engine, mode),
                                      studioOf(values, engine), look));
}

double lowCutFrequency(double lowCut, double type) {
  constexpr double kFixed[5] = {60, 80, 100, 120, 150};
  const double c = roundHalfUp(std::isfinite(lowCut) ? lowCut : 0);
  if (!(c >= 1 && c < 7)) return 0;
  if (c == 1) return 0.7 * voiceTypes[static_cast<size_t>(std::clamp(type, 0.0, 5.0))].low;
  return kFixed[static_cast<size_t>(c) - 2];
}

std::array<BiquadCoeffs, 2> butterworthLowpass4(double frequency, double rate) {
  return sections(frequency, rate, false);
}
std::array<BiquadCoeffs, 2> butterworthHighpass4(double frequency, double rate) {
  return sections(frequency, rate, true);
}

namespace {

// The parts of the decoding, in the order decodeParameters runs them; the
// parameter rows go without `param::` in here.
namespace decoding {
using namespace param;

// The hard-step style in force (TuneSettings' step2 .. step4; step1 is the
// soft style, which the fourth style keeps on too).
struct HardStepStyle {
  bool step1 = false, step2 = false, step3 = false, step4 = false;
  // Neither the soft nor the hard style: the retune follows the parameters.
  bool free() const { return !step1 && !step2; }
};

// The style "hardStep" picks under revision e; a style its revision does
// not have yet falls back to the hard one.
HardStepStyle hardStepStyle(double hardStep, double e) {
  HardStepStyle style;
  style.step4 = hardStep >= kFourthStepAt && e >= kFourthStyleFrom;
  style.step3 = hardStep >= kThirdStepAt && e >= kThirdStyleFrom && !style.step4;
  style.step2 = e >= kHardStyleFrom && hardStep >= kSoftStepAt && !style.step3 && !style.step4 &&
                (e < kSoftStyleFrom || hardStep >= kHardStepAt);
  style.step1 = e >= kSoftStyleFrom && ((hardStep >= kSoftStepAt && hardStep < kHardStepAt) || style.step4);
  return style;
}

// What every part of the decoding reads: the stored values, the geometry,
// and the revision, latency choice and style the values make.
struct Reading {
  const double* values;
  const TuneGeometry& g;
  double rate = 0;
  double e = 0;       // revision 1..31
  double eff = 0;     // e with the latest revision resolved
  double mode = 0;    // latency mode 0..2
  double type = 0;    // voice type 0..5
  double live32 = 0;  // the fast live latency
  double studio = 0;  // studio look-ahead on
  double look = 0;    // its seconds
  HardStepStyle style;
};

Reading readChoices(const double* values, const TuneGeometry& g) {
  const double e = engineOf(values);
  const double mode = modeOf(values);
  return {.values = values,
          .g = g,
          .rate = g.rate,
          .e = e,
          .eff = effectiveEngineOf(e, values[kHardStep], values[kFlavour]),
          .mode = mode,
          .type = typeOf(values),
          .live32 = fastOf(values, e, mode),
          .studio = studioOf(values, e),
          .look = bounded(values, kStudioLook, 0, g.maxStudioLook),
          .style = hardStepStyle(value(values, kHardStep), e)};
}

// A new voice type or mode, or a new latency in the mode that has the
// choice (the fast live latency in mode 2, the studio look-ahead in mode 1).
bool restartsAnalysis(const Reading& r, const TuneSettings& s) {
  const bool latencyChanged =
      (r.live32 != s.live32Active && r.mode == 2) ||
      (r.mode == 1 && (r.studio != s.studioActive || (r.studio == 1 && r.look != s.studioLook)));
  return r.type != s.currentType || r.mode != s.currentMode || latencyChanged;
}

// The revision takes effect. A change the restart does not cover is one the
// short-term state must follow, crossing 21 or not.
void takeRevision(const Reading& r, bool first, bool restart, TuneSettings& s, DecodeEvents& events) {
  const bool changed = !first && (r.e != s.engine || r.eff != s.effectiveEngine);
  events.engineChanged = changed && !restart;
  events.crossed21 = events.engineChanged && ((s.effectiveEngine < 21) != (r.eff < 21));
  s.engine = r.e;
  s.effectiveEngine = r.eff;
}

// The latency choice in force and the look-ahead in analysis frames.
void takeLatencyChoice(const Reading& r, TuneSettings& s) {
  s.lookAheadFrames = std::min(roundHalfUp(r.look * r.rate / r.g.frameHop), kMaxLookAheadFrames);
  s.live32Active = r.live32;
  s.studioActive = r.studio;
  s.studioLook = r.look;
}

// "pro" (a level, on from 0.5 like a switch) and what it enables.
void decodePro(const Reading& r, TuneSettings& s) {
  const double pro = value(r.values, kPro);
  s.proLevel = r.e >= kProFrom && pro >= 0.5 ? roundHalfUp(pro) : 0;
  const bool proActive = s.proLevel >= 1;
  s.songFollowAmount = proActive ? bounded(r.values, kSongFollow, 0, 1) * 0.5 : 0;
  s.runExemptOn = proActive ? flag(r.values, kRunExempt) : 0;
  const double p = bounded(r.values, kPolish, 0, 1);
  s.polishScale = proActive ? (p <= 0.5 ? 2 - 2 * p : 1.5 - p) : 1;
  s.polishTimes = {0.05 * s.polishScale, 0.1 * s.polishScale, 0.018 * s.polishScale, 0.012 * s.polishScale};
  const double singer = value(r.values, kSinger);
  s.singerShift = proActive && std::fabs(singer) <= kSingerReach ? singer * 0.01 : 0;
  s.decodeOn = r.studio == 1 && proActive && r.mode == 1 ? flag(r.values, kDecode) : 0;
}

// The latency and analysis geometry of the voice type and mode.
void designAnalysis(const Reading& r, TuneSettings& s) {
  s.currentType = r.type;
  s.currentMode = r.mode;
  s.latencySamples = tuneLatency(r.mode, r.type, r.rate, r.e, r.live32, r.studio, r.look);
  s.analysisDelay = r.g.analysisDelay + (r.mode == 1 && r.studio == 1 ? roundHalfUp(r.look * r.rate) : 0);
  const VoiceType& voice = voiceTypes[static_cast<size_t>(r.type)];
  s.maxLag = std::ceil(r.g.analysisRate / voice.low) + 2;
  s.minLag = std::max(std::floor(r.g.analysisRate / voice.high) - 1, 2.0);
  s.longestPeriod = r.rate / voice.low;
  s.analysisWindow = s.maxLag * (r.mode == 1 ? 3 : 2);
  const double span = s.analysisWindow + s.maxLag;
  s.fftSize = span <= 1 ? 1 : std::max(powerOfTwoAtLeast(span), 2.0);
  double index = 0;
  for (double size = 256; size < s.fftSize; size *= 2) index += 1;
  s.activeFftIndex = index;
}

// The pitch classes of "key", "scale" and "note0".."note11", the octave
// overrides, and every note left as sung when nothing makes one a target.
void decodeNoteTables(const Reading& r, DecodedNotes& n) {
  for (size_t j = 0; j < 12; ++j) n.noteValues[j] = value(r.values, kNote0 + static_cast<int>(j));
  noteStates(n.noteValues.data(), n.noteStates.data(), r.values[kKey], r.values[kScale]);
  const bool octaveForcesOn = decodeOctaves(r.values, r.e, n);
  const bool anyTarget = std::find(n.noteStates.begin(), n.noteStates.end(), 1) != n.noteStates.end();
  if (r.e >= kOctavesFrom && !anyTarget && !octaveForcesOn && flag(r.values, kMidi) == 0) {
    n.noteStates.fill(2);
    n.midiNoteStates.fill(-1);
  }
}

// The pitch-class offsets and the "midi" and "leave" switches.
void decodeNoteOffsets(const Reading& r, DecodedNotes& n) {
  const bool edits = r.e >= kNoteEditsFrom;
  for (size_t j = 0; j < 12; ++j) {
    n.centsOffset[j] = edits ? bounded(r.values, kCents0 + static_cast<int>(j), -50, 50) * 0.01 : 0;
  }
  n.midiOn = edits ? flag(r.values, kMidi) : 0;
  n.leaveOn = edits ? flag(r.values, kLeave) : 0;
}

// A new "midiNote", "edited", "voice", "chord" or "chordNext" takes the
// next slot of the edit ring, stamped with the input time.
void recordEdits(const Reading& r, bool proActive, double inputClock, DecodedNotes& n) {
  if (r.e < kNoteEditsFrom) return;
  const double midi = roundHalfUp(bounded(r.values, kMidiNote, -1, 127));
  const double edited = flag(r.values, kEdited);
  const double voice = r.e >= kProFrom ? editValue(r.values, kVoice, kVoiceEditLimit) : -1;
  const double chord = proActive ? editValue(r.values, kChord, kChordEditLimit) : -1;
  const double next = proActive ? editValue(r.values, kChordNext, kChordEditLimit) : -1;
  if (midi == n.lastMidiNote && edited == n.lastEdited && chord == n.lastChord && next == n.lastChordNext &&
      voice == n.lastVoice) {
    return;
  }
  n.lastMidiNote = midi;
  n.lastEdited = edited;
  n.lastChord = chord;
  n.lastChordNext = next;
  n.lastVoice = voice;
  const auto slot = static_cast<size_t>(std::fmod(n.editCount, 256.0));
  n.editTime[slot] = inputClock;
  n.editMidiNote[slot] = midi;
  n.editEdited[slot] = edited;
  n.editChord[slot] = chord;
  n.editChordNext[slot] = next;
  n.editVoice[slot] = voice;
  n.editCount += 1;
}

// The hard-step style, the switches that follow it and the note choice it
// makes from revision 30.
void decodeStyle(const Reading& r, TuneSettings& s) {
  const HardStepStyle& style = r.style;
  s.step2 = b(style.step2);
  s.step3 = b(style.step3);
  s.step4 = b(style.step4);
  s.vibModeOn = r.e >= kSoftStyleFrom ? flag(r.values, kVibMode) : 1;
  s.vibWidthOn = r.e >= kVibratoShapeFrom && style.free() ? flag(r.values, kVibWidth) : 0;
  s.noteMode30 = r.eff >= 30 ? (style.step2 ? 0 : (style.step1 || style.step3 ? 1 : 2)) : 0;
}

// The low cut: on with "pro" when "lowCut" picks a frequency; a new
// frequency designs its filter. True when it turns on.
bool decodeLowCut(const Reading& r, TuneSettings& s, DecodedFilters& filters) {
  const double cut = lowCutFrequency(value(r.values, kLowCut), r.type);
  if (!(r.e >= kLowCutFrom && s.proLevel >= 1 && cut > 0)) {
    s.lowCutHz = 0;
    s.lowCutOn = 0;
    return false;
  }
  if (cut != s.lowCutHz) filters.lowCut = butterworthHighpass4(cut, r.rate);
  const bool started = s.lowCutOn == 0;
  s.lowCutHz = cut;
  s.lowCutOn = 1;
  return started;
}

// The weight that lets a styled retune land on an off note, and the target
// notes with it.
void decodeOffNotes(const Reading& r, TuneSettings& s, DecodedNotes& n) {
  s.offNoteWeight = 0;
  if (!r.style.free() && r.eff >= kOffNoteWeightFrom) {
    const double flex = std::max(value(r.values, kFlex), 0.0);
    const double v = std::min(1.0, std::min(1.0, flex) / 0.4) * 0.25;
    s.offNoteWeight = v > 0 ? 1 - 2 * v : 0;
  }
  s.offNote29Plus = b(s.offNoteWeight > 0 && r.eff >= 29);
  updateTargetNotes(n, s.offNoteWeight);
}

// The retune time, its smooth and instant forms, and the ramp a short
// retune gives the grain corrections.
void decodeRetune(const Reading& r, TuneSettings& s) {
  const HardStepStyle& style = r.style;
  const bool free = style.free();
  const double retune = bounded(r.values, kRetune, 0, 1000) * 0.001;
  s.smoothRetune = r.eff >= kSmoothRetuneFrom && free && retune >= kInstantRetuneBelow ? (r.mode == 1 ? 1 : 2) : 0;
  s.instantRetune =
      r.e >= kInstantRetuneFrom && free && retune < kInstantRetuneBelow ? b(!(r.studio == 1 && r.mode == 1)) : 0;
  s.retuneSeconds = free ? (style.step3 ? retune * 0.15 : retune) : (style.step2 ? 0 : 0.003);
  s.retuneRamp = r.e >= kRetuneRampFrom ? std::min(s.retuneSeconds / 0.005, 1.0) : 0;
  s.retuneRampBelow8 = r.e < 8 ? s.retuneRamp : 0;
}

// How notes are found: the lengths the tempo sets, the pitch spread a note
// may have, the marks per window and the clarity a pitch needs.
void decodeNoteDetection(const Reading& r, TuneSettings& s) {
  const bool free = r.style.free();
  const double tempo = value(r.values, kTempo);
  s.sixteenthSeconds = tempo < kSlowestTempo ? 0.75 : 15 / std::min(tempo, kFastestTempo);
  s.noteMinSamples = std::clamp(0.35 * s.sixteenthSeconds, 0.03, 0.07) * r.rate;
  s.noteHoldSeconds = std::clamp(0.5 * s.sixteenthSeconds, 0.04, 0.09);
  s.spreadLimit = free ? (r.mode == 2 ? 0.1 : 0.15) : 0.1;
  s.spreadSamples = (free ? (r.mode == 2 ? 0.004 : 0.008) : 0.005) * r.rate;
  s.spreadWeight = free && r.mode == 2 ? 0.5 : 0.4;
  s.liveOffset15 = r.e >= 15 && r.mode == 2 ? 0.1 : -1;
  s.windowMarksMax = r.mode == 2 ? 1 : 4;
  const double tracking = value(r.values, kTracking);
  s.clarityThreshold = tracking < 0 ? 0.85 : 0.85 - 0.35 * std::min(tracking, 1.0);
}

// How much of the sung line the correction keeps or adds: humanize, flex,
// vibrato, transition, expression, overshoot, life, and the mix.
void decodeCorrection(const Reading& r, TuneSettings& s) {
  const HardStepStyle& style = r.style;
  const bool free = style.free();
  s.humanizeAmount = free ? bounded(r.values, kHumanize, 0, 1) : 0;
  s.flexAmount = free ? bounded(r.values, kFlex, 0, 1) : 0;
  s.vibratoAmount =
      style.step2 ? 0 : (s.vibModeOn == 1 ? bounded(r.values, kVibrato, 0, 2) : (style.step1 ? 0.3 : 1));
  if (free) {
    s.transitionSamples = bounded(r.values, kTransition, 0, 300) * 0.001 * r.rate;
    s.expressionAmount = bounded(r.values, kExpression, 0, 1);
  } else if (style.step2) {
    s.transitionSamples = s.expressionAmount = 0;
  } else {
    s.transitionSamples = 0.012 * r.rate;
    s.expressionAmount = 0.2;
  }
  // A retune from 20 to 50 ms raises the expression to 1, fading in below
  // and out up to 100 ms.
  const double rs = s.retuneSeconds;
  const double c = rs < 0.02 ? rs / 0.02 : (rs <= 0.05 ? 1 : (rs < 0.1 ? (0.1 - rs) / 0.05 : 0));
  s.expressionShaped = r.e >= kExpressionShapingFrom && r.e <= kExpressionShapingTo && c > s.expressionAmount
                           ? c
                           : s.expressionAmount;
  s.overshootAmount = free ? bounded(r.values, kOvershoot, 0, 1) : (style.step2 ? 0 : 0.1);
  s.lifeAmount = free ? bounded(r.values, kLife, 0, 1) * 0.29 : 0;
  s.mixTarget = bounded(r.values, kMix, 0, 1);
}

// The pitch and formant shifts, the reference pitch, the pitch scale's
// origin and the headroom the shifter needs.
void decodeShifts(const Reading& r, TuneSettings& s) {
  s.formantCorrectOn = flag(r.values, kFcorr);
  s.formantRatio = snapToOne(maths::powEs(2, bounded(r.values, kFormant, -12, 12) / 12) /
                             (1 + bounded(r.values, kThroat, -0.5, 0.5)));
  s.transposeSemitones = bounded(r.values, kTranspose, -24, 24);
  s.pitchShift = s.transposeSemitones + bounded(r.values, kFine, -100, 100) / 100;
  s.conformOn = flag(r.values, kConform);
  s.shiftActive = b(s.pitchShift != 0 || s.formantRatio != 1);
  s.referenceHz =
      maths::powEs(2, bounded(r.values, kDetune, -100, 100) / 1200) * bounded(r.values, kRef, 400, 480);
  s.pitchOrigin = 69 + 17.312340490667562 * maths::log(r.rate / s.referenceHz);
  const double y0 = maths::powEs(2, (s.pitchShift - 0.6) / -12);
  const double a = y0 > 1 && s.formantCorrectOn == 0 ? y0 : 1;
  const double d = s.formantRatio < 1 ? 1 / (0.97 * s.formantRatio) : 1 / 0.97;
  s.shiftHeadroom = std::clamp(a * std::max(y0, d), 1.0, 2.5);
}

// The added vibrato.
void decodeAddedVibrato(const Reading& r, TuneSettings& s) {
  s.cvRateHz = bounded(r.values, kCvRate, 3, 9);
  const bool silenced = (r.style.step2 || s.vibModeOn == 0) && s.proLevel < kAddedVibratoProLevel;
  s.cvDepthAmount = silenced ? 0 : bounded(r.values, kCvDepth, 0, 100) * 0.01;
  s.cvDelaySeconds = bounded(r.values, kCvDelay, 0, 1000) * 0.001;
  s.cvSwellRate = 1 / std::max(0.001, bounded(r.values, kCvSwell, 0, 1000) * 0.001);
  s.cvVaryAmount = bounded(r.values, kCvVary, 0, 1);
  s.cvAmpAmount = bounded(r.values, kCvAmp, 0, 1);
  s.cvFormantAmount = bounded(r.values, kCvFormant, 0, 1);
  s.cvShape = r.e >= kVibratoShapeFrom ? std::clamp(roundHalfUp(value(r.values, kCvShape)), 0.0, 3.0) : 0;
}

// Breath, and the consonants' own ratio when they are kept apart.
void decodeBreathAndConsonants(const Reading& r, TuneSettings& s) {
  s.breathAmount = bounded(r.values, kBreath, 0, 1);
  s.consonantsOn = flag(r.values, kConsonants);
  s.consonantRatio = 1;
  if (s.consonantsOn == 1) {
    const double pitchRatio = s.formantCorrectOn == 1 ? 1 : maths::powEs(2, s.pitchShift / 12);
    s.consonantRatio = snapToOne(pitchRatio * s.formantRatio);
  }
}

// The revision switches the core and the planner read. Needs the retune,
// the shifts and the added vibrato decoded.
void decodeRevisionSwitches(const Reading& r, TuneSettings& s) {
  const double e = r.e, eff = r.eff;
  const bool free = r.style.free(), styled = !free;
  const bool shiftNeeded = s.shiftActive == 1;
  s.engine4Plus = b(e >= 4);
  s.untracked4Plus = b(e >= 4 && r.mode != 1);
  s.lowVoice4Plus = b(e >= 4 && (r.type == 2 || r.type == 5));
  s.lowVoiceUntracked = s.lowVoice4Plus * s.untracked4Plus;
  s.engine5Plus = b(e >= 5);
  s.hopAligned = b(e >= 6);
  s.engine7Plus = b(e >= 7);
  s.engine8Plus = b(e >= 8);
  s.engine9Plus = b(e >= 9);
  s.plainLive9Plus =
      b(e >= 9 && r.mode == 2 && s.pitchShift == 0 && s.cvFormantAmount == 0 && s.formantRatio == 1);
  s.onsetEnabled = b(e >= 10);
  s.engine11Plus = b(e >= 11);
  s.free11Plus = b(e >= 11 && free);
  s.engine12Plus = b(e >= 12 && free && !shiftNeeded);
  s.engine12Ramp = s.engine12Plus * s.retuneRamp;
  s.noHard13Plus = b(e >= 13 && !r.style.step2);
  s.free14Plus = b(e >= 14 && free);
  s.engine15Plus = b(e >= 15);
  s.free17Plus = b(e >= 17 && free);
  s.styled18Plus = b(e >= 18 && styled);
  s.styled19Plus = b(e >= 19 && styled);
  s.engine20Plus = b(e >= 20);
  s.effective21Plus = b(eff >= 21);
  s.engine24Plus = b(e >= 24);
  s.free25Plus = b(free && eff >= 25 && !shiftNeeded);
  s.free28Plus = b(eff >= 28 && free);
}

// The filter paths of the formant correction: the ring FIR (its half
// length, and the input time it starts at when it turns on or shortens
// from the tone-off length), the band split and the output shaping.
void decodeFilterPaths(const Reading& r, double inputClock, TuneSettings& s) {
  const TuneGeometry& g = r.g;
  s.liveFir = s.hopAligned * s.live32Active;
  s.toneOff = r.e >= kToneSwitchFrom ? 1 - flag(r.values, kTone) : 0;
  const double previousHalf = s.ringFirHalf;
  const double previousFirOn = s.ringFirOn;
  s.ringFirHalf = s.liveFir == 1 ? g.firHalfB : (s.toneOff == 1 ? g.firHalfC : g.firHalfA);
  s.ringFirOn = b(r.e >= kRingFirFrom && s.formantCorrectOn == 1 && (r.live32 == 0 || s.hopAligned == 1));
  if (s.ringFirOn == 1 &&
      (previousFirOn == 0 || (previousHalf == g.firHalfC && previousHalf > s.ringFirHalf))) {
    s.ringFirStart = inputClock - g.edgeMin - s.ringFirHalf;
  }
  const bool formantPaths = r.e >= kFormantPathsFrom;
  s.markLag = formantPaths ? g.edgeMin : 0;
  if (formantPaths && s.formantCorrectOn == 1 && (s.formantRatio != 1 || s.cvFormantAmount > 0) &&
      s.ringFirOn == 0) {
    if (s.splitOn == 0) s.splitStart = inputClock - g.edgeMin;
    s.splitOn = 1;
  } else {
    s.splitOn = 0;
  }
  s.outputShapingOn = b(formantPaths && s.formantCorrectOn == 1 && s.toneOff == 1 && s.formantRatio == 1 &&
                        s.cvFormantAmount == 0);
}

// The band split's corner follows a downward formant shift.
void decodeBandSplit(const Reading& r, TuneSettings& s, DecodedFilters& filters) {
  const double m = std::min(s.formantRatio, 1.0);
  if (m != s.splitGain) {
    s.splitGain = m;
    filters.splitLow = butterworthLowpass4(6000 / m, r.rate);
  }
}

}  // namespace decoding
}  // namespace

DecodeEvents decodeParameters(const double* values, const TuneGeometry& g, bool first, double inputClock,
                              TuneSettings& s, DecodedNotes& n, DecodedFilters& filters) {
  using namespace decoding;
  DecodeEvents events;
  const Reading r = readChoices(values, g);
  events.restartAnalysis = restartsAnalysis(r, s);
  takeRevision(r, first, events.restartAnalysis, s, events);
  takeLatencyChoice(r, s);
  decodePro(r, s);
  if (events.restartAnalysis) designAnalysis(r, s);

  decodeNoteTables(r, n);
  decodeNoteOffsets(r, n);
  recordEdits(r, s.proLevel >= 1, inputClock, n);

  decodeStyle(r, s);
  events.lowCutStarted = decodeLowCut(r, s, filters);
  decodeOffNotes(r, s, n);
  decodeRetune(r, s);
  decodeNoteDetection(r, s);
  decodeCorrection(r, s);
  decodeShifts(r, s);
  decodeAddedVibrato(r, s);
  decodeBreathAndConsonants(r, s);
  decodeRevisionSwitches(r, s);
  decodeFilterPaths(r, inputClock, s);
  decodeBandSplit(r, s, filters);
  events.mixAtOnce = first;
  return events;
}

}  // namespace zent::tune::main
