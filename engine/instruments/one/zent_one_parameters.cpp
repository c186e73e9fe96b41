// The parameter space: the two tables, names and lookup, intake at prepare,
// Parameter events, and the settings derived from the values.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/instruments/one/parameter_tables.h"
#include "engine/instruments/one/zent_one.h"

namespace zent::instruments {

namespace {

using one::global;
using one::kEchoBeats;
using one::kGlobalRows;
using one::kLayerRows;
using one::rowOf;

// Keeps the flat array values as the source for every setting and turns it into the ready-to-use
// numbers in layers and globals. The layers' blocks come first in that array, and the global rows
// follow from kGlobalBase. intake fills the array without deriving anything, while setParameter
// changes one entry and rederives what depends on it. The two derivations lean on each other:
// applyLayer reads globals.gain, and applyGlobals rewrites each layer's gainFactor and reads the
// layers' release times for the tail. Running applyLayer first and applyGlobals last leaves both
// consistent.
constexpr double kStepBeats[6] = {1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 6, 1.0 / 8};

// The layers share one table, so the modulo drops the layer number. The index is not checked here;
// callers pass 0 to kParameters - 1.
const ZentOneParameter& rowFor(int index) {
  return index < ZentOne::kGlobalBase ? kLayerRows[static_cast<size_t>(index % ZentOne::kLayerParameters)]
                                      : kGlobalRows[static_cast<size_t>(index - ZentOne::kGlobalBase)];
}

// What prepare starts from: the table's defaults, with layer a switched on.
double startValue(int index) { return index == 0 ? 1.0 : rowFor(index).defaultValue; }

// Integer rows round halves upward, so 2.5 becomes 3 and -2.5 becomes -2. NaN would pass through
// the clamp, which is why intake and setParameter drop non-finite values first.
double clampAndRound(const ZentOneParameter& row, double x) {
  x = std::clamp(x, row.minimum, row.maximum);
  return row.integer != 0 ? std::floor(x + 0.5) : x;
}

// exp(-4.6 / (seconds * rate)) when seconds > 0, else 0.
double fallCoefficient(double seconds, double rate) {
  // exp(-4.6) is about 0.01, so one multiplication per frame leaves 1 percent after the given
  // time. Zero seconds takes the other branch, which avoids the division and makes the fall
  // immediate.
  return seconds > 0.0 ? std::exp(-4.6 / (seconds * rate)) : 0.0;
}

}  // namespace

// The row of a layer parameter's name, 0 when there is none.
int layerParameterIndex(const char* name) { return rowOf(kLayerRows, name); }

const std::array<ZentOneParameter, ZentOne::kLayerParameters>& ZentOne::layerTable() { return kLayerRows; }
const std::array<ZentOneParameter, 66>& ZentOne::globalTable() { return kGlobalRows; }

// Layer rows get a letter and a dot, so row "cutoff" of the second layer is "b.cutoff"; global
// rows keep their bare name. An index out of range gives an empty string. parameterIndex must
// accept the same spelling.
std::string ZentOne::parameterName(int index) {
  if (index < 0 || index >= kParameters) return {};
  if (index < kGlobalBase) {
    std::string name(1, "abcd"[index / kLayerParameters]);
    name += '.';
    name += kLayerRows[static_cast<size_t>(index % kLayerParameters)].name;
    return name;
  }
  return std::string(kGlobalRows[static_cast<size_t>(index - kGlobalBase)].name);
}

std::vector<NoteEngineParameter> ZentOne::listParameters() {
  std::vector<NoteEngineParameter> list;
  // The position in the list equals the parameter's index, so this order must match the layout of
  // values.
  for (int index = 0; index < kParameters; ++index) {
    const ZentOneParameter& row = rowFor(index);
    list.push_back({parameterName(index), startValue(index), row.minimum, row.maximum, row.integer != 0, true});
  }
  return list;
}

// Compares in place against the tables and builds no strings. The result is -1 for a null or
// unknown name.
int ZentOne::parameterIndex(const char* name, size_t length) const {
  if (name == nullptr) return -1;
  const std::string_view text(name, length);
  for (int index = 0; index < kParameters; ++index) {
    if (index < kGlobalBase) {
      const std::string_view row = kLayerRows[static_cast<size_t>(index % kLayerParameters)].name;
      // The length test comes first because it guarantees at least two characters before text[0]
      // and text[1] are read.
      if (length == row.size() + 2 && text[0] == "abcd"[index / kLayerParameters] && text[1] == '.' &&
          text.substr(2) == row)
        return index;
    } else if (text == kGlobalRows[static_cast<size_t>(index - kGlobalBase)].name) {
      return index;
    }
  }
  return -1;
}

// Collects raw values in a local array and clamps them at the end, so only the winning value of a
// name is clamped and stored. Layers and globals stay as they were until applyLayer and
// applyGlobals run.
void ZentOne::intake(const std::vector<EngineParameter>& parameters) {
  std::array<double, kParameters> given;
  for (int index = 0; index < kParameters; ++index)
    given[static_cast<size_t>(index)] = startValue(index);
  // The last finite pair of a name wins; other values never restore a default.
  for (const EngineParameter& pair : parameters) {
    const int index = parameterIndex(pair.name.data(), pair.name.size());
    if (index >= 0 && std::isfinite(pair.value)) given[static_cast<size_t>(index)] = pair.value;
  }
  for (int index = 0; index < kParameters; ++index)
    values[static_cast<size_t>(index)] = clampAndRound(rowFor(index), given[static_cast<size_t>(index)]);
}

// The index is unsigned, so a negative event key arrives as a huge number and fails the range
// test.
void ZentOne::setParameter(unsigned index, double value) {
  if (index >= static_cast<unsigned>(kParameters) || !std::isfinite(value)) return;
  const double stored = clampAndRound(rowFor(static_cast<int>(index)), value);
  // The comparison uses the clamped and rounded value, so a change that rounds to the same setting
  // costs no rederivation.
  if (stored == values[index]) return;
  values[index] = stored;
  if (index < static_cast<unsigned>(kGlobalBase)) {
    applyLayer(static_cast<int>(index) / kLayerParameters);
    const int row = static_cast<int>(index) % kLayerParameters;
    // derivedTail depends on these two layer rows, so the tail must be recomputed after applyLayer
    // has stored them.
    if (row == rowOf(kLayerRows, "release") || row == rowOf(kLayerRows, "on")) applyGlobals();
  } else {
    applyGlobals();
  }
}

// Derives one layer's settings from its block of values. globals.gain and rate must already be
// set, since gains and envelope steps are built from them.
void ZentOne::applyLayer(int layerIndex) {
  const double* v = values.data() + layerIndex * kLayerParameters;
  const auto at = [v](std::string_view name) { return v[rowOf(kLayerRows, name)]; };
  ZentOneLayer& L = layers[static_cast<size_t>(layerIndex)];
  const bool wasMono = L.mono;
  L.on = at("on") > 0.0;
  L.mono = at("mono") > 0.0;
  // Converts decibels to a factor: 0 dB with a global gain of 1 gives 0.25. applyGlobals repeats
  // this formula, so the two must stay alike.
  L.gainFactor = std::pow(10.0, at("gain") / 20.0) * globals.gain * 0.25;
  L.pan = at("pan");
  L.keyLo = static_cast<int32_t>(at("keyLo"));
  L.keyHi = static_cast<int32_t>(at("keyHi"));
  L.velLo = static_cast<int32_t>(at("velLo"));
  L.velHi = static_cast<int32_t>(at("velHi"));
  L.transpose = at("transpose");
  L.waveA = static_cast<int32_t>(at("waveA"));
  L.waveB = static_cast<int32_t>(at("waveB"));
  // The sum is in semitones: octave 1, semi -5 and fine 50 give 12 - 5 + 0.5 = 7.5.
  L.pitchOffsetA = 12.0 * at("octA") + at("semiA") + at("fineA") / 100.0;
  L.pitchOffsetB = 12.0 * at("octB") + at("semiB") + at("fineB") / 100.0;
  L.levelA = at("levelA");
  L.levelB = at("levelB");
  L.pwA = at("pwA");
  L.pwB = at("pwB");
  L.unison = static_cast<int32_t>(at("unison"));
  const double detune = at("detune");
  const double spread = at("spread");
  for (int k = 0; k < 8; ++k) {
    // Spreads the unison voices evenly from -1 to 1: with three voices, k = 0, 1, 2 gives -1, 0,
    // 1. A single voice sits at 0, which also avoids dividing by zero. Slots past the unison count
    // are filled too, with positions beyond 1.
    const double t = L.unison > 1 ? 2.0 * k / (L.unison - 1) - 1.0 : 0.0;
    const double p = std::max(L.pan + spread * t, -1.0);
    // Equal-power panning: position -1 is angle 0 (left only), 0 is a quarter pi (about 0.707 on
    // both sides), and 1 or more is held at half pi. panPosition itself keeps values above 1.
    const double angle = p < 1.0 ? (p + 1.0) * std::numbers::pi / 4.0 : std::numbers::pi / 2.0;
    L.unisonPosition[static_cast<size_t>(k)] = t;
    L.detuneRatio[static_cast<size_t>(k)] = std::exp2(t * detune / 1200.0);
    L.panPosition[static_cast<size_t>(k)] = p;
    L.leftGain[static_cast<size_t>(k)] = std::cos(angle);
    L.rightGain[static_cast<size_t>(k)] = std::sin(angle);
  }
  // Keeps the summed power of the unison voices about level: four voices are scaled by 0.5 each.
  L.unisonGain = 1.0 / std::sqrt(static_cast<double>(L.unison));
  L.fm = at("fm");
  L.sub = at("sub");
  L.noise = at("noise");
  L.filter = static_cast<int32_t>(at("filter"));
  L.cutoff = at("cutoff");
  // Resonance 0 maps to 2.0 and resonance 1 to 0.03, so damping stays above zero at the top of
  // that span.
  L.damping = 2.0 - 1.97 * at("reso");
  L.drive = at("drive");
  L.keytrack = at("keytrack");
  L.fenv = at("fenv");
  L.velfilter = at("velfilter");
  // A linear rise per frame: 0.01 s at 48000 Hz gives 1/480. An attack of zero covers the whole
  // rise in one step.
  L.attackStep = at("attack") > 0.0 ? 1.0 / (at("attack") * rate) : 1.0;
  L.decayCoefficient = fallCoefficient(at("decay"), rate);
  L.sustain = at("sustain");
  L.releaseCoefficient = fallCoefficient(at("release"), rate);
  L.fAttackStep = at("fattack") > 0.0 ? 1.0 / (at("fattack") * rate) : 1.0;
  L.fDecayCoefficient = fallCoefficient(at("fdecay"), rate);
  L.fSustain = at("fsustain");
  L.fReleaseCoefficient = fallCoefficient(at("frelease"), rate);
  L.lfoRate = at("lfoRate");
  L.lfoShape = static_cast<int32_t>(at("lfoShape"));
  L.lfoDelay = at("lfoDelay");
  L.lfoPitch = at("lfoPitch");
  L.lfoFilter = at("lfoFilter");
  L.lfoAmp = at("lfoAmp");
  L.lfoPw = at("lfoPw");
  // 73.6 is 16 times 4.6, matching the 16-frame ticks that slide counts in, so about 1 percent of
  // the distance is left after the glide time. Exactly 1.0 means no glide, and startNote and
  // releaseNote test for it to jump at once.
  L.glideCoefficient = at("glide") > 0.0 ? 1.0 - std::exp(-73.6 / (rate * at("glide"))) : 1.0;
  L.velamp = at("velamp");
  L.releaseSeconds = at("release");
  if (L.mono != wasMono) {
    // Poly voices end by note id and mono voices through the stack, so a voice held across the
    // switch could miss its note off. Held voices are let go and the stack starts empty.
    for (ZentOneVoice& voice : voices)
      if (voice.active != 0 && voice.released == 0 && voice.layer == layerIndex) releaseVoice(voice);
    mono[static_cast<size_t>(layerIndex)].count = 0;
    mono[static_cast<size_t>(layerIndex)].voice = -1;
  }
}

void ZentOne::applyGlobals() {
  const auto at = [this](std::string_view name) { return values[static_cast<size_t>(global(name))]; };
  ZentOneGlobals& g = globals;
  const bool wasArp = g.arp;
  g.gain = std::pow(10.0, at("gain") / 20.0);
  g.voices = static_cast<int32_t>(at("voices"));
  g.bendRange = at("bendRange");
  g.chord = static_cast<int32_t>(at("chord"));
  g.key = static_cast<int32_t>(at("key"));
  g.scale = static_cast<int32_t>(at("scale"));
  g.chordSize = static_cast<int32_t>(at("chordSize"));
  g.inversion = static_cast<int32_t>(at("inversion"));
  g.voicing = static_cast<int32_t>(at("voicing"));
  g.strum = at("strum");
  g.strumDown = at("strumDown") > 0.0;
  g.arp = at("arp") > 0.0;
  g.arpMode = static_cast<int32_t>(at("arpMode"));
  g.arpOctaves = static_cast<int32_t>(at("arpOctaves"));
  g.arpGate = at("arpGate");
  g.arpSwing = at("arpSwing");
  g.bpm = at("bpm");
  // A quarter of a beat at 120 bpm and 48000 Hz is 0.25 * 0.5 * 48000 = 6000 frames. The table row
  // must keep arpRate within the six entries.
  g.arpStepFrames = kStepBeats[static_cast<int>(at("arpRate"))] * 60.0 / g.bpm * rate;
  for (int m = 0; m < 4; ++m) g.macros[static_cast<size_t>(m)] = values[static_cast<size_t>(global("macro1") + m)];
  for (int s = 0; s < 8; ++s) {
    // Relies on the table holding the eight slots back to back, three rows each, starting at
    // mod1Src.
    const double* slot = values.data() + global("mod1Src") + 3 * s;
    g.slots[static_cast<size_t>(s)] = {static_cast<int32_t>(slot[0]), static_cast<int32_t>(slot[1]), slot[2]};
  }
  g.motion = at("motion") > 0.0;
  g.echo = at("echo") > 0.0;
  g.verb = at("verb") > 0.0;
  g.motionMix = at("motionMix");
  g.echoMix = at("echoMix");
  g.verbMix = at("verbMix");
  g.mpePress = at("mpePress");
  g.mpeTimbre = at("mpeTimbre");
  const bool hadTables = g.engine >= 2;
  g.engine = static_cast<int32_t>(at("engine"));
  // Runs only when engine crosses from below 2 to 2 or more, after the new value is stored.
  if (g.engine >= 2 && !hadTables) refreshTableLevels();
  // The global gain is baked into each layer's factor, so all of them are redone once g.gain is
  // set. The + 1 reads the layer's gain by position, so that row must stay second in the table.
  for (int layerIndex = 0; layerIndex < kLayerCount; ++layerIndex)
    layers[static_cast<size_t>(layerIndex)].gainFactor =
        std::pow(10.0, values[static_cast<size_t>(layerIndex * kLayerParameters + 1)] / 20.0) * g.gain * 0.25;
  g.tailTime = derivedTail();
  // Notes held for the arpeggiator are dropped when it is switched either way. Releases already
  // queued stay, so notes it has started still end.
  if (g.arp != wasArp) arpSize = 0;
}

// Seconds of sound to expect after the last note, the sum of the strum, release, echo and reverb
// parts. It reads derived fields of layers and globals, so these must be current.
double ZentOne::derivedTail() const {
  const auto at = [this](std::string_view name) { return values[static_cast<size_t>(global(name))]; };
  double longestRelease = 0.0;
  for (const ZentOneLayer& L : layers)
    if (L.on) longestRelease = std::max(longestRelease, 2.5 * L.releaseSeconds);
  double echoTail = 0.0;
  if (globals.echo) {
    const double beats = kEchoBeats[static_cast<int>(at("echoSync"))];
    // The constant is ln(0.001), so the quotient of logarithms counts the repeats until the echo
    // falls by 60 dB. Feedback 0.5 needs about 10 repeats, or 5 s at half a second each. The floor
    // of 0.05 keeps the logarithm finite.
    echoTail = std::min(6.0, beats * 60.0 / globals.bpm * -6.907755278982137 /
                                 std::log(std::max(at("echoFeedback"), 0.05)));
  }
  const double verbTail = globals.verb ? std::min(6.0, 1.2 * at("verbDecay") * at("verbSize")) : 0.0;
  return 6.0 * globals.strum + longestRelease + echoTail + verbTail + 0.05;
}

}  // namespace zent::instruments
