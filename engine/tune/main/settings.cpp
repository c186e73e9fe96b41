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

double engineOf(const double* values) {
  const double e = roundHalfUp(value(values, param::kEngine));
  return e >= 1 && e <= 31 ? e : 1;
}
double modeOf(const double* values) { return roundHalfUp(bounded(values, param::kMode, 0, 2)); }
double typeOf(const double* values) { return roundHalfUp(bounded(values, param::kType, 0, 5)); }
double fastOf(const double* values, double engine, double mode) {
  if (engine >= 6) return b(mode == 2);
  return engine >= 3 ? flag(values, param::kLive32) : 0;
}
double studioOf(const double* values, double engine) { return engine >= 4 ? flag(values, param::kStudio) : 0; }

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
    double v = engine >= 26 ? roundHalfUp(value(values, param::kOct1 + octave - 1)) : 0;
    if (!(v >= 0 && v <= 16777215)) v = 0;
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
  if (engine < 31) return engine;
  if ((std::isfinite(hardStep) ? hardStep : 0) >= 2.5) return 30;
  const double f = roundHalfUp(std::clamp(std::isfinite(flavour) ? flavour : 0, 0.0, 2.0));
  return f == 0 ? 20 : (f == 1 ? 27 : 30);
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

DecodeEvents decodeParameters(const double* values, const TuneGeometry& g, bool first, double inputClock,
                              TuneSettings& s, DecodedNotes& n, DecodedFilters& filters) {
  using namespace param;
  DecodeEvents events;
  const double rate = g.rate;

  // D1: revision, mode, type, latency switches.
  const double e = engineOf(values);
  const double eff = effectiveEngineOf(e, values[kHardStep], values[kFlavour]);
  const double mode = modeOf(values);
  const double type = typeOf(values);
  const double live32 = fastOf(values, e, mode);
  const double studio = studioOf(values, e);
  const double look = bounded(values, kStudioLook, 0, g.maxStudioLook);

  // D2: the latency configuration.
  const bool latencyChanged = (live32 != s.live32Active && mode == 2) ||
                              (mode == 1 && (studio != s.studioActive || (studio == 1 && look != s.studioLook)));

  // D3: the revision.
  const bool engineChanged = !first && (e != s.engine || eff != s.effectiveEngine);
  events.crossed21 = engineChanged && ((s.effectiveEngine < 21) != (eff < 21));
  s.engine = e;
  s.effectiveEngine = eff;

  // D4: "pro" and its companions.
  const double pro = value(values, kPro);
  s.proLevel = e >= 12 && pro >= 0.5 ? roundHalfUp(pro) : 0;
  const bool proActive = s.proLevel >= 1;
  s.songFollowAmount = proActive ? bounded(values, kSongFollow, 0, 1) * 0.5 : 0;
  s.runExemptOn = proActive ? flag(values, kRunExempt) : 0;
  const double p = bounded(values, kPolish, 0, 1);
  s.polishScale = proActive ? (p <= 0.5 ? 2 - 2 * p : 1.5 - p) : 1;
  s.polishTimes = {0.05 * s.polishScale, 0.1 * s.polishScale, 0.018 * s.polishScale, 0.012 * s.polishScale};
  const double singer = value(values, kSinger);
  s.singerShift = proActive && std::fabs(singer) <= 50 ? singer * 0.01 : 0;
  s.decodeOn = studio == 1 && proActive && mode == 1 ? flag(values, kDecode) : 0;
  s.lookAheadFrames = std::min(roundHalfUp(look * rate / g.frameHop), 254.0);
  s.live32Active = live32;
  s.studioActive = studio;
  s.studioLook = look;

  // D5: a new type, mode or latency restarts the analysis.
  if (type != s.currentType || mode != s.currentMode || latencyChanged) {
    s.currentType = type;
    s.currentMode = mode;
    s.latencySamples = tuneLatency(mode, type, rate, e, live32, studio, look);
    s.analysisDelay = g.analysisDelay + (mode == 1 && studio == 1 ? roundHalfUp(look * rate) : 0);
    const VoiceType& voice = voiceTypes[static_cast<size_t>(type)];
    s.maxLag = std::ceil(g.analysisRate / voice.low) + 2;
    s.minLag = std::max(std::floor(g.analysisRate / voice.high) - 1, 2.0);
    s.longestPeriod = rate / voice.low;
    s.analysisWindow = s.maxLag * (mode == 1 ? 3 : 2);
    const double span = s.analysisWindow + s.maxLag;
    s.fftSize = span <= 1 ? 1 : std::max(powerOfTwoAtLeast(span), 2.0);
    double index = 0;
    for (double size = 256; size < s.fftSize; size *= 2) index += 1;
    s.activeFftIndex = index;
    events.restartAnalysis = true;
  } else {
    events.engineChanged = engineChanged;
  }
  if (!events.engineChanged) events.crossed21 = false;

  // D7-D8: note tables and octave overrides.
  for (size_t j = 0; j < 12; ++j) n.noteValues[j] = value(values, kNote0 + static_cast<int>(j));
  noteStates(n.noteValues.data(), n.noteStates.data(), values[kKey], values[kScale]);
  const bool octaveForcesOn = decodeOctaves(values, e, n);
  const bool anyTarget = std::find(n.noteStates.begin(), n.noteStates.end(), 1) != n.noteStates.end();
  if (e >= 26 && !anyTarget && !octaveForcesOn && flag(values, kMidi) == 0) {
    n.noteStates.fill(2);
    n.midiNoteStates.fill(-1);
  }

  // D9: target notes with the weight in force.
  updateTargetNotes(n, s.offNoteWeight);

  // D10-D11: offsets and the edit ring.
  for (size_t j = 0; j < 12; ++j) {
    n.centsOffset[j] = e >= 4 ? bounded(values, kCents0 + static_cast<int>(j), -50, 50) * 0.01 : 0;
  }
  n.midiOn = e >= 4 ? flag(values, kMidi) : 0;
  n.leaveOn = e >= 4 ? flag(values, kLeave) : 0;
  if (e >= 4) {
    const double midi = roundHalfUp(bounded(values, kMidiNote, -1, 127));
    const double edited = flag(values, kEdited);
    const double voice = e >= 12 ? editValue(values, kVoice, 201) : -1;
    const double chord = proActive ? editValue(values, kChord, 432) : -1;
    const double next = proActive ? editValue(values, kChordNext, 432) : -1;
    if (midi != n.lastMidiNote || edited != n.lastEdited || chord != n.lastChord || next != n.lastChordNext ||
        voice != n.lastVoice) {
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
  }

  // D12: revision switches and the hard-step styles.
  s.onsetEnabled = b(e >= 10);
  s.engine11Plus = b(e >= 11);
  const double hardStep = value(values, kHardStep);
  const bool step4 = hardStep >= 3.5 && e >= 30;
  const bool step3 = hardStep >= 2.5 && e >= 26 && !step4;
  const bool step2 = e >= 5 && hardStep >= 0.5 && !step3 && !step4 && (e < 9 || hardStep >= 1.5);
  const bool step1 = e >= 9 && ((hardStep >= 0.5 && hardStep < 1.5) || step4);
  const bool free = !step1 && !step2;
  const bool styled = !free;
  s.step3 = b(step3);
  s.engine9Plus = b(e >= 9);
  s.vibModeOn = e >= 9 ? flag(values, kVibMode) : 1;
  s.step2 = b(step2);
  s.free11Plus = b(e >= 11 && free);
  s.engine12Plus = b(e >= 12 && free);
  s.free25Plus = b(free && eff >= 25);
  s.vibWidthOn = e >= 26 && free ? flag(values, kVibWidth) : 0;

  // D13: the low cut.
  const double cut = lowCutFrequency(value(values, kLowCut), type);
  if (e >= 25 && s.proLevel >= 1 && cut > 0) {
    if (cut != s.lowCutHz) filters.lowCut = butterworthHighpass4(cut, rate);
    events.lowCutStarted = s.lowCutOn == 0;
    s.lowCutHz = cut;
    s.lowCutOn = 1;
  } else {
    s.lowCutHz = 0;
    s.lowCutOn = 0;
  }

  // D13a: later switches and the off-note weight.
  s.noHard13Plus = b(e >= 13 && !step2);
  s.free14Plus = b(e >= 14 && free);
  s.engine15Plus = b(e >= 15);
  s.free17Plus = b(e >= 17 && free);
  s.styled18Plus = b(e >= 18 && styled);
  s.styled19Plus = b(e >= 19 && styled);
  s.free28Plus = b(eff >= 28 && free);
  s.offNoteWeight = 0;
  if (styled && eff >= 28) {
    const double flex = std::max(value(values, kFlex), 0.0);
    const double v = std::min(1.0, std::min(1.0, flex) / 0.4) * 0.25;
    s.offNoteWeight = v > 0 ? 1 - 2 * v : 0;
  }
  s.offNote29Plus = b(s.offNoteWeight > 0 && eff >= 29);
  s.noteMode30 = eff >= 30 ? (step2 ? 0 : (step1 || step3 ? 1 : 2)) : 0;
  s.step4 = b(step4);
  updateTargetNotes(n, s.offNoteWeight);

  // D14: retune, timing, shifts, mix.
  s.engine20Plus = b(e >= 20);
  s.effective21Plus = b(eff >= 21);
  const double r = bounded(values, kRetune, 0, 1000) * 0.001;
  s.smoothRetune = eff >= 21 && free && r >= 0.003 ? (mode == 1 ? 1 : 2) : 0;
  s.instantRetune = e >= 22 && free && r < 0.003 ? b(!(studio == 1 && mode == 1)) : 0;
  const double tempo = value(values, kTempo);
  s.sixteenthSeconds = tempo < 20 ? 0.75 : 15 / std::min(tempo, 400.0);
  s.noteMinSamples = std::clamp(0.35 * s.sixteenthSeconds, 0.03, 0.07) * rate;
  s.noteHoldSeconds = std::clamp(0.5 * s.sixteenthSeconds, 0.04, 0.09);
  s.spreadLimit = free ? (mode == 2 ? 0.1 : 0.15) : 0.1;
  s.spreadSamples = (free ? (mode == 2 ? 0.004 : 0.008) : 0.005) * rate;
  s.spreadWeight = free && mode == 2 ? 0.5 : 0.4;
  s.liveOffset15 = e >= 15 && mode == 2 ? 0.1 : -1;
  s.retuneSeconds = free ? (step3 ? r * 0.15 : r) : (step2 ? 0 : 0.003);
  s.humanizeAmount = free ? bounded(values, kHumanize, 0, 1) : 0;
  s.flexAmount = free ? bounded(values, kFlex, 0, 1) : 0;
  s.vibratoAmount = step2 ? 0 : (s.vibModeOn == 1 ? bounded(values, kVibrato, 0, 2) : (step1 ? 0.3 : 1));
  s.formantCorrectOn = flag(values, kFcorr);
  s.formantRatio = snapToOne(maths::powEs(2, bounded(values, kFormant, -12, 12) / 12) /
                             (1 + bounded(values, kThroat, -0.5, 0.5)));
  s.transposeSemitones = bounded(values, kTranspose, -24, 24);
  s.pitchShift = s.transposeSemitones + bounded(values, kFine, -100, 100) / 100;
  s.conformOn = flag(values, kConform);
  const bool shiftNeeded = s.pitchShift != 0 || s.formantRatio != 1;
  s.shiftActive = b(shiftNeeded);
  s.referenceHz =
      maths::powEs(2, bounded(values, kDetune, -100, 100) / 1200) * bounded(values, kRef, 400, 480);
  const double tracking = value(values, kTracking);
  s.clarityThreshold = tracking < 0 ? 0.85 : 0.85 - 0.35 * std::min(tracking, 1.0);
  s.mixTarget = bounded(values, kMix, 0, 1);
  if (free) {
    s.transitionSamples = bounded(values, kTransition, 0, 300) * 0.001 * rate;
    s.expressionAmount = bounded(values, kExpression, 0, 1);
  } else if (step2) {
    s.transitionSamples = s.expressionAmount = 0;
  } else {
    s.transitionSamples = 0.012 * rate;
    s.expressionAmount = 0.2;
  }
  const double rs = s.retuneSeconds;
  const double c = rs < 0.02 ? rs / 0.02 : (rs <= 0.05 ? 1 : (rs < 0.1 ? (0.1 - rs) / 0.05 : 0));
  s.expressionShaped = e >= 4 && e <= 7 && c > s.expressionAmount ? c : s.expressionAmount;
  s.engine4Plus = b(e >= 4);
  s.untracked4Plus = b(e >= 4 && mode != 1);
  s.lowVoice4Plus = b(e >= 4 && (type == 2 || type == 5));
  s.lowVoiceUntracked = s.lowVoice4Plus * s.untracked4Plus;
  s.engine5Plus = b(e >= 5);
  s.hopAligned = b(e >= 6);
  s.engine7Plus = b(e >= 7);
  s.engine8Plus = b(e >= 8);
  s.retuneRamp = e >= 5 ? std::min(s.retuneSeconds / 0.005, 1.0) : 0;
  s.retuneRampBelow8 = e < 8 ? s.retuneRamp : 0;
  if (shiftNeeded) s.engine12Plus = s.free25Plus = 0;
  s.engine12Ramp = s.engine12Plus * s.retuneRamp;

  // D15: added vibrato, breath, consonants, pitch scale.
  s.overshootAmount = free ? bounded(values, kOvershoot, 0, 1) : (step2 ? 0 : 0.1);
  s.lifeAmount = free ? bounded(values, kLife, 0, 1) * 0.29 : 0;
  s.cvRateHz = bounded(values, kCvRate, 3, 9);
  s.cvDepthAmount =
      (step2 || s.vibModeOn == 0) && s.proLevel < 4 ? 0 : bounded(values, kCvDepth, 0, 100) * 0.01;
  s.cvDelaySeconds = bounded(values, kCvDelay, 0, 1000) * 0.001;
  s.cvSwellRate = 1 / std::max(0.001, bounded(values, kCvSwell, 0, 1000) * 0.001);
  s.cvVaryAmount = bounded(values, kCvVary, 0, 1);
  s.cvAmpAmount = bounded(values, kCvAmp, 0, 1);
  s.cvFormantAmount = bounded(values, kCvFormant, 0, 1);
  s.cvShape = e >= 26 ? std::clamp(roundHalfUp(value(values, kCvShape)), 0.0, 3.0) : 0;
  s.plainLive9Plus =
      b(e >= 9 && mode == 2 && s.pitchShift == 0 && s.cvFormantAmount == 0 && s.formantRatio == 1);
  s.breathAmount = bounded(values, kBreath, 0, 1);
  s.consonantsOn = flag(values, kConsonants);
  s.consonantRatio = 1;
  if (s.consonantsOn == 1) {
    const double pitchRatio = s.formantCorrectOn == 1 ? 1 : maths::powEs(2, s.pitchShift / 12);
    s.consonantRatio = snapToOne(pitchRatio * s.formantRatio);
  }
  s.pitchOrigin = 69 + 17.312340490667562 * maths::log(rate / s.referenceHz);
  s.windowMarksMax = mode == 2 ? 1 : 4;
  const double y0 = maths::powEs(2, (s.pitchShift - 0.6) / -12);
  const double a = y0 > 1 && s.formantCorrectOn == 0 ? y0 : 1;
  const double d = s.formantRatio < 1 ? 1 / (0.97 * s.formantRatio) : 1 / 0.97;
  s.shiftHeadroom = std::clamp(a * std::max(y0, d), 1.0, 2.5);

  // D16: filter paths.
  s.liveFir = s.hopAligned * s.live32Active;
  s.toneOff = e >= 23 ? 1 - flag(values, kTone) : 0;
  s.engine24Plus = b(e >= 24);
  const double previousHalf = s.ringFirHalf;
  const double previousFirOn = s.ringFirOn;
  s.ringFirHalf = s.liveFir == 1 ? g.firHalfB : (s.toneOff == 1 ? g.firHalfC : g.firHalfA);
  s.ringFirOn = b(e >= 5 && s.formantCorrectOn == 1 && (live32 == 0 || s.hopAligned == 1));
  if (s.ringFirOn == 1 &&
      (previousFirOn == 0 || (previousHalf == g.firHalfC && previousHalf > s.ringFirHalf))) {
    s.ringFirStart = inputClock - g.edgeMin - s.ringFirHalf;
  }
  s.markLag = e >= 4 ? g.edgeMin : 0;
  if (e >= 4 && s.formantCorrectOn == 1 && (s.formantRatio != 1 || s.cvFormantAmount > 0) && s.ringFirOn == 0) {
    if (s.splitOn == 0) s.splitStart = inputClock - g.edgeMin;
    s.splitOn = 1;
  } else {
    s.splitOn = 0;
  }
  s.outputShapingOn =
      b(e >= 4 && s.formantCorrectOn == 1 && s.toneOff == 1 && s.formantRatio == 1 && s.cvFormantAmount == 0);

  // D17: the band split's corner follows a downward formant shift.
  const double m = std::min(s.formantRatio, 1.0);
  if (m != s.splitGain) {
    s.splitGain = m;
    filters.splitLow = butterworthLowpass4(6000 / m, rate);
  }

  // D18: the mix.
  events.mixAtOnce = first;
  return events;
}

}  // namespace zent::tune::main
