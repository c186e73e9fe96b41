/*
 * Writes JSON objects piece by piece and reads members out of a received JSON payload without
 * building a tree. Reading starts with one strict check of the whole payload; later lookups walk
 * the same bytes again from the start and rely on that check instead of repeating its error
 * handling. The bytes are not copied, so they must stay alive and unchanged while lookups are
 * made. Number conversion in both directions allows for the C locale's decimal point, while the
 * JSON text uses a dot.
 */
#include "host/payload/payload_json.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/json/json_write.h"
#include "shared/json/text_codes.h"

namespace zent::host {

namespace {

// Bounds the recursion of value() and container(). The outermost value is level 0, and anything at
// level 65 makes the payload invalid.
constexpr int kDeepestLevel = 64;
constexpr size_t kLongestNumber = 63;

// snprintf and strtod follow the C locale, which may use a comma, so both number paths translate
// through this character.
char localeDecimalPoint() {
  const lconv* conventions = std::localeconv();
  return conventions && conventions->decimal_point && conventions->decimal_point[0] ? conventions->decimal_point[0]
                                                                                    : '.';
}

bool white(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

int hexValue(uint8_t c) { return hexDigit(static_cast<char>(c)); }

// A walk over payload bytes that a strict JSON grammar accepts. Every step
// returns the position after what it read, or kAbsent.
class Walker {
 public:
  Walker(const uint8_t* bytes, size_t length) : p(bytes), n(length) {}

  size_t skipWhite(size_t i) const {
    while (i < n && white(p[i])) ++i;
    return i;
  }

  // Expects `i` on the first byte of the value; callers skip white space beforehand. A byte that
  // starts no other kind is left for number() to accept or refuse.
  size_t value(size_t i, int level) const {
    if (level > kDeepestLevel || i >= n) return PayloadObject::kAbsent;
    switch (p[i]) {
      case '{':
        return container(i, level, '}', true);
      case '[':
        return container(i, level, ']', false);
      case '"':
        return string(i);
      case 't':
        return literal(i, "true");
      case 'f':
        return literal(i, "false");
      case 'n':
        return literal(i, "null");
      default:
        return number(i);
    }
  }

  size_t string(size_t i) const {
    if (i >= n || p[i] != '"') return PayloadObject::kAbsent;
    for (++i; i < n; ++i) {
      const uint8_t c = p[i];
      if (c == '"') return i + 1;
      if (c < 0x20) return PayloadObject::kAbsent;
      if (c != '\\') continue;
      if (++i >= n) return PayloadObject::kAbsent;
      if (p[i] == 'u') {
        // Needs the 'u' and four digits, five bytes from `i`, before the loop below may read them.
        if (n - i < 5) return PayloadObject::kAbsent;
        for (int k = 1; k <= 4; ++k) {
          if (hexValue(p[i + k]) < 0) return PayloadObject::kAbsent;
        }
        i += 4;
      } else if (!std::strchr("\"\\/bfnrt", p[i]) || p[i] == 0) {
        return PayloadObject::kAbsent;
      }
    }
    return PayloadObject::kAbsent;
  }

  size_t number(size_t i) const {
    if (i < n && p[i] == '-') ++i;
    if (i >= n || !digit(p[i])) return PayloadObject::kAbsent;
    // A leading zero ends the integer part. For "012" the walk stops at '1', which the caller
    // refuses because it expects a comma or a closing byte.
    if (p[i] == '0') {
      ++i;
    } else {
      while (i < n && digit(p[i])) ++i;
    }
    if (i < n && p[i] == '.') {
      if (++i >= n || !digit(p[i])) return PayloadObject::kAbsent;
      while (i < n && digit(p[i])) ++i;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
      ++i;
      if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
      if (i >= n || !digit(p[i])) return PayloadObject::kAbsent;
      while (i < n && digit(p[i])) ++i;
    }
    return i;
  }

  // From '{' or '[' to past its closing byte.
  size_t container(size_t i, int level, uint8_t close, bool object) const {
    // After a comma the loop demands another member, so "[1,]" fails: ']' starts no value. An
    // empty container is accepted by the check before the loop.
    i = skipWhite(i + 1);
    if (i < n && p[i] == close) return i + 1;
    for (;;) {
      if (object) {
        i = string(i);
        if (i == PayloadObject::kAbsent) return i;
        i = skipWhite(i);
        if (i >= n || p[i] != ':') return PayloadObject::kAbsent;
        i = skipWhite(i + 1);
      }
      i = value(i, level + 1);
      if (i == PayloadObject::kAbsent) return i;
      i = skipWhite(i);
      if (i >= n) return PayloadObject::kAbsent;
      if (p[i] == close) return i + 1;
      if (p[i] != ',') return PayloadObject::kAbsent;
      i = skipWhite(i + 1);
    }
  }

  // Matches the word as a prefix; in "truex" the caller trips over the 'x'.
  size_t literal(size_t i, const char* word) const {
    const size_t length = std::strlen(word);
    if (n - i < length || std::memcmp(p + i, word, length) != 0) return PayloadObject::kAbsent;
    return i + length;
  }

 private:
  const uint8_t* p;
  size_t n;
};

// The four hex digits at p[0..3].
uint32_t hex4(const uint8_t* p) {
  return uint32_t(hexValue(p[0])) << 12 | uint32_t(hexValue(p[1])) << 8 | uint32_t(hexValue(p[2])) << 4 |
         uint32_t(hexValue(p[3]));
}

char shortEscape(uint8_t c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return static_cast<char>(c);
  }
}

// Decodes a key between its quotes; false when it holds an escaped code
// point of 128 or more (such a key matches nothing).
bool decodeKey(const uint8_t* p, size_t begin, size_t end, std::string& out) {
  out.clear();
  for (size_t i = begin; i < end; ++i) {
    if (p[i] != '\\') {
      out.push_back(static_cast<char>(p[i]));
      continue;
    }
    // A byte always follows the backslash, and four digits follow a 'u', because string() has
    // accepted this key.
    ++i;
    if (p[i] == 'u') {
      const uint32_t code = hex4(p + i + 1);
      if (code >= 128) return false;
      out.push_back(static_cast<char>(code));
      i += 4;
    } else {
      out.push_back(shortEscape(p[i]));
    }
  }
  return true;
}

}  // namespace

void appendJsonString(std::string& out, const char* text, size_t size) {
  out += jsonQuoteShort(std::string(text, size));
}

// Whole numbers below 2^53 in size are printed as integers, so 3.0 becomes "3". Others get the
// fewest digits from 15 to 17 that read back to the same double: 0.1 needs 15, 0.1 + 0.2 needs 17.
// NaN and infinities become null, as JSON cannot express them.
void appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[40];
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    out += buffer;
    return;
  }
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    char* end = nullptr;
    const double back = std::strtod(buffer, &end);
    if (precision == 17 || (*end == '\0' && back == value)) break;
  }
  // Replaced only after the loop, since strtod above needs the locale's own character to read the
  // text back.
  const char point = localeDecimalPoint();
  for (char* c = buffer; *c; ++c) {
    if (*c == point) *c = '.';
  }
  out += buffer;
}

