// The drum machine's parameter tables, names and derived settings.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/instruments/drums/zent_drums.h"

namespace zent::instruments {

namespace {

// The tables below fill these fields by position: name, low, high, default, whole. readParameter
// clamps to low and high and rounds the value when whole is set.
struct Row {
  std::string_view name;
  double low;
  double high;
  double defaultValue;
  bool whole;
};

// A row's position is the parameter's offset inside its pad's block, and derivePad reads the
// values by that number. Moving or inserting a row means changing derivePad and kSampleRow with
// it.
constexpr Row kPadRows[ZentDrums::kPadParameters] = {
    {"model", 0, 9, 0, true},         {"tune", 20, 2000, 55, false},     {"sweep", 0, 48, 24, false},
    {"sweepTime", 0.002, 0.5, 0.04, false}, {"decay", 0.02, 4, 0.45, false}, {"hold", 0, 2, 0, false},
    {"shape", 0, 1, 0, false},        {"tone", 0, 1, 1, false},          {"noise", 0, 1, 0, false},
    {"metal", 0, 1, 0, false},        {"noiseDecay", 0.005, 2, 0.12, false}, {"cutoff", 40, 18000, 6000, false},
    {"reso", 0.5, 12, 0.7, false},    {"filter", 0, 2, 2, true},         {"claps", 0, 4, 0, true},
    {"click", 0, 1, 0.15, false},     {"drive", 0, 1, 0, false},         {"level", 0, 1, 0.8, false},
    {"pan", -1, 1, 0, false},         {"choke", 0, 8, 0, true},          {"velocity", 0, 1, 0.7, false},
    {"glide", 0, 1, 0, false},        {"humanize", 0, 1, 0, false},      {"robin", 0, 1, 0, false},
    {"verbSend", 0, 1, 0, false},     {"echoSend", 0, 1, 0, false},      {"layer", 0, 2, 0, true},
    {"sampleTune", -24, 24, 0, false}, {"sampleLevel", 0, 1, 1, false},  {"mute", 0, 1, 0, true},
    {"solo", 0, 1, 0, true},          {"sample", -1, 1023, -1, true},
};

// These rows follow the last pad's block in the index space. deriveGlobals reads them by position,
// and kBpm relies on "bpm" being at position 15.
constexpr Row kGlobalRows[ZentDrums::kGlobals] = {
    {"level", 0, 1, 0.8, false},        {"verbSpace", 0, 6, 0, true},     {"verbSize", 0.5, 2, 1, false},
    {"verbDecay", 0.1, 30, 1.2, false}, {"verbDamp", 0, 1, 0.5, false},   {"verbReturn", 0, 1, 0.8, false},
    {"echoMode", 0, 2, 1, true},        {"echoTime", 0, 5, 2, true},      {"echoFeedback", 0, 0.95, 0.35, false},
    {"echoTone", 1000, 20000, 6000, false}, {"echoReturn", 0, 1, 0.8, false}, {"sat", 0, 1, 0, true},
    {"satModel", 0, 5, 0, true},        {"satDrive", 0, 24, 6, false},    {"satMix", 0, 1, 1, false},
    {"bpm", 20, 999, 120, false},
};

constexpr int kSampleRow = 31;
constexpr int kBpm = ZentDrums::kPads * ZentDrums::kPadParameters + 15;

// Does not check the index, so callers must pass 0 up to kParameters - 1. All pads share one set
// of rows: index kPadParameters + 1 is pad 1's "tune".
const Row& rowOf(int index) {
  constexpr int pads = ZentDrums::kPads * ZentDrums::kPadParameters;
  return index < pads ? kPadRows[index % ZentDrums::kPadParameters] : kGlobalRows[index - pads];
}

// The index of any parameter by name, "pN.sample" and "bpm" included.
int lookup(std::string_view name) {
  // No valid name is this short, and the test also keeps name[0] from being read on an empty name.
  if (name.size() <= 2) return -1;
  // No global name starts with 'p', so a name that does is settled entirely in this branch.
  if (name[0] == 'p') {
    const size_t dot = name.find('.');
    // The dot must leave room for one or two digits. A leading zero is refused in the two-digit
    // form, so "p7.tune" is found but "p07.tune" is not, and each pad has one spelling.
    if (dot == std::string_view::npos || dot < 2 || dot > 3 || (dot == 3 && name[1] == '0')) return -1;
    int pad = 0;
    for (size_t i = 1; i < dot; ++i) {
      if (name[i] < '0' || name[i] > '9') return -1;
      pad = pad * 10 + (name[i] - '0');
    }
    if (pad >= ZentDrums::kPads) return -1;
    for (int row = 0; row < ZentDrums::kPadParameters; ++row) {
      if (name.substr(dot + 1) == kPadRows[row].name) return pad * ZentDrums::kPadParameters + row;
    }
    return -1;
  }
  for (int row = 0; row < ZentDrums::kGlobals; ++row) {
    if (name == kGlobalRows[row].name) return ZentDrums::kPads * ZentDrums::kPadParameters + row;
  }
  return -1;
}

// Indexed by the "echoTime" parameter, whose row allows 0 to 5; the row's range and this array's
// length must change together.
constexpr double kEchoBeats[6] = {0.25, 0.5, 0.75, 1.0, 1.5, 2.0};

// Whether a Parameter event may change it: a pad's sample and the tempo are
// set at prepare only.
bool changesLive(int index) {
  constexpr int pads = ZentDrums::kPads * ZentDrums::kPadParameters;
  return index != kBpm && !(index < pads && index % ZentDrums::kPadParameters == kSampleRow);
}

}  // namespace

double echoBeats(int echoTime) { return kEchoBeats[std::clamp(echoTime, 0, 5)]; }

std::vector<NoteEngineParameter> ZentDrums::listParameters() {
  std::vector<NoteEngineParameter> list;
  for (int index = 0; index < kParameters; ++index) {
    const Row& row = rowOf(index);
    std::string name(row.name);
    // Produces the spelling that lookup parses, so index 0 is listed as "p0.model" while globals
    // keep their bare names.
    if (index < kPads * kPadParameters) name = "p" + std::to_string(index / kPadParameters) + "." + name;
    list.push_back({name, row.defaultValue, row.low, row.high, row.whole, changesLive(index)});
  }
  return list;
}

// Besides unknown names, this returns -1 for names that exist but are fixed after prepare.
// readParameters therefore goes through lookup, which does find them.
int ZentDrums::parameterIndex(const char* name, size_t length) const {
  if (name == nullptr) return -1;
  const int index = lookup(std::string_view(name, length));
  return index >= 0 && changesLive(index) ? index : -1;
}

double ZentDrums::parameter(int index) const { return index >= 0 && index < kParameters ? raw[index] : 0.0; }

// Writes only to raw; the pad, global and flag fields keep their old values until the derive
// methods run. The index must already be valid.
void ZentDrums::readParameter(int index, double value) {
  const Row& row = rowOf(index);
  // NaN and both infinities select the default instead of being clamped to an end of the range.
  if (!std::isfinite(value)) {
    raw[index] = row.defaultValue;
    return;
  }
  value = std::clamp(value, row.low, row.high);
  // Rounding after the clamp cannot leave the range, because the whole rows have whole bounds.
  // Halves go away from zero, so 2.5 becomes 3.
  raw[index] = row.whole ? std::round(value) : value;
}

// Starts from defaults, so a parameter absent from the list does not keep an earlier value.
// Unknown names are skipped, and when a name is repeated the first one counts.
void ZentDrums::readParameters(const std::vector<EngineParameter>& given) {
  for (int i = 0; i < kParameters; ++i) raw[i] = rowOf(i).defaultValue;
  bool seen[kParameters] = {};
  for (const EngineParameter& p : given) {
    const int index = lookup(p.name);
    if (index < 0 || seen[index]) continue;
    seen[index] = true;
    readParameter(index, p.value);
  }
  // The flags come last because they read the finished pads as well as the reverb, echo and tempo
  // values.
  for (int p = 0; p < kPads; ++p) derivePad(p);
  deriveGlobals();
  deriveFlags();
}

// Reads samples.size(), so the sample list must be in place before this runs.
void ZentDrums::derivePad(int p) {
  const double* r = raw + p * kPadParameters;
  DrumPad& d = pads[p];
  d.model = static_cast<int32_t>(r[0]);
  d.tune = r[1];
  d.sweep = r[2];
  d.sweepTime = r[3];
  d.decay = r[4];
  d.hold = r[5];
  d.shape = r[6];
  d.tone = r[7];
  d.noise = r[8];
  d.metal = r[9];
  d.noiseDecay = r[10];
  d.cutoff = r[11];
  d.reso = r[12];
  d.filter = static_cast<int32_t>(r[13]);
  d.claps = static_cast<int32_t>(r[14]);
  d.click = r[15];
  d.drive = r[16];
  d.level = r[17];
  d.pan = r[18];
  d.choke = static_cast<int32_t>(r[19]);
  d.velocity = r[20];
  d.glide = r[21];
  d.humanize = r[22];
  d.robin = r[23];
  d.verbSend = r[24];
  d.echoSend = r[25];
  d.layer = static_cast<int32_t>(r[26]);
  d.sampleTune = r[27];
  d.sampleLevel = r[28];
  d.mute = r[29] != 0.0;
  d.solo = r[30] != 0.0;
  d.sample = static_cast<int32_t>(r[31]);
  // A sample number beyond the list counts as no sample, and without a sample the layer is forced
  // to 0. deriveFlags relies on this pair when it indexes samples for a pad whose layer is above
  // 0.
  if (d.sample >= static_cast<int32_t>(samples.size())) d.sample = -1;
  if (d.sample < 0) d.layer = 0;
}

void ZentDrums::deriveGlobals() {
  const double* g = raw + kPads * kPadParameters;
  level = g[0];
  verbSpace = static_cast<int32_t>(g[1]);
  verbSize = g[2];
  verbDecay = g[3];
  verbDamp = g[4];
  verbReturn = g[5];
  echoMode = static_cast<int32_t>(g[6]);
  echoTime = static_cast<int32_t>(g[7]);
  echoFeedback = g[8];
  echoTone = g[9];
  echoReturn = g[10];
  sat = g[11] != 0.0;
  satModel = static_cast<int32_t>(g[12]);
  satDrive = g[13];
  satMix = g[14];
  bpm = g[15];
}

// Needs rate, the pads and the globals to be set. The tail is the longest pad's time plus the
// tails of those effects that at least one pad sends to.
void ZentDrums::deriveFlags() {
  verbUsed = echoUsed = anySolo = false;
  double longest = 0.0;
  for (const DrumPad& d : pads) {
    verbUsed = verbUsed || d.verbSend > 0.0;
    echoUsed = echoUsed || d.echoSend > 0.0;
    anySolo = anySolo || d.solo;
    // Lengthens the decay estimate to allow for variation: humanize and robin both at 1 give 1.2.
    const double f = 1.0 + 0.15 * d.humanize + 0.05 * d.robin;
    // The body and the noise are timed separately and the longer one counts. With the defaults the
    // body takes 0.45 * 1.6667 = 0.75 s and the noise 0.12 * 1.6667 = 0.2 s.
    double padTail = std::max(d.decay * f * 1.6666666666666667 + d.hold,
                              d.noiseDecay * f * 1.6666666666666667 + 0.011 * d.claps);
    if (d.layer > 0) {
      const EngineSample& s = samples[static_cast<size_t>(d.sample)];
      // Allows four times the sample's length at the engine rate, at most 30 s: 48000 frames at
      // 48000 Hz count as 4 s.
      padTail = std::max(padTail, std::min(30.0, static_cast<double>(s.end - s.start) / rate * 4.0));
    }
    longest = std::max(longest, padTail);
  }
  verbTail = std::min(6.0, verbDecay * 1.2 * verbSize);
  // The constant is the natural log of 0.001, so this is the time the repeats need to fall by 60
  // dB. At 0.75 beats, 120 bpm and feedback 0.35 it is 0.375 s times about 6.58 repeats, or 2.47
  // s. The floor of 0.05 keeps the logarithm finite when feedback is 0.
  echoTail = std::min(6.0, echoBeats(echoTime) * 60.0 / bpm * -6.907755278982137 /
                               std::log(std::max(0.05, echoFeedback)));
  tail = longest + (verbUsed ? verbTail : 0.0) + (echoUsed ? echoTail : 0.0) + 0.02;
}

}  // namespace zent::instruments
