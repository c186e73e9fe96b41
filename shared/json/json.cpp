/*
 * Turns JSON text into a tree of JsonValue records by recursive descent and looks members up in
 * that tree. parseJson resets the target and hands it to a JsonParser, whose parseValue picks a
 * reader by the first character; arrays and objects call parseValue again for their contents, one
 * level deeper. The readers share a single byte position and one error text, and each expects the
 * position to stand on its own first character, so white space is skipped before they are called.
 * The JsonValue members at the top keep moves and assignments correct when source and target
 * belong to the same tree.
 */
#include "shared/json/json.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "shared/json/text_codes.h"

namespace zent {

JsonValue::JsonValue() = default;

JsonValue::JsonValue(const JsonValue& other) = default;

// A vector is guaranteed empty after being moved from, but a std::string is only left in some
// valid state, so the source's text is cleared by hand.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind(other.kind),
      boolean(other.boolean),
      number(other.number),
      text(std::move(other.text)),
      items(std::move(other.items)),
      members(std::move(other.members)) {
  other.text.clear();
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The full copy is made before anything here changes. The source may therefore sit inside this
  // value's own subtree, and a copy that runs out of memory leaves this value as it was.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

// The source may lie inside this value's subtree, so its contents are taken
// out before the old subtree (and with it perhaps the source) is destroyed.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  const Kind newKind = other.kind;
  const bool newBoolean = other.boolean;
  const double newNumber = other.number;
  std::string newText = std::move(other.text);
  std::vector<JsonValue> newItems = std::move(other.items);
  std::vector<JsonMember> newMembers = std::move(other.members);
  other.text.clear();
  kind = newKind;
  boolean = newBoolean;
  number = newNumber;
  text = std::move(newText);
  items = std::move(newItems);
  members = std::move(newMembers);
  return *this;
}

JsonValue::~JsonValue() = default;

// Containers grow by moving their elements, never by copying subtrees.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>);
static_assert(std::is_nothrow_move_constructible_v<JsonMember>);

namespace {

// The outermost value has depth 0, so a value at depth 64 is still read and one at depth 65 fails.
// As each level is a nested call, this also bounds the stack a text can use.
constexpr int kMaxDepth = 64;
constexpr size_t kNumberBuffer = 64;  // a number is at most 63 characters

// The words that stand as values.
struct Word {
  std::string_view text;
  JsonValue::Kind kind;
  bool boolean;
};
constexpr Word kWords[] = {
    {"null", JsonValue::Null, false},
    {"true", JsonValue::Bool, true},
    {"false", JsonValue::Bool, false},
};

// Escape letters other than 'u' and the bytes they stand for.
struct Escape {
  char letter;
  char byte;
};
constexpr Escape kEscapes[] = {
    {'"', '"'}, {'/', '/'}, {'\\', '\\'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
};

// Deliberately no letters but e and E: strtod would also take "inf", "nan" and "0x10", and leaving
// their letters out keeps those forms from being read as numbers.
constexpr std::string_view kNumberCharacters = "+-0123456789.eE";

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNumberCharacter(char c) { return kNumberCharacters.find(c) != std::string_view::npos; }


bool isHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The state of one parse. Every failure goes through fail(), which keeps the
// first phrase; enclosing levels then return at once, so position stays
// where the fault was found.
class JsonParser {
 public:
  JsonParser(const char* text, size_t length) : text_(text), length_(length) {}

  size_t position() const { return position_; }
  const std::string& error() const { return error_; }

  void skipWhiteSpace() {
    while (position_ < length_ && isWhiteSpace(text_[position_])) ++position_;
  }

  // Fills a value that must be fresh, because the readers set or append to fields without clearing
  // the others. White space before the value must already be skipped; what follows the value is
  // left to the caller.
  bool parseValue(JsonValue& value, int depth) {
    if (depth > kMaxDepth) return fail("nesting deeper than 64");
    if (atEnd()) return fail("the text ends where a value should be");
    const char c = text_[position_];
    switch (c) {
      case '[':
        return parseArray(value, depth);
      case '{':
        return parseObject(value, depth);
      case '"':
        value.kind = JsonValue::String;
        return parseString(value.text);
      default:
        break;
    }
    for (const Word& word : kWords) {
      // The three words start with different letters, so the first match settles it and a mismatch
      // in the rest is an error, not a reason to try the next word. In "nullx" the word is
      // accepted and the position stops at the x, which the caller then rejects.
      if (c != word.text[0]) continue;
      value.kind = word.kind;
      value.boolean = word.boolean;
      if (remaining() < word.text.size() || std::string_view(text_ + position_, word.text.size()) != word.text) {
        return fail("an unknown word");
      }
      position_ += word.text.size();
      return true;
    }
    return parseNumber(value);
  }

  // Expects the position on the opening quote and leaves it just past the closing one. Object
  // names and string values both come through here.
  bool parseString(std::string& out) {
    ++position_;  // the opening quote
    out.clear();
    while (!atEnd()) {
      const char c = text_[position_++];
      if (c == '"') return true;
      // Where char is signed, bytes from 0x80 up are negative and would count as control
      // characters without the cast.
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the very last byte has nothing to escape, so it is reported as a string
      // that does not end.
      if (atEnd()) break;
      const char letter = text_[position_++];
      if (letter == 'u') {
        if (!parseUnicodeEscape(out)) return false;
        continue;
      }
      const Escape* escape = findEscape(letter);
      if (!escape) return fail("an unknown escape");
      out.push_back(escape->byte);
    }
    return fail("a string that does not end");
  }

  // Position and out change only once all four digits are good, so a bad escape is reported at the
  // offset of its first digit. For "00e9" the result grows 0, 0, 0xE, 0xE9.
  bool parseHex4(unsigned& out) {
    if (remaining() < 4) return fail("a short \\u escape");
    unsigned result = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int digit = hexDigit(text_[position_ + i]);
      if (digit < 0) return fail("a bad \\u escape");
      result = result << 4 | static_cast<unsigned>(digit);
    }
    position_ += 4;
    out = result;
    return true;
  }

  // Returns false in every case, so that a reader can record the fault and leave in a single
  // return statement.
  bool fail(const char* message) {
    if (error_.empty()) error_ = message;
    return false;
  }

 private:
  bool atEnd() const { return position_ >= length_; }
  // Cannot wrap: each step forward follows a check that the bytes are there, so position_ never
  // passes length_.
  size_t remaining() const { return length_ - position_; }

  static const Escape* findEscape(char letter) {
    for (const Escape& escape : kEscapes) {
      if (escape.letter == letter) return &escape;
    }
    return nullptr;
  }

  // Consumes the opening bracket; true when the closing one follows at once,
  // which is then consumed too.
  bool openIsEmpty(char close) {
    ++position_;
    skipWhiteSpace();
    // At the end of the text this returns false too. The caller then goes on to read an element or
    // a member name, and that step reports the fault.
    if (atEnd() || text_[position_] != close) return false;
    ++position_;
    return true;
  }

  enum class Next { More, Done, Failed };

  // After an element or a member value: "," goes on, the closing bracket ends
  // the container.
  Next afterElement(char close, const char* unended, const char* missingComma) {
    skipWhiteSpace();
    if (atEnd()) {
      fail(unended);
      return Next::Failed;
    }
    const char c = text_[position_];
    if (c != close && c != ',') {
      fail(missingComma);
      return Next::Failed;
    }
    // Comma and closing bracket are both consumed here, so after More the position is just past
    // the comma and after Done just past the container.
    ++position_;
    return c == close ? Next::Done : Next::More;
  }

  bool parseArray(JsonValue& value, int depth) {
    value.kind = JsonValue::Array;
    if (openIsEmpty(']')) return true;
    for (;;) {
      skipWhiteSpace();
      // The element is built in place and parsed there. Deeper calls append only to the new
      // element's own vectors, so the reference from back() stays valid throughout.
      value.items.emplace_back();
      // A value must follow each comma: in "[1,]" this call meets the bracket, falls through to
      // parseNumber and fails with "an unexpected character".
      if (!parseValue(value.items.back(), depth + 1)) return false;
      const Next next = afterElement(']', "an array that does not end", "a missing comma in an array");
      if (next != Next::More) return next == Next::Done;
    }
  }

  bool parseObject(JsonValue& value, int depth) {
    value.kind = JsonValue::Object;
    if (openIsEmpty('}')) return true;
    for (;;) {
      skipWhiteSpace();
      if (atEnd() || text_[position_] != '"') return fail("a member without a quoted name");
      std::string name;
      if (!parseString(name)) return false;
      skipWhiteSpace();
      if (atEnd() || text_[position_] != ':') return fail("a missing colon");
      ++position_;
      skipWhiteSpace();
      // The member is appended before its value is read, which avoids moving a finished subtree;
      // after a failure it stays behind half filled as part of the partial tree.
      value.members.push_back(JsonMember{std::move(name), JsonValue()});
      if (!parseValue(value.members.back().value, depth + 1)) return false;
      const Next next = afterElement('}', "an object that does not end", "a missing comma in an object");
      if (next != Next::More) return next == Next::Done;
    }
  }

  // Takes the longest run of number characters and lets strtod judge it. The position moves only
  // on success, so a fault is reported at the number's first byte.
  bool parseNumber(JsonValue& value) {
    size_t run = 0;
    while (run < remaining() && isNumberCharacter(text_[position_ + run])) ++run;
    // Any character that can start no value at all ends up here, not just faulty numbers.
    if (run == 0) return fail("an unexpected character");
    if (run >= kNumberBuffer) return fail("a number too long");
    // strtod needs a terminating NUL, which the input need not have, so the run is copied; the
    // length check above leaves room for that last byte.
    char buffer[kNumberBuffer];
    std::memcpy(buffer, text_ + position_, run);
    buffer[run] = '\0';
    // strtod expects the decimal point of the current locale. Where that is a comma, "1.5" has to
    // become "1,5", or strtod would stop after the 1.
    const char point = *std::localeconv()->decimal_point;
    if (point != '.' && point != '\0') {
      for (size_t i = 0; i < run; ++i) {
        if (buffer[i] == '.') buffer[i] = point;
      }
    }
    char* end = nullptr;
    const double number = std::strtod(buffer, &end);
    // The whole run must be used up. For "1-2" strtod stops after the 1, so the text is refused
    // instead of being cut short.
    if (end != buffer + run) return fail("a number that does not parse");
    value.kind = JsonValue::Number;
    value.number = number;
    position_ += run;
    return true;
  }

  // After "\u": one code point, a surrogate pair taking a second escape.
  bool parseUnicodeEscape(std::string& out) {
    unsigned u = 0;
    if (!parseHex4(u)) return false;
    // A second escape takes six bytes: backslash, u and four digits. With fewer left, or with
    // other text there, the high half counts as a lone surrogate below.
    if (isHighSurrogate(u) && remaining() >= 6 && text_[position_] == '\\' && text_[position_ + 1] == 'u') {
      position_ += 2;
      unsigned v = 0;
      if (!parseHex4(v)) return false;
      if (!isLowSurrogate(v)) return fail("a lone surrogate");
      // Each half carries ten bits above a base of 0x10000. For d83d and de00: 0x3D * 0x400 =
      // 0xF400, plus 0x200, plus 0x10000 gives 0x1F600.
      appendUtf8(out, 0x10000 + (u - 0xD800) * 0x400 + (v - 0xDC00));
      return true;
    }
    if (isHighSurrogate(u) || isLowSurrogate(u)) return fail("a lone surrogate");
    appendUtf8(out, u);
    return true;
  }

  const char* text_;
  size_t length_;
  size_t position_ = 0;
  std::string error_;
};

}  // namespace

bool parseJson(const char* text, size_t length, JsonValue& value, std::string& error) {
  value = JsonValue();
  JsonParser parser(text, length);
  parser.skipWhiteSpace();
  if (!parser.parseValue(value, 0)) {
    error = parser.error() + " at byte " + std::to_string(parser.position());
    return false;
  }
  parser.skipWhiteSpace();
  // Stopping short of the end means that something other than white space follows the value.
  if (parser.position() == length) return true;
  error = "text after the value at byte " + std::to_string(parser.position());
  return false;
}

const JsonValue* jsonMember(const JsonValue& value, const char* name, size_t length) {
  return jsonMember(value, std::string_view(name, length));
}

// The result points into value's own members vector, so it holds only while that vector is neither
// changed nor destroyed.
const JsonValue* jsonMember(const JsonValue& value, std::string_view name) {
  if (value.kind != JsonValue::Object) return nullptr;
  for (const JsonMember& member : value.members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

}  // namespace zent
