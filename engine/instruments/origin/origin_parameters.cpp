// Tables, names, lookup and the two ways of writing values.
#include "engine/instruments/origin/origin_parameters.h"
#include "engine/instruments/origin/origin_tables.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zent::instruments::origin {

namespace {

// The position in this array is the layer's number in every value index, so reordering the names
// would move values to other layers.
constexpr std::string_view kLayerNames[kLayers] = {"body", "detail", "texture", "pulse"};
constexpr std::string_view kSceneGlobals[5] = {"tone", "texture", "motion", "space", "echo"};
constexpr std::string_view kSceneLayerRows[3] = {"gain", "pan", "cutoff"};

// The base parameter of scene entry e, as an index of scene 0's layer or global row.
constexpr int sceneBase(int e) {
  // Entries 0 to 11 are three rows for each of the four layers, and those from 12 on are globals.
  // Entry 7 is layer 2, row 1, which is the pan of "texture".
  return e < 12 ? kLayerBase + kLayerParameters * (e / 3) + rowIn(kLayerRows, kSceneLayerRows[e % 3])
                : rowIn(kGlobalRows, kSceneGlobals[e - 12]);
}

// Gives the two parts of an entry's name; an empty layer marks a global. Both naming and lookup
// use it, so they cannot drift apart.
constexpr std::string_view sceneEntryRest(int e, std::string_view& layer) {
  layer = e < 12 ? kLayerNames[e / 3] : std::string_view{};
  return e < 12 ? kSceneLayerRows[e % 3] : kSceneGlobals[e - 12];
}

// Matches "<layer>.<row>" or "<global>" for scene entries, in place.
int sceneEntry(std::string_view rest) {
  for (int e = 0; e < kSceneEntries; ++e) {
    std::string_view layer;
    const std::string_view row = sceneEntryRest(e, layer);
    if (layer.empty()) {
      // Equal sizes are required before the layer branch below reads the dot's position, which
      // keeps that read inside the text.
      if (rest == row) return e;
    } else if (rest.size() == layer.size() + 1 + row.size() && rest.substr(0, layer.size()) == layer &&
               rest[layer.size()] == '.' && rest.substr(layer.size() + 1) == row) {
      return e;
    }
  }
  return -1;
}

// Clamping first and then rounding halves upwards, so 2.5 becomes 3. NaN would pass straight
// through, which is why both callers test for finite values first.
double clampAndRound(const OriginParameter& row, double x) {
  x = std::clamp(x, row.minimum, row.maximum);
  return row.integer ? std::floor(x + 0.5) : x;
}

constexpr size_t layerIndex(int layer, std::string_view row) {
  return static_cast<size_t>(kLayerBase + kLayerParameters * layer + rowIn(kLayerRows, row));
}

}  // namespace

const std::array<OriginParameter, kGlobals>& globalTable() { return kGlobalRows; }
const std::array<OriginParameter, kLayerParameters>& layerTable() { return kLayerRows; }

// Values lie in three spans: globals, then the layers one after another, then the scenes. An index
// outside them gives an empty string.
std::string parameterName(int index) {
  if (index < 0 || index >= kParameters) return {};
  if (index < kLayerBase) return std::string(kGlobalRows[static_cast<size_t>(index)].name);
  if (index < kSceneBase) {
    const int k = index - kLayerBase;
    std::string name(kLayerNames[k / kLayerParameters]);
    name += '.';
    name += kLayerRows[static_cast<size_t>(k % kLayerParameters)].name;
    return name;
  }
  const int k = index - kSceneBase;
  std::string name = "s";
  name += static_cast<char>('0' + k / kSceneEntries);
  name += '.';
  std::string_view layer;
  const std::string_view row = sceneEntryRest(k % kSceneEntries, layer);
  if (!layer.empty()) {
    name += layer;
    name += '.';
  }
  name += row;
  return name;
}

