// The two parameter tables of zent-origin (82 global rows, 62 layer rows
// shared by the four layers) and lookups of rows by name, usable at compile
// time.
#pragma once

#include <array>
#include <string_view>

#include "engine/instruments/origin/origin_parameters.h"

namespace zent::instruments::origin {

// Fixes the order, defaults and ranges of the global and layer settings, and turns names into row
// numbers during compilation. A row's place is its number, so inserting or moving one shifts the
// rows after it and the parameter indexes built on them. Here the row number is the parameter
// index itself, as global values occupy 0..81. layerRow and globalRow scan the arrays through
// rowIn, so code that asks by name follows a reorder once rebuilt. Too many rows do not compile,
// but too few leave empty-named rows at the end, so kGlobals must match the count.
inline constexpr std::array<OriginParameter, kGlobals> kGlobalRows = {{
    {"bpm", 120, 20, 999, false},          {"gain", 0, -60, 12, false},
    {"polyphony", 12, 1, 16, true},        {"bend", 2, 0, 24, true},
    {"morphX", 0, 0, 1, false},            {"morphY", 0, 0, 1, false},
    {"tone", 50, 0, 100, false},           {"texture", 50, 0, 100, false},
    {"motion", 0, 0, 100, false},          {"space", 0, 0, 100, false},
    {"seed", 1, 0, 9999, true},            {"lfo1Shape", 0, 0, 5, true},
    {"lfo1Rate", 2, 0.02, 20, false},      {"lfo1Sync", 0, 0, 9, true},
    {"lfo1Retrig", 1, 0, 1, true},         {"lfo1Delay", 0, 0, 5000, false},
    {"lfo2Shape", 1, 0, 5, true},          {"lfo2Rate", 0.25, 0.02, 20, false},
    {"lfo2Sync", 0, 0, 9, true},           {"lfo2Retrig", 0, 0, 1, true},
    {"lfo2Delay", 0, 0, 5000, false},      {"env1Attack", 10, 0, 10000, false},
    {"env1Decay", 400, 0, 10000, false},   {"env1Sustain", 0, 0, 100, false},
    {"env1Release", 400, 0, 15000, false}, {"env2Attack", 600, 0, 10000, false},
    {"env2Decay", 1500, 0, 10000, false},  {"env2Sustain", 60, 0, 100, false},
    {"env2Release", 1200, 0, 15000, false},
    {"mod1Src", 0, 0, 16, true},  {"mod1Dst", 0, 0, 15, true},  {"mod1Layer", 0, 0, 4, true},  {"mod1Amount", 0, -100, 100, false},
    {"mod2Src", 0, 0, 16, true},  {"mod2Dst", 0, 0, 15, true},  {"mod2Layer", 0, 0, 4, true},  {"mod2Amount", 0, -100, 100, false},
    {"mod3Src", 0, 0, 16, true},  {"mod3Dst", 0, 0, 15, true},  {"mod3Layer", 0, 0, 4, true},  {"mod3Amount", 0, -100, 100, false},
    {"mod4Src", 0, 0, 16, true},  {"mod4Dst", 0, 0, 15, true},  {"mod4Layer", 0, 0, 4, true},  {"mod4Amount", 0, -100, 100, false},
    {"mod5Src", 0, 0, 16, true},  {"mod5Dst", 0, 0, 15, true},  {"mod5Layer", 0, 0, 4, true},  {"mod5Amount", 0, -100, 100, false},
    {"mod6Src", 0, 0, 16, true},  {"mod6Dst", 0, 0, 15, true},  {"mod6Layer", 0, 0, 4, true},  {"mod6Amount", 0, -100, 100, false},
    {"mod7Src", 10, 0, 16, true}, {"mod7Dst", 4, 0, 15, true},  {"mod7Layer", 0, 0, 4, true},  {"mod7Amount", 40, -100, 100, false},
    {"mod8Src", 11, 0, 16, true}, {"mod8Dst", 2, 0, 15, true},  {"mod8Layer", 0, 0, 4, true},  {"mod8Amount", 50, -100, 100, false},
    {"echo", 0, 0, 100, false},            {"echoSync", 2, 0, 5, true},
    {"echoFeedback", 35, 0, 95, false},    {"echoTone", 6000, 1000, 20000, false},
    {"echoMode", 1, 0, 2, true},           {"freeze", 0, 0, 1, false},
    {"seq", 0, 0, 1, true},                {"seqSteps", 4, 1, 8, true},
    {"seqRate", 2, 0, 5, true},            {"seqGlide", 25, 0, 100, false},
    {"seq1", 0, 0, 4, true}, {"seq2", 1, 0, 4, true}, {"seq3", 2, 0, 4, true}, {"seq4", 3, 0, 4, true},
    {"seq5", 0, 0, 4, true}, {"seq6", 1, 0, 4, true}, {"seq7", 2, 0, 4, true}, {"seq8", 3, 0, 4, true},
    {"perfKeys", 0, 0, 1, true},           {"perfBase", 24, 0, 116, true},
    {"perfGlide", 120, 0, 2000, false},
}};

// One copy serves the four layers, so a range changed here changes for each of them. With the
// layer blocks end to end from kLayerBase, row r of layer L has index 82 + 62 * L + r: cutoff is
// row 22, so for layer 1, counted from 0, it is 166. Some limits are tied to other code: rate's
// 0..4 matches the five step lengths of pulseStepFrames, tone's 0..15 the built-in tones, and the
// cutoff minimum of 20 keeps the log2 in sceneValue finite. The default pattern 65535 has 16 bits
// set, one for each of 16 steps.
inline constexpr std::array<OriginParameter, kLayerParameters> kLayerRows = {{
    {"on", 0, 0, 1, true},            {"sample", -1, -1, 1023, true},   {"tone", 0, 0, 15, true},
    {"mode", 0, 0, 2, true},          {"root", 60, 0, 127, true},       {"tune", 0, -24, 24, true},
    {"fine", 0, -100, 100, false},    {"gain", 0, -60, 12, false},      {"pan", 0, -1, 1, false},
    {"mute", 0, 0, 1, true},          {"solo", 0, 0, 1, true},          {"start", 0, 0, 1, false},
    {"end", 1, 0, 1, false},          {"loop", 1, 0, 1, true},          {"loopStart", 0.25, 0, 1, false},
    {"loopEnd", 1, 0, 1, false},      {"xfade", 24, 0, 500, false},     {"reverse", 0, 0, 1, true},
    {"attack", 8, 0, 5000, false},    {"decay", 240, 0, 10000, false},  {"sustain", 72, 0, 100, false},
    {"release", 680, 0, 15000, false}, {"cutoff", 20000, 20, 20000, false}, {"resonance", 0, 0, 100, false},
    {"env", 0, -100, 100, false},     {"velocity", 70, 0, 100, false},  {"keyLo", 0, 0, 127, true},
    {"keyHi", 127, 0, 127, true},     {"slices", 8, 2, 16, true},       {"grain", 80, 10, 500, false},
    {"density", 20, 1, 100, false},   {"position", 0.5, 0, 1, false},   {"spray", 0.2, 0, 1, false},
    {"spread", 0.5, 0, 1, false},     {"jitter", 8, 0, 100, false},     {"pulse", 0, 0, 1, true},
    {"rate", 2, 0, 4, true},          {"pattern", 65535, 0, 65535, true}, {"steps", 16, 1, 16, true},
    {"gate", 50, 5, 100, false},      {"swing", 0, 0, 75, false},       {"chance", 100, 0, 100, false},
    {"slicing", 0, 0, 1, true},
    {"mark1", 0, 0, 1, false},  {"mark2", 0, 0, 1, false},  {"mark3", 0, 0, 1, false},  {"mark4", 0, 0, 1, false},
    {"mark5", 0, 0, 1, false},  {"mark6", 0, 0, 1, false},  {"mark7", 0, 0, 1, false},  {"mark8", 0, 0, 1, false},
    {"mark9", 0, 0, 1, false},  {"mark10", 0, 0, 1, false}, {"mark11", 0, 0, 1, false}, {"mark12", 0, 0, 1, false},
    {"mark13", 0, 0, 1, false}, {"mark14", 0, 0, 1, false}, {"mark15", 0, 0, 1, false},
    {"beats", 0, 0, 256, false},      {"filterType", 0, 0, 4, true},    {"drive", 0, 0, 100, false},
    {"scan", 0, -100, 100, false},
}};

// Linear scan over whole names, case included, that returns the first match; a second row with the
// same name could never be found. Being constexpr lets the consteval lookups below run it.
constexpr int rowIn(const auto& table, std::string_view name) {
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].name == name) return static_cast<int>(i);
  return -1;
}

// Row of a layer or global parameter's name, found while compiling.
// An unknown name does not compile.
consteval int layerRow(std::string_view name) {
  const int row = rowIn(kLayerRows, name);
  // A throw reached during constant evaluation is a compile error, so this never becomes a runtime
  // exception. Without the check, -1 would pass on as a row number.
  if (row < 0) throw "no such layer parameter";
  return row;
}
// The result is also an index into the full parameter list, for example 10 for "seed", whereas a
// layerRow result still needs its layer's offset.
consteval int globalRow(std::string_view name) {
  const int row = rowIn(kGlobalRows, name);
  if (row < 0) throw "no such global parameter";
  return row;
}

}  // namespace zent::instruments::origin
