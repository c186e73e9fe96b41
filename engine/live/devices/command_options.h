// Readers of option values and command members shared by the live command
// and the set-up commands (roundtrip).
#pragma once

#include <cstdint>
#include <string>

#include "shared/json/json.h"

namespace zent::engine::live {

// An option as the reference lists it: its name, whether it takes a value,
// and the sentence a refused or missing value gets (empty for a flag).
struct OptionInfo {
  const char* name;
  bool takesValue;
  std::string refusal;
};

// Consumes an option's value: advances index by one whatever the outcome,
// then reads value as a base-10 whole number (strtoll's syntax). False when
// the value is empty, when characters follow the number, or when it lies
// outside lo..hi (both inclusive, compared as 64-bit numbers); on success
// stores it in out.
bool parseIntOption(int& index, const std::string& value, int lo, int hi, int& out);

// The same without an index.
bool parseIntText(const std::string& value, int lo, int hi, int& out);

// The cut mode a word names: "off" 0, "measured" 1, "always" 2; false for
// any other text.
bool parseCutMode(const std::string& text, uint8_t& out);

// The number of the first member of that name of an object, or the
// fallback when the member is missing or not a number.
double jsonNumberOr(const JsonValue& object, const char* name, double fallback);

// The first member of that name when it is a boolean, else false.
bool jsonFlag(const JsonValue& object, const char* name);

// A command's number as a whole number: clamped to the type's range, then
// truncated toward zero; NaN gives nanValue.
int32_t truncatedInt32(double value, int32_t nanValue);
int64_t truncatedInt64(double value, int64_t nanValue);

}  // namespace zent::engine::live
