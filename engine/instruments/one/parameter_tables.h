// The two parameter tables of zent-one (51 layer rows shared by the four
// layers, 66 global rows) and compile-time lookups of rows by name.
#pragma once

#include <array>
#include <string_view>

#include "engine/instruments/one/zent_one.h"

namespace zent::instruments::one {

// Columns are name, default, minimum, maximum and rounding flag. A row's position is its parameter
// number within the layer, so inserting or moving a row renumbers those after it. The four layers
// take 4 x 51 = 204 values, which is why kGlobalBase is 204. One row too many does not compile,
// but one too few compiles and leaves a zero-filled row at the end.
constexpr std::array<ZentOneParameter, ZentOne::kLayerParameters> kLayerRows = {{
    {"on", 0, 0, 1, 1},           {"gain", 0, -48, 12, 0},       {"pan", 0, -1, 1, 0},
    {"keyLo", 0, 0, 127, 1},      {"keyHi", 127, 0, 127, 1},     {"velLo", 1, 1, 127, 1},
    {"velHi", 127, 1, 127, 1},    {"transpose", 0, -48, 48, 1},  {"mono", 0, 0, 1, 1},
    {"glide", 0, 0, 2, 0},        {"waveA", 0, 0, 3, 1},         {"octA", 0, -3, 3, 1},
    {"semiA", 0, -12, 12, 1},     {"fineA", 0, -100, 100, 0},    {"levelA", 1, 0, 1, 0},
    {"pwA", 0.5, 0.05, 0.95, 0},  {"waveB", 0, 0, 3, 1},         {"octB", 0, -3, 3, 1},
    {"semiB", 0, -12, 12, 1},     {"fineB", 7, -100, 100, 0},    {"levelB", 0.5, 0, 1, 0},
    {"pwB", 0.5, 0.05, 0.95, 0},  {"unison", 1, 1, 8, 1},        {"detune", 20, 0, 100, 0},
    {"spread", 0.5, 0, 1, 0},     {"fm", 0, 0, 1, 0},            {"sub", 0, 0, 1, 0},
    {"noise", 0, 0, 1, 0},        {"filter", 1, 0, 4, 1},        {"cutoff", 8000, 20, 20000, 0},
    {"reso", 0.15, 0, 1, 0},      {"drive", 0, 0, 1, 0},         {"keytrack", 0.3, 0, 1, 0},
    {"fenv", 1.5, -8, 8, 0},      {"velfilter", 0.3, 0, 1, 0},   {"attack", 0.005, 0, 10, 0},
    {"decay", 0.3, 0, 10, 0},     {"sustain", 0.8, 0, 1, 0},     {"release", 0.3, 0, 15, 0},
    {"fattack", 0.001, 0, 10, 0}, {"fdecay", 0.4, 0, 10, 0},     {"fsustain", 0.3, 0, 1, 0},
    {"frelease", 0.4, 0, 15, 0},  {"lfoRate", 5, 0.05, 20, 0},   {"lfoShape", 0, 0, 4, 1},
    {"lfoDelay", 0, 0, 5, 0},     {"lfoPitch", 0, 0, 12, 0},     {"lfoFilter", 0, 0, 4, 0},
    {"lfoAmp", 0, 0, 1, 0},       {"lfoPw", 0, 0, 0.45, 0},      {"velamp", 0.7, 0, 1, 0},
}};

// Same columns as kLayerRows. Row r holds value 204 + r: "echoSync" is row 53, so value 257, and
// the last row, 65, is value 269, which gives the 270 of kParameters. Some ranges guard code
// elsewhere: "echoSync" must stay within the six entries of kEchoBeats, and the minimum of 20 for
// "bpm" keeps updateEffects from dividing by zero. The "mod" destinations 14 to 16 are the effect
// mixes that updateEffects handles.
constexpr std::array<ZentOneParameter, 66> kGlobalRows = {{
    {"gain", 0, -48, 12, 0},         {"voices", 24, 1, 64, 1},       {"bendRange", 2, 0, 24, 1},
    {"chord", 0, 0, 17, 1},          {"key", 0, 0, 11, 1},           {"scale", 0, 0, 6, 1},
    {"chordSize", 3, 3, 5, 1},       {"inversion", 0, 0, 3, 1},      {"voicing", 0, 0, 3, 1},
    {"strum", 0, 0, 0.2, 0},         {"strumDown", 0, 0, 1, 1},      {"arp", 0, 0, 1, 1},
    {"arpMode", 0, 0, 5, 1},         {"arpRate", 3, 0, 5, 1},        {"arpOctaves", 1, 1, 4, 1},
    {"arpGate", 0.8, 0.05, 1, 0},    {"arpSwing", 0, 0, 0.75, 0},    {"bpm", 120, 20, 999, 0},
    {"macro1", 0, 0, 1, 0},          {"macro2", 0, 0, 1, 0},         {"macro3", 0, 0, 1, 0},
    {"macro4", 0, 0, 1, 0},          {"mod1Src", 6, 0, 13, 1},       {"mod1Dst", 13, 0, 16, 1},
    {"mod1Amt", 0.5, -1, 1, 0},      {"mod2Src", 0, 0, 13, 1},       {"mod2Dst", 0, 0, 16, 1},
    {"mod2Amt", 0, -1, 1, 0},        {"mod3Src", 0, 0, 13, 1},       {"mod3Dst", 0, 0, 16, 1},
    {"mod3Amt", 0, -1, 1, 0},        {"mod4Src", 0, 0, 13, 1},       {"mod4Dst", 0, 0, 16, 1},
    {"mod4Amt", 0, -1, 1, 0},        {"mod5Src", 0, 0, 13, 1},       {"mod5Dst", 0, 0, 16, 1},
    {"mod5Amt", 0, -1, 1, 0},        {"mod6Src", 0, 0, 13, 1},       {"mod6Dst", 0, 0, 16, 1},
    {"mod6Amt", 0, -1, 1, 0},        {"mod7Src", 0, 0, 13, 1},       {"mod7Dst", 0, 0, 16, 1},
    {"mod7Amt", 0, -1, 1, 0},        {"mod8Src", 0, 0, 13, 1},       {"mod8Dst", 0, 0, 16, 1},
    {"mod8Amt", 0, -1, 1, 0},        {"motion", 0, 0, 1, 1},         {"motionMode", 0, 0, 7, 1},
    {"motionRate", 0.6, 0.02, 20, 0}, {"motionDepth", 0.5, 0, 1, 0}, {"motionMix", 0.4, 0, 1, 0},
    {"echo", 0, 0, 1, 1},            {"echoMode", 1, 0, 2, 1},       {"echoSync", 2, 0, 5, 1},
    {"echoFeedback", 0.35, 0, 0.95, 0}, {"echoTone", 6000, 1000, 20000, 0}, {"echoMix", 0.25, 0, 1, 0},
    {"verb", 0, 0, 1, 1},            {"verbMode", 1, 0, 6, 1},       {"verbSize", 1, 0.5, 2, 0},
    {"verbDecay", 2.4, 0.1, 30, 0},  {"verbDamp", 0.5, 0, 1, 0},     {"verbMix", 0.25, 0, 1, 0},
    {"mpePress", 0.5, 0, 1, 0},      {"mpeTimbre", 0.5, 0, 1, 0},    {"engine", 1, 1, 2, 1},
}};

// Scans from the top and returns the first row whose name matches exactly. "gain" stands in both
// tables, so the caller must pass the right one. constexpr lets the result be used in constants,
// but a call outside a constant expression may scan the table at run time.
constexpr int rowOf(const auto& table, std::string_view name) {
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].name == name) return static_cast<int>(i);
  // An unknown name gives the same answer as the first row, so a misspelled global name reads
  // "gain" without any error.
  return 0;
}

// Index of a global row's value.
constexpr int global(std::string_view name) { return ZentOne::kGlobalBase + rowOf(kGlobalRows, name); }

// Echo time of each "echoSync" value, in beats.
constexpr double kEchoBeats[6] = {0.25, 0.5, 0.75, 1.0, 1.5, 2.0};

}  // namespace zent::instruments::one
