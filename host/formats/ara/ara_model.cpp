/*
 * Turns the JSON text of ARA_MODEL into a Model, checking it on the way. Model::parse reads the
 * root object and hands its lists to one reader per kind: sources, regions, tempo, signatures. The
 * sources must come before the regions, because the set of source ids gathered there is what the
 * regions are checked against. The first fault ends the parse with a message in error and may
 * leave the output partly filled. Tempo and signatures are optional and get defaults.
 */
#include "host/formats/ara/ara_model.h"

#include <cmath>
#include <set>

#include "shared/json/json.h"

namespace zent::host::ara {
namespace {

// Leaves out untouched when the member is absent or not a string. That is why the optional names
// can be read with the result ignored: they simply stay empty.
bool stringMember(const JsonValue& object, const char* name, std::string& out) {
  const JsonValue* v = jsonMember(object, name);
  if (!v || v->kind != JsonValue::String) return false;
  out = v->text;
  return true;
}

bool numberMember(const JsonValue& object, const char* name, double& out) {
  const JsonValue* v = jsonMember(object, name);
  // Infinite and NaN values are refused here, so the range and order tests further on compare
  // ordinary numbers.
  if (!v || v->kind != JsonValue::Number || !std::isfinite(v->number)) return false;
  out = v->number;
  return true;
}

// An absent member and one of another type both give null. A "tempo" that is not an array is thus
// treated like no tempo at all.
const JsonValue* arrayMember(const JsonValue& object, const char* name) {
  const JsonValue* v = jsonMember(object, name);
  return v && v->kind == JsonValue::Array ? v : nullptr;
}

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

bool readSources(const JsonValue& list, Model& out, std::set<std::string>& ids, std::string& error) {
  for (const JsonValue& item : list.items) {
    ModelSource source;
    if (item.kind != JsonValue::Object || !stringMember(item, "id", source.id) ||
        !stringMember(item, "path", source.path) || source.id.empty() || source.path.empty()) {
      return fail(error, "each source needs {id, path}");
    }
    stringMember(item, "name", source.name);
    // The id is copied into the set before the source is moved away on the next line. The set also
    // serves readRegions afterwards.
    if (!ids.insert(source.id).second) return fail(error, "two sources have the id " + source.id);
    out.sources.push_back(std::move(source));
  }
  return true;
}

bool readRegions(const JsonValue& list, Model& out, const std::set<std::string>& sourceIds, std::string& error) {
  std::set<std::string> ids;
  for (const JsonValue& item : list.items) {
    ModelRegion region;
    if (item.kind != JsonValue::Object || !stringMember(item, "id", region.id) ||
        !stringMember(item, "source", region.source) || !numberMember(item, "start", region.start) ||
        !numberMember(item, "duration", region.duration) || !numberMember(item, "at", region.at) ||
        region.id.empty()) {
      return fail(error, "each region needs {id, source, start, duration, at}");
    }
    stringMember(item, "name", region.name);
    if (!sourceIds.count(region.source)) {
      return fail(error, "region " + region.id + " names no source of the model (" + region.source + ")");
    }
    // A start of 0 is allowed, a duration of 0 is not. The timeline position "at" has no bound, so
    // a negative one passes.
    if (!(region.start >= 0.0) || !(region.duration > 0.0)) {
      return fail(error, "region " + region.id + " needs start >= 0 and duration > 0");
    }
    if (!ids.insert(region.id).second) return fail(error, "two regions have the id " + region.id);
    out.regions.push_back(std::move(region));
  }
  return true;
}

bool readTempo(const JsonValue* list, Model& out, std::string& error) {
  if (list) {
    for (const JsonValue& item : list->items) {
      TempoPoint point;
      if (item.kind != JsonValue::Object || !numberMember(item, "time", point.time) ||
          !numberMember(item, "beat", point.beat)) {
        return fail(error, "each tempo point needs {time, beat}");
      }
      // Both values must rise strictly. After {0, 0} and {0.5, 1}, a point {0.5, 2} is refused
      // because its time does not rise.
      if (!out.tempo.empty() && (!(out.tempo.back().time < point.time) || !(out.tempo.back().beat < point.beat))) {
        return fail(error, "tempo points must rise in both time and beat");
      }
      out.tempo.push_back(point);
    }
  }
  // A tempo needs the distance between two points, so a single given point is replaced as well.
  // The default of one beat per 0.5 s is 120 beats a minute.
  if (out.tempo.size() < 2) out.tempo = {{0.0, 0.0}, {0.5, 1.0}};
  return true;
}

bool readSignatures(const JsonValue* list, Model& out, std::string& error) {
  if (list) {
    for (const JsonValue& item : list->items) {
      double beat = 0.0, numerator = 0.0, denominator = 0.0;
      if (item.kind != JsonValue::Object || !numberMember(item, "beat", beat) ||
          !numberMember(item, "numerator", numerator) || !numberMember(item, "denominator", denominator) ||
          numerator < 1.0 || numerator > 64.0 || denominator < 1.0 || denominator > 64.0) {
        return fail(error, "each signature needs {beat, numerator, denominator}");
      }
      // Fractions are cut off, so a numerator of 4.9 becomes 4. The range test above keeps the
      // conversion within int32_t.
      out.signatures.push_back({beat, int32_t(numerator), int32_t(denominator)});
    }
  }
  if (out.signatures.empty()) out.signatures.push_back({0.0, 4, 4});
  return true;
}

}  // namespace

bool Model::parse(const uint8_t* data, size_t size, Model& out, std::string& error) {
  // Starts from an empty model, so nothing of an earlier parse remains and the tempo checks begin
  // without a previous point.
  out = Model();
  JsonValue root;
  if (!parseJson(reinterpret_cast<const char*>(data), size, root, error)) return false;
  if (root.kind != JsonValue::Object) return fail(error, "ARA_MODEL is a JSON object");
  stringMember(root, "name", out.name);
  const JsonValue* sources = arrayMember(root, "sources");
  const JsonValue* regions = arrayMember(root, "regions");
  if (!sources || !regions) return fail(error, "ARA_MODEL needs {sources: [...], regions: [...]}");
  // Checked before the items are read, so an oversized list costs no further work. Exactly
  // kMostElements is still accepted.
  if (sources->items.size() > kMostElements || regions->items.size() > kMostElements) {
    return fail(error, "ARA_MODEL names too many sources or regions");
  }
  std::set<std::string> sourceIds;
  return readSources(*sources, out, sourceIds, error) && readRegions(*regions, out, sourceIds, error) &&
         readTempo(arrayMember(root, "tempo"), out, error) &&
         readSignatures(arrayMember(root, "signatures"), out, error);
}

}  // namespace zent::host::ara