// The reverse of parameterName. Globals are tried first, and a known layer prefix with an unknown
// row ends the search with -1.
int parameterIndex(const char* name, size_t length) {
  if (name == nullptr) return -1;
  const std::string_view text(name, length);
  const int global = rowIn(kGlobalRows, text);
  if (global >= 0) return global;
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string_view prefix = kLayerNames[layer];
    if (text.size() > prefix.size() + 1 && text.substr(0, prefix.size()) == prefix && text[prefix.size()] == '.') {
      const int row = rowIn(kLayerRows, text.substr(prefix.size() + 1));
      return row < 0 ? -1 : kLayerBase + kLayerParameters * layer + row;
    }
  }
  // The length test makes the three character reads valid and leaves at least one character for
  // the entry. In "s2.detail.pan" the scene is 2 and the entry is 4.
  if (text.size() >= 4 && text[0] == 's' && text[1] >= '0' && text[1] <= '3' && text[2] == '.') {
    const int entry = sceneEntry(text.substr(3));
    if (entry >= 0) return kSceneBase + kSceneEntries * (text[1] - '0') + entry;
  }
  return -1;
}

int sceneBaseIndex(int entry) { return sceneBase(entry); }

// A scene entry uses the row of the parameter it stands for, so both share limits and rounding.
// The index is not checked here; callers must pass a valid one.
const OriginParameter& rowFor(int index) {
  if (index >= kSceneBase) index = sceneBase((index - kSceneBase) % kSceneEntries);
  if (index < kLayerBase) return kGlobalRows[static_cast<size_t>(index)];
  return kLayerRows[static_cast<size_t>((index - kLayerBase) % kLayerParameters)];
}

void applyPrepareValues(std::vector<double>& values, const std::vector<EngineParameter>& given) {
  values.resize(kParameters);
  // Defaults go in first, then the per-layer differences, then the given pairs, so a given value
  // wins and the last of several with the same name stays.
  for (int i = 0; i < kSceneBase; ++i) values[static_cast<size_t>(i)] = rowFor(i).defaultValue;
  values[layerIndex(0, "on")] = 1;
  values[layerIndex(1, "tone")] = 1;
  values[layerIndex(2, "tone")] = 6;
  values[layerIndex(2, "mode")] = 2;
  values[layerIndex(3, "tone")] = 3;
  values[layerIndex(3, "pulse")] = 1;
  // Scene entries have no default: NaN marks them as holding no value, just as writeLive stores it
  // for a non-finite input.
  std::fill(values.begin() + kSceneBase, values.end(), std::numeric_limits<double>::quiet_NaN());
  for (const EngineParameter& pair : given) {
    const int i = parameterIndex(pair.name.data(), pair.name.size());
    // Unknown names and non-finite values are skipped, leaving whatever the steps above put there.
    if (i < 0 || !std::isfinite(pair.value)) continue;
    values[static_cast<size_t>(i)] = clampAndRound(rowFor(i), pair.value);
  }
}

// Globals and scene entries can always change while playing. Among layer rows, whole-number ones
// are fixed after preparation, apart from the three switches named here.
bool changesLive(int index) {
  if (index < kLayerBase || index >= kSceneBase) return true;
  const OriginParameter& row = rowFor(index);
  return !row.integer || row.name == "on" || row.name == "mute" || row.name == "solo";
}

// The size test rejects writes before applyPrepareValues has sized the vector. The layer argument
// is set only when Written::Layer is returned, so callers must not read it otherwise.
Written writeLive(std::vector<double>& values, int index, double value, int& layer) {
  if (index < 0 || index >= kParameters || values.size() != static_cast<size_t>(kParameters)) return Written::Nothing;
  const OriginParameter& row = rowFor(index);
  double& slot = values[static_cast<size_t>(index)];
  if (index >= kSceneBase) {
    // A non-finite value empties a scene entry, whereas further down it returns a global or layer
    // value to its default.
    slot = std::isfinite(value) ? clampAndRound(row, value) : std::numeric_limits<double>::quiet_NaN();
    return Written::Scene;
  }
  if (!changesLive(index)) return Written::Nothing;
  slot = std::isfinite(value) ? clampAndRound(row, value) : row.defaultValue;
  if (index < kLayerBase) return Written::Global;
  layer = (index - kLayerBase) / kLayerParameters;
  return Written::Layer;
}

}  // namespace zent::instruments::origin
