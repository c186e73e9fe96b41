// Helpers shared by the JSON tests and the JSON fuzz target: a serialiser of
// parsed trees built on the writers, a UTF-8 clean-up that states what the
// writers must make of arbitrary bytes (decoded independently of theirs), and
// a comparison of a tree with its written-and-read-back copy.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/json/json.h"
#include "shared/json/json_write.h"

namespace zent::test {

// Which pair of writers serialises a tree.
enum class Writers { Plain, Short };

inline std::string writeTree(const JsonValue& value, Writers writers) {
  const bool plain = writers == Writers::Plain;
  switch (value.kind) {
    case JsonValue::Null:
      return "null";
    case JsonValue::Bool:
      return value.boolean ? "true" : "false";
    case JsonValue::Number:
      return plain ? jsonNumber(value.number) : jsonShortNumber(value.number);
    case JsonValue::String:
      return plain ? jsonQuote(value.text) : jsonQuoteShort(value.text);
    case JsonValue::Array: {
      std::string out = "[";
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i) out += ',';
        out += writeTree(value.items[i], writers);
      }
      return out + "]";
    }
    case JsonValue::Object: {
      std::string out = "{";
      for (size_t i = 0; i < value.members.size(); ++i) {
        if (i) out += ',';
        out += (plain ? jsonQuote(value.members[i].name) : jsonQuoteShort(value.members[i].name)) + ":" +
               writeTree(value.members[i].value, writers);
      }
      return out + "}";
    }
  }
  return "?";
}

// The bytes with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD (one replacement per byte).
inline std::string utf8Cleaned(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
    const uint8_t lead = at(i);
    size_t length = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    }
    bool good = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; good && k < length; ++k) {
      good = (at(i + k) & 0xC0) == 0x80;
      cp = cp << 6 | (at(i + k) & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (good && (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (good) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Whether `read` is what reading back writeTree(original, writers) must give:
// the same shape, strings cleaned of invalid UTF-8, numbers bit for bit with
// the plain writers; with the short ones zeros lose their sign and
// infinities become null.
inline bool sameAfterWriting(const JsonValue& original, const JsonValue& read, Writers writers) {
  if (original.kind == JsonValue::Number && writers == Writers::Short) {
    if (!std::isfinite(original.number)) return read.kind == JsonValue::Null;
    return read.kind == JsonValue::Number && read.number == original.number;
  }
  if (original.kind != read.kind) return false;
  switch (original.kind) {
    case JsonValue::Null:
      return true;
    case JsonValue::Bool:
      return original.boolean == read.boolean;
    case JsonValue::Number:
      return std::memcmp(&original.number, &read.number, sizeof(double)) == 0;
    case JsonValue::String:
      return read.text == utf8Cleaned(original.text);
    case JsonValue::Array:
      if (original.items.size() != read.items.size()) return false;
      for (size_t i = 0; i < original.items.size(); ++i) {
        if (!sameAfterWriting(original.items[i], read.items[i], writers)) return false;
      }
      return true;
    case JsonValue::Object:
      if (original.members.size() != read.members.size()) return false;
      for (size_t i = 0; i < original.members.size(); ++i) {
        if (read.members[i].name != utf8Cleaned(original.members[i].name) ||
            !sameAfterWriting(original.members[i].value, read.members[i].value, writers)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

// Whether two trees are identical, numbers bit for bit.
inline bool sameTree(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || std::memcmp(&a.number, &b.number, sizeof(double)) != 0 ||
      a.text != b.text || a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!sameTree(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].name != b.members[i].name || !sameTree(a.members[i].value, b.members[i].value)) return false;
  }
  return true;
}

}  // namespace zent::test
