// The parameter space of zent-origin: 82 global values, four layers of 62
// and four scenes of 17, their names and ranges, the lookup by name, and the
// rules by which values are written at prepare and while playing. The
// instrument owns the values; these functions only read and write them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/instruments/note_engine.h"

namespace zent::instruments {

// One row of a parameter table; integer rows are rounded with floor(x + 0.5).
struct OriginParameter {
  std::string_view name;
  double defaultValue;
  double minimum;
  double maximum;
  bool integer;
};

namespace origin {

constexpr int kGlobals = 82;
constexpr int kLayers = 4;
constexpr int kLayerParameters = 62;
constexpr int kLayerBase = kGlobals;                                 // 82
constexpr int kSceneBase = kLayerBase + kLayers * kLayerParameters;  // 330
constexpr int kScenes = 4;
constexpr int kSceneEntries = 17;
constexpr int kParameters = kSceneBase + kScenes * kSceneEntries;  // 398

const std::array<OriginParameter, kGlobals>& globalTable();
const std::array<OriginParameter, kLayerParameters>& layerTable();

// "bpm", "texture.grain", "s2.detail.cutoff"; empty outside 0..397.
std::string parameterName(int index);
// The exactly matching name's index (case-sensitive), -1 when none.
// Allocates nothing.
int parameterIndex(const char* name, size_t length);

// The parameter a scene entry 0..16 replaces: a layer's gain, pan or cutoff
// (entries 3L, 3L + 1, 3L + 2) or the global tone, texture, motion, space, echo.
int sceneBaseIndex(int entry);

// The row giving range and integer flag of an index in 0..397 (scene
// entries take their base row).
const OriginParameter& rowFor(int index);

// Table defaults, the layer overrides and unset scenes (NaN), then the given
// pairs in order: unknown names and values that are not finite skipped,
// the rest clamped and rounded. Resizes `values` to 398.
void applyPrepareValues(std::vector<double>& values, const std::vector<EngineParameter>& given);

// Whether a live write changes the parameter: every global and scene entry,
// and a layer's switches and continuous values (its other whole-number
// settings are set at prepare only).
bool changesLive(int index);

// What a live write changed.
enum class Written { Nothing, Scene, Layer, Global };

// The live write into values of 398 entries. For Written::Layer, `layer`
// receives the layer's number.
Written writeLive(std::vector<double>& values, int index, double value, int& layer);

}  // namespace origin
}  // namespace zent::instruments
