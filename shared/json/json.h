// JSON values and the JSON reader.
//
// parseJson reads one whole JSON text (exactly one value, optional white
// space around it) into a tree of JsonValue records. Object members keep
// document order; a name that occurs twice is kept twice and jsonMember finds
// the first. Containers nest at most 64 deep. Numbers go through strtod, so
// it also takes "+1", ".5", "5." and "007"; "1e999" reads as infinity.
//
// Failures: parseJson returns false and sets the error text to one phrase,
// " at byte " and the offset where parsing stopped, for the first fault
// found, e.g. "a missing comma in an array at byte 3" or
// "text after the value at byte 2". The phrases:
//   nesting deeper than 64, the text ends where a value should be,
//   an unknown word, an unexpected character, a number too long,
//   a number that does not parse, a missing comma in an array,
//   an array that does not end, a member without a quoted name,
//   a missing colon, a missing comma in an object, an object that does not
//   end, a control character in a string, an unknown escape,
//   a lone surrogate, a string that does not end, a short \u escape,
//   a bad \u escape.
// The reader never reads outside the given length (the text need not end in
// NUL) and never throws for bad input; only memory exhaustion while building
// the tree throws std::bad_alloc.
//
// Threads: no shared state; any number of threads may parse at once. The
// decimal point of the current C locale is honoured (the program keeps "C").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zent {

struct JsonMember;

// One parsed value. Only the field of its kind carries meaning; the others
// stay false, 0 or empty. A default value is a Null. A value owns its whole
// subtree; copies are deep. Moving leaves the source with empty text, items
// and members (its kind, boolean and number unchanged). Assigning a value
// one of its own descendants (v = std::move(v.items[0])) is safe.
struct JsonValue {
  enum Kind : int32_t {
    Null = 0,
    Bool = 1,
    Number = 2,
    String = 3,
    Array = 4,
    Object = 5,
  };

  Kind kind = Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;                 // decoded bytes of a String; may hold NUL
  std::vector<JsonValue> items;     // elements of an Array, in order
  std::vector<JsonMember> members;  // members of an Object, in order

  JsonValue();
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();
};

struct JsonMember {
  std::string name;  // decoded; may hold any bytes
  JsonValue value;
};

// Parses text[0, length) into value (reset to Null first, in every case).
// On success returns true and leaves error untouched; on failure returns
// false, replaces error with the message, and value holds a partial tree
// that callers must not use.
bool parseJson(const char* text, size_t length, JsonValue& value, std::string& error);

// The value of the first member of an Object whose name has exactly these
// bytes (case-sensitive); null when value is not an Object or no member
// matches. Linear in the number of members.
const JsonValue* jsonMember(const JsonValue& value, const char* name, size_t length);
const JsonValue* jsonMember(const JsonValue& value, std::string_view name);

}  // namespace zent
