/*
 * Turns a JSON tags file into a TagSet. readTags loads the text and puts the path before any parse
 * error; parseTags then reads the release, lyrics and broadcast objects in that order, with tables
 * of names and member pointers driving the plain text fields and tagText applying the same text
 * rules to each. Missing parts are no error. A refusal stops at once, so after false the set may
 * be half filled.
 */
#include "engine/render/tags_file.h"

#include <cmath>
#include <new>

#include "engine/render/input_file.h"
#include "shared/json/text_codes.h"

namespace zent::engine {
namespace {

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// A member that must be an object when present; nullptr when missing.
bool objectMember(const JsonValue& root, const char* name, const JsonValue*& out, std::string& error,
                  const char* refusal) {
  out = jsonMember(root, name);
  if (out && out->kind != JsonValue::Object) return fail(error, refusal);
  return true;
}

struct TextRow {
  const char* name;
  std::string TagSet::*member;
};

// A row added here is parsed, listed by releaseFields and counted by hasTags.
const TextRow kReleaseRows[] = {
    {"title", &TagSet::title}, {"artist", &TagSet::artist},   {"album", &TagSet::album},
    {"year", &TagSet::year},   {"genre", &TagSet::genre},     {"track", &TagSet::track},
    {"isrc", &TagSet::isrc},   {"comment", &TagSet::comment}, {"copyright", &TagSet::copyright},
};

struct BroadcastRow {
  const char* name;
  std::string BroadcastTags::*member;
};

const BroadcastRow kBroadcastRows[] = {
    {"description", &BroadcastTags::description},
    {"originatorReference", &BroadcastTags::originatorReference},
    {"date", &BroadcastTags::date},
    {"time", &BroadcastTags::time},
};

// Powers of two are exact as doubles, while the largest 64-bit integers are not, so the range
// checks refuse from these values up.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kMaxLyricMs = 4294967295.0;

bool readLyrics(const JsonValue& lyrics, TagSet& tags, std::string& error) {
  if (!tagText(&lyrics, "text", tags.lyrics, error)) return false;
  const JsonValue* lines = jsonMember(lyrics, "lines");
  if (!lines) return true;
  if (lines->kind != JsonValue::Array) return fail(error, "the tags' timed lyrics are not a list");
  for (const JsonValue& item : lines->items) {
    const JsonValue* ms = item.kind == JsonValue::Object ? jsonMember(item, "ms") : nullptr;
    if (!ms || ms->kind != JsonValue::Number || !std::isfinite(ms->number) || ms->number < 0 ||
        ms->number > kMaxLyricMs)
      return fail(error, "a timed lyric line has no time");
    TimedLyric line;
    // Fractions are dropped: 1500.9 ms becomes 1500.
    line.time = static_cast<int64_t>(std::floor(ms->number));
    // A line without text is kept, with its time and an empty text.
    if (!tagText(&item, "text", line.text, error)) return false;
    tags.timedLyrics.push_back(std::move(line));
  }
  return true;
}

bool readBroadcast(const JsonValue& broadcast, BroadcastTags& b, std::string& error) {
  for (const BroadcastRow& row : kBroadcastRows)
    if (!tagText(&broadcast, row.name, b.*row.member, error)) return false;
  // Read into a local first because tagText clears its target: a missing or empty originator keeps
  // the one BroadcastTags starts with.
  std::string originator;
  if (!tagText(&broadcast, "originator", originator, error)) return false;
  if (!originator.empty()) b.originator = originator;
  const JsonValue* ref = jsonMember(broadcast, "timeReference");
  // A negative, subnormal, infinite or NaN value is passed over and leaves the field as it was; a
  // finite value of 2^64 or above is refused, as it would not fit the cast.
  if (ref && ref->kind == JsonValue::Number && (ref->number == 0.0 || std::isnormal(ref->number)) &&
      ref->number >= 0) {
    if (ref->number >= kTwo64)
      return fail(error, "the tags' broadcast timeReference is out of range: give a sample count below 2^64");
    b.timeReference = static_cast<uint64_t>(std::floor(ref->number));
  }
  return true;
}

}  // namespace

// Reads one member as text. A null object or a missing member gives an empty text and true, and so
// does a value that is neither text nor a whole number, such as 1.5. A whole number is written out
// in digits, so a year may be given as 2024 without quotes.
bool tagText(const JsonValue* object, const char* name, std::string& text, std::string& error) {
  text.clear();
  const JsonValue* v = object ? jsonMember(*object, name) : nullptr;
  if (!v) return true;
  if (v->kind == JsonValue::String) {
    // Every writer takes the text as UTF-8 up to its end: a NUL would cut it
    // short in some formats, and bytes that are no UTF-8 would pass into
    // others as they are.
    if (v->text.find('\0') != std::string::npos)
      return fail(error, std::string("the tags' ") + name + " holds a NUL character");
    if (!wellFormedUtf8(v->text)) return fail(error, std::string("the tags' ") + name + " is not UTF-8");
    text = v->text;
  } else if (v->kind == JsonValue::Number && std::isfinite(v->number) && v->number == std::floor(v->number)) {
    // Checked before the cast, which is undefined for a double outside the range of int64_t; -2^63
    // itself still fits.
    if (v->number < -kTwo63 || v->number >= kTwo63)
      return fail(error, std::string("the tags' ") + name + " is a number out of range: write it as text");
    text = std::to_string(static_cast<int64_t>(v->number));
  }
  return true;
}

std::vector<ReleaseField> releaseFields() {
  std::vector<ReleaseField> fields;
  for (const TextRow& row : kReleaseRows) fields.push_back({row.name, row.member});
  return fields;
}

// Broadcast fields do not count: a set holding nothing else gives false.
bool hasTags(const TagSet& tags) {
  for (const TextRow& row : kReleaseRows)
    if (!(tags.*row.member).empty()) return true;
  return !tags.lyrics.empty() || !tags.timedLyrics.empty();
}

bool parseTags(const std::string& text, TagSet& tags, std::string& error) {
  JsonValue root;
  try {
    if (!parseJson(text.data(), text.size(), root, error)) return false;
  } catch (const std::bad_alloc&) {
    return fail(error, "not enough memory for the tags");
  }
  if (root.kind != JsonValue::Object) return fail(error, "the tags are not a JSON object");
  // Reset once the root is known to be an object, so text that does not parse leaves the caller's
  // set as it was.
  tags = TagSet();
  const JsonValue *release = nullptr, *lyrics = nullptr, *broadcast = nullptr;
  if (!objectMember(root, "release", release, error, "the tags' release is not an object")) return false;
  for (const TextRow& row : kReleaseRows)
    if (!tagText(release, row.name, tags.*row.member, error)) return false;
  if (!objectMember(root, "lyrics", lyrics, error, "the tags' lyrics are not an object")) return false;
  if (lyrics && !readLyrics(*lyrics, tags, error)) return false;
  if (!objectMember(root, "broadcast", broadcast, error, "the tags' broadcast is not an object")) return false;
  if (broadcast && !readBroadcast(*broadcast, tags.broadcast, error)) return false;
  return true;
}

bool readTags(const std::string& path, TagSet& tags, std::string& error) {
  std::string text;
  if (!readInputFile(path, "the tags " + path, text, error)) return false;
  // The new message is built from the old error before fail assigns it.
  if (!parseTags(text, tags, error)) return fail(error, path + ": " + error);
  return true;
}

}  // namespace zent::engine
