// The tags file: a JSON object with "release", "lyrics" and "broadcast",
// read into a delivery's TagSet. Texts are taken as the JSON reader gives
// them; whole numbers in text members become their decimal digits.
// Pure apart from reading the file; any thread.
//
// Failure sentences (readTags prefixes all but the first with the path and ": "):
//   the input reader's sentences (input_file.h) with the label "the tags " path
//   the JSON parser's message
//   "the tags are not a JSON object"
//   "the tags' release is not an object"
//   "the tags' lyrics are not an object"
//   "the tags' timed lyrics are not a list"
//   "a timed lyric line has no time"
//   "the tags' broadcast is not an object"
//   "the tags' " M " is a number out of range: write it as text"   a whole number past 64 bits
//   "the tags' " M " holds a NUL character"
//   "the tags' " M " is not UTF-8"
//   "the tags' broadcast timeReference is out of range: give a sample count below 2^64"
#pragma once

#include <string>
#include <vector>

#include "engine/render/delivery.h"
#include "shared/json/json.h"

namespace zent::engine {

bool readTags(const std::string& path, TagSet& tags, std::string& error);
bool parseTags(const std::string& text, TagSet& tags, std::string& error);

// The member as tag text: a string's bytes, a whole finite number's digits,
// empty for anything else. False (with the message) for a string that holds
// a NUL or is not UTF-8, and for a whole number outside the signed 64-bit
// range.
bool tagText(const JsonValue* object, const char* name, std::string& text, std::string& error);

// The tags file's "release" members by name, in the file's order.
struct ReleaseField {
  const char* name;
  std::string TagSet::*member;
};
std::vector<ReleaseField> releaseFields();

// Any of the nine release texts or the lyrics set, or a timed line.
bool hasTags(const TagSet& tags);

}  // namespace zent::engine
