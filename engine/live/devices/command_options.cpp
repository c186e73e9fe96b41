/*
 * Turns option text and JSON members into checked values. The two integer readers share
 * parseIntText, which writes its output only on success, so a caller's default survives a refusal.
 * The JSON readers substitute a fallback for a missing or wrongly typed member, and the truncation
 * helpers bring doubles into integer range before casting.
 */
#include "engine/live/devices/command_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zent::engine::live {

bool parseIntText(const std::string& value, int lo, int hi, int& out) {
  if (value.empty()) return false;
  const char* begin = value.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a leftover ERANGE would refuse a valid
  // number.
  errno = 0;
  const long long number = std::strtoll(begin, &end, 10);
  // For "12x" end stops at 2 while the size is 3, so the text is refused.
  if (end == begin || end != begin + value.size() || errno == ERANGE) return false;
  if (number < lo || number > hi) return false;
  out = static_cast<int>(number);
  return true;
}

bool parseIntOption(int& index, const std::string& value, int lo, int hi, int& out) {
  ++index;
  return parseIntText(value, lo, hi, out);
}

bool parseCutMode(const std::string& text, uint8_t& out) {
  static constexpr const char* kModes[] = {"off", "measured", "always"};
  for (uint8_t mode = 0; mode < 3; ++mode) {
    if (text == kModes[mode]) {
      out = mode;
      return true;
    }
  }
  return false;
}

double jsonNumberOr(const JsonValue& object, const char* name, double fallback) {
  const JsonValue* member = jsonMember(object, name, std::strlen(name));
  return member && member->kind == JsonValue::Number ? member->number : fallback;
}

bool jsonFlag(const JsonValue& object, const char* name) {
  const JsonValue* member = jsonMember(object, name, std::strlen(name));
  return member && member->kind == JsonValue::Bool && member->boolean;
}

namespace {

template <typename T>
T truncatedInt(double value, T nanValue) {
  if (std::isnan(value)) return nanValue;
  // Both limits of a signed type are exact doubles, min itself a power of two.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  if (value <= lo) return std::numeric_limits<T>::min();
  // -lo is one past the maximum, 2147483648.0 for 32 bits, so 2147483647.9 still passes on to the
  // cast and gives 2147483647. The 64-bit maximum has no exact double, which is why the test uses
  // -lo.
  if (value >= -lo) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace

int32_t truncatedInt32(double value, int32_t nanValue) { return truncatedInt(value, nanValue); }

int64_t truncatedInt64(double value, int64_t nanValue) { return truncatedInt(value, nanValue); }

}  // namespace zent::engine::live