void JsonObjectWriter::key(const char* name) {
  if (!first) text.push_back(',');
  first = false;
  appendJsonString(text, name, std::strlen(name));
  text.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::addString(const char* name, const std::string& value) {
  key(name);
  appendJsonString(text, value.data(), value.size());
  return *this;
}

JsonObjectWriter& JsonObjectWriter::addNumber(const char* name, double value) {
  key(name);
  appendJsonNumber(text, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::addBool(const char* name, bool value) {
  key(name);
  text += value ? "true" : "false";
  return *this;
}

// `raw` goes in unquoted and unchecked, so it must be one complete JSON value.
JsonObjectWriter& JsonObjectWriter::addRaw(const char* name, const std::string& raw) {
  key(name);
  text += raw;
  return *this;
}

// Moves the text out, so the writer is finished after this call.
std::string JsonObjectWriter::finish() {
  text.push_back('}');
  return std::move(text);
}

void PayloadObject::parse(const uint8_t* bytes, size_t length) {
  data = bytes;
  size = length;
  const Walker walk(bytes, length);
  size_t i = walk.skipWhite(0);
  // An empty or all-white payload counts as valid and simply has no members.
  if (i == length) {
    validFlag = true;
    return;
  }
  validFlag = false;
  if (bytes[i] != '{') return;
  i = walk.value(i, 0);
  // Nothing but white space may follow the object, so "{} 1" is invalid.
  validFlag = i != kAbsent && walk.skipWhite(i) == length;
}

// Returns the position of the value of the first matching key in the outermost object, so with
// duplicates the first wins. Keys inside nested values are skipped along with those values. The
// steps are not checked for kAbsent, because parse() has already walked the same bytes
// successfully.
size_t PayloadObject::find(const std::string& wanted) const {
  if (!validFlag) return kAbsent;
  const Walker walk(data, size);
  size_t i = walk.skipWhite(0);
  if (i == size) return kAbsent;
  i = walk.skipWhite(i + 1);
  std::string decoded;
  while (i < size && data[i] == '"') {
    const size_t keyEnd = walk.string(i);
    const bool matchable = decodeKey(data, i + 1, keyEnd - 1, decoded);
    // Steps over the colon, with white space allowed on either side.
    i = walk.skipWhite(walk.skipWhite(keyEnd) + 1);
    if (matchable && decoded == wanted) return i;
    // Level 1 is what parse() used for these members, so the depth limit cannot refuse one now.
    i = walk.skipWhite(walk.value(i, 1));
    // After the last member this is the closing brace, which ends the loop.
    if (data[i] == ',') i = walk.skipWhite(i + 1);
  }
  return kAbsent;
}

bool PayloadObject::getNumber(const std::string& key, double& out) const {
  const size_t at = find(key);
  if (at == kAbsent) return false;
  const size_t end = Walker(data, size).number(at);
  // A value of another type fails here, and so does a number too long for `token`. `out` keeps its
  // old value on every failure.
  if (end == kAbsent || end - at > kLongestNumber) return false;
  char token[kLongestNumber + 1];
  // Copied because strtod needs a terminated string and perhaps a different decimal point, while
  // the payload must stay untouched.
  std::memcpy(token, data + at, end - at);
  token[end - at] = '\0';
  const char point = localeDecimalPoint();
  for (char* c = token; *c; ++c) {
    if (*c == '.') *c = point;
  }
  char* stop = nullptr;
  const double value = std::strtod(token, &stop);
  if (*stop != '\0') return false;
  out = value;
  return true;
}

bool PayloadObject::getString(const std::string& key, std::string& out) const {
  const size_t at = find(key);
  if (at == kAbsent || data[at] != '"') return false;
  const size_t end = Walker(data, size).string(at) - 1;
  out.clear();
  for (size_t i = at + 1; i < end; ++i) {
    if (data[i] != '\\') {
      out.push_back(static_cast<char>(data[i]));
      continue;
    }
    ++i;
    if (data[i] != 'u') {
      out.push_back(shortEscape(data[i]));
      continue;
    }
    const uint32_t code = hex4(data + i + 1);
    i += 4;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // `i` is on the last hex digit, so a second escape takes the next six bytes, all before the
      // closing quote.
      if (end - i > 6 && data[i + 1] == '\\' && data[i + 2] == 'u') {
        const uint32_t low = hex4(data + i + 3);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          appendUtf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
          i += 6;
          continue;
        }
      }
      // A high half without its partner becomes U+FFFD. `i` has not moved past what follows, so
      // that is decoded on its own.
      appendUtf8(out, 0xFFFD);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, code);
    }
  }
  return true;
}

bool PayloadObject::getBool(const std::string& key, bool& out) const {
  const size_t at = find(key);
  if (at == kAbsent) return false;
  const Walker walk(data, size);
  // A prefix match is enough here, as parse() has ensured that a value starting this way is
  // exactly the literal. The string "true" and the number 1 are not accepted.
  if (walk.literal(at, "true") != kAbsent) {
    out = true;
    return true;
  }
  if (walk.literal(at, "false") != kAbsent) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace zent::host
