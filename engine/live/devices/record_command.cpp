/*
 * Reads a record command from JSON text into a RecordCommand and its list of RecordFile entries.
 * parseRecordCommand takes the command's own members first and then hands each file to readFile,
 * which needs the start time already set. Most optional members of the wrong kind are treated as
 * absent, whereas a bad required member, correction or printParams ends the parse with a message
 * in error. jsonValueText goes the other way and writes a parsed value back as compact text.
 */
#include "engine/live/devices/record_command.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "engine/live/devices/command_options.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {

namespace {

constexpr size_t kMostPrintParams = 64;

// Truncation toward zero, saturating beyond the type's range (NaN as 0).
template <typename Int>
Int truncated(double x) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(x)) return 0;
  if (x <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  // The largest int64_t rounds up to 2^63 as a double, one past the range, so the test must be >=
  // for that value to saturate instead of reaching the cast.
  if (x >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(x);
}

// Returns null both for a missing member and for one of another kind, so "bits": "24" is treated
// as if bits had not been given.
const JsonValue* member(const JsonValue& object, const char* name, JsonValue::Kind kind) {
  const JsonValue* v = jsonMember(object, name);
  return v && v->kind == kind ? v : nullptr;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool readFile(const JsonValue& item, const RecordCommand& command, RecordFile& file, std::string& error) {
  const JsonValue* id = member(item, "id", JsonValue::String);
  const JsonValue* name = member(item, "name", JsonValue::String);
  const JsonValue* trackId = member(item, "trackId", JsonValue::String);
  const JsonValue* trackName = member(item, "trackName", JsonValue::String);
  const JsonValue* description = member(item, "description", JsonValue::String);
  if (!id || !name || !trackId || !trackName || !description) {
    error = "a file of a record command has an id, a name, a track and a description";
    return false;
  }
  // Starts from the defaults, so optional members that are not given keep them.
  file = RecordFile{};
  file.id = id->text;
  file.name = name->text;
  file.trackId = trackId->text;
  file.trackName = trackName->text;
  file.description = description->text;
  if (const JsonValue* v = member(item, "role", JsonValue::String)) file.role = v->text;
  if (const JsonValue* v = member(item, "printed", JsonValue::String)) file.printed = v->text;
  // Any kind of value is accepted here, so the kind is not checked; the value is kept as JSON
  // text, and null counts as absent.
  if (const JsonValue* v = jsonMember(item, "print"); v && v->kind != JsonValue::Null) file.print = jsonValueText(*v);
  const JsonValue* date = member(item, "date", JsonValue::Number);
  // The fallback relies on parseRecordCommand having filled startedAt before it reads the files.
  file.date = date ? truncated<int64_t>(date->number) : command.startedAt;
  if (const JsonValue* v = member(item, "channels", JsonValue::Number)) file.channels = truncated<int32_t>(v->number);
  if (const JsonValue* v = member(item, "bits", JsonValue::Number)) file.bits = truncated<int32_t>(v->number);
  if (const JsonValue* v = member(item, "input", JsonValue::Number)) file.input = truncated<int32_t>(v->number);
  if (const JsonValue* v = member(item, "gain", JsonValue::Number)) file.gain = v->number;
  const JsonValue* params = jsonMember(item, "printParams");
  if (params && params->kind != JsonValue::Null) {
    // Absent and null both mean no parameters. Anything else must be an object of at most 64
    // members, and one value that is not a finite number rejects the whole command.
    if (params->kind != JsonValue::Object || params->members.size() > kMostPrintParams) {
      error = "a printed take's printParams are the stage's settings by name";
      return false;
    }
    for (const JsonMember& m : params->members) {
      if (m.value.kind != JsonValue::Number || !std::isfinite(m.value.number)) {
        error = "a printed take's " + m.name + " is not a number";
        return false;
      }
      file.printParams.push_back({m.name, m.value.number});
    }
  }
  return true;
}

}  // namespace

// NaN marks latency and at as not given, since 0 could be a real value; test them with std::isnan,
// because NaN equals nothing. An infinite windowTo leaves the window open at its end.
RecordCommand::RecordCommand()
    : latency(std::numeric_limits<double>::quiet_NaN()),
      windowTo(std::numeric_limits<double>::infinity()),
      at(std::numeric_limits<double>::quiet_NaN()) {}

bool parseRecordCommand(const std::string& text, RecordCommand& out, std::string& error) {
  JsonValue root;
  if (!parseJson(text.data(), text.size(), root, error)) return false;
  if (root.kind != JsonValue::Object) {
    error = "a record command is a JSON object";
    return false;
  }
  // Text that is not a JSON object leaves the caller's command as it was. Failures after this
  // point leave it partly filled, so it is usable only when the result is true.
  out = RecordCommand{};
  const JsonValue* project = member(root, "project", JsonValue::String);
  const JsonValue* session = member(root, "session", JsonValue::String);
  // An empty project would put the take and its journal at the file system's root.
  if (!project || project->text.empty() || !session) {
    error = "a record command names its project and its session";
    return false;
  }
  out.project = project->text;
  out.session = session->text;
  const JsonValue* startedAt = member(root, "startedAt", JsonValue::Number);
  out.startedAt = startedAt ? truncated<int64_t>(startedAt->number) : nowMs();
  if (const JsonValue* v = member(root, "bits", JsonValue::Number)) out.bits = truncated<int32_t>(v->number);
  if (const JsonValue* v = member(root, "latency", JsonValue::Number)) out.latency = v->number;
  // Stricter than latency above: a correction of the wrong kind is an error instead of being
  // skipped, and only null or absence leaves the default.
  if (const JsonValue* v = jsonMember(root, "correction"); v && v->kind != JsonValue::Null) {
    if (v->kind != JsonValue::Number || !std::isfinite(v->number)) {
      error = "a record command's correction is a number of frames";
      return false;
    }
    out.correction = v->number;
  }
  if (const JsonValue* v = member(root, "at", JsonValue::Number)) out.at = v->number;
  if (const JsonValue* v = member(root, "window", JsonValue::Object)) {
    // Each end has its own default: a window with only "from": 2 runs from 2 without end.
    out.windowFrom = jsonNumberOr(*v, "from", 0.0);
    out.windowTo = jsonNumberOr(*v, "to", std::numeric_limits<double>::infinity());
  }
  if (const JsonValue* v = member(root, "loop", JsonValue::Bool)) out.loop = v->boolean;
  const JsonValue* files = member(root, "files", JsonValue::Array);
  if (!files || files->items.empty()) {
    error = "a record command has files";
    return false;
  }
  for (const JsonValue& item : files->items) {
    RecordFile file;
    // The first bad file ends the parse; the files read before it stay in out.
    if (!readFile(item, out, file, error)) return false;
    out.files.push_back(std::move(file));
  }
  return true;
}

// Calls itself for nested values and writes no spaces, so { "a": [1, true] } becomes
// {"a":[1,true]}. Members keep the order they have in the parsed object.
std::string jsonValueText(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Null:
      return "null";
    case JsonValue::Bool:
      return value.boolean ? "true" : "false";
    case JsonValue::Number:
      return jsonShortNumber(value.number);
    case JsonValue::String:
      return jsonQuoteShort(value.text);
    case JsonValue::Array: {
      std::string text = "[";
      for (size_t i = 0; i < value.items.size(); ++i) text += (i ? "," : "") + jsonValueText(value.items[i]);
      return text + "]";
    }
    case JsonValue::Object: {
      std::string text = "{";
      for (size_t i = 0; i < value.members.size(); ++i) {
        text += (i ? "," : "") + jsonQuoteShort(value.members[i].name) + ":" + jsonValueText(value.members[i].value);
      }
      return text + "}";
    }
  }
  return "null";
}

}  // namespace zent::engine::live
