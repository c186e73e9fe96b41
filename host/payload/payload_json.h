// The JSON of the host's payloads: JsonObjectWriter writes one flat object
// with members in call order and no white space; PayloadObject validates a
// request's payload once and then finds its top-level members by key.
//
// Writer rules: strings as JSON strings with the short escapes (\b \t \n \f
// \r), other bytes below 0x20 as \u00xx, well-formed UTF-8 unchanged and any
// other byte of 0x80 or more as U+FFFD (moving on by one byte). Numbers:
// null when not finite; whole numbers below 2^53 in magnitude as integers;
// else the shortest of 15, 16 and 17 significant digits that reads back
// exactly, always with "." as the decimal point.
//
// Reader rules: an empty or all-white payload is valid with no members;
// otherwise one well-formed JSON object (strict grammar) with only white
// space after it, values nested at most 64 levels below the outer object.
// An invalid payload has no members. Lookups decode keys (\u escapes only
// below 128 match) and see the first member of a name. Neither side throws
// on bad input; the reader never reads outside the given bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zent::host {

void appendJsonString(std::string& out, const char* text, size_t size);
void appendJsonNumber(std::string& out, double value);

class JsonObjectWriter {
 public:
  JsonObjectWriter& addString(const char* key, const std::string& value);
  JsonObjectWriter& addNumber(const char* key, double value);
  JsonObjectWriter& addBool(const char* key, bool value);
  // `text` goes in unchanged: arrays and nested objects built by the caller.
  JsonObjectWriter& addRaw(const char* key, const std::string& text);
  std::string finish();

 private:
  void key(const char* name);

  std::string text = "{";
  bool first = true;
};

class PayloadObject {
 public:
  static constexpr size_t kAbsent = static_cast<size_t>(-1);

  void parse(const uint8_t* bytes, size_t length);
  bool valid() const { return validFlag; }
  // Byte position of the first top-level member's value under `key`.
  size_t find(const std::string& key) const;
  // False when absent or of another type; `out` changes only on success.
  bool getNumber(const std::string& key, double& out) const;
  bool getString(const std::string& key, std::string& out) const;
  bool getBool(const std::string& key, bool& out) const;

 private:
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool validFlag = false;
};

}  // namespace zent::host
