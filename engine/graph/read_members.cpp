/*
 * Reads typed members out of parsed JSON objects, keeping an absent value apart from a wrong one.
 * Most lookups pass through given, which hides a JSON null, and then getMember, which stores the
 * fallback or hands the value to a check for its type; there and strictBool look at the raw member
 * instead. The ranged forms build on the plain ones and test whatever was stored, so a fallback
 * outside the range makes a member required.
 */
#include "engine/graph/read_members.h"

#include <cmath>

namespace zent::engine::graph_read {

bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

std::string WrongMember::message(const std::string& message, const std::string& detail) const {
  if (wrong_ == nullptr) return message;
  return message + " (" + (detail.empty() ? std::string(wrong_) : detail) + ")";
}

const JsonValue* given(const JsonValue& object, std::string_view name) {
  const JsonValue* v = jsonMember(object, name);
  return (v && v->kind != JsonValue::Null) ? v : nullptr;
}

bool there(const JsonValue& object, std::string_view name) {
  return jsonMember(object, name) != nullptr;
}

// The limit of 9e15 lies just under 2^53 (about 9.007e15), so whole numbers up to it are exact in
// a double and convert to int64_t without loss.
bool isWhole(double v) {
  return std::isfinite(v) && std::floor(v) == v && std::fabs(v) <= kMaxWhole;
}

bool isFinite(const JsonValue& v) { return v.kind == JsonValue::Number && std::isfinite(v.number); }

namespace {

// The one shape of every getter: absent or null stores the fallback, a value
// that `take` accepts is stored, anything else fails.
template <class T, class F, class Take>
bool getMember(const JsonValue& o, std::string_view name, T& out, const F& fallback, Take take) {
  const JsonValue* v = given(o, name);
  if (!v) {
    // The conversion is spelled out because a std::string is not made from a string_view
    // implicitly.
    out = T(fallback);
    return true;
  }
  return take(*v, out);
}

}  // namespace

bool numberMember(const JsonValue& o, std::string_view name, double& out, double fallback) {
  return getMember(o, name, out, fallback, [](const JsonValue& v, double& x) {
    // The number is stored before it is checked, so after a failure `out` no longer holds its old
    // value.
    x = v.number;
    return isFinite(v);
  });
}

bool wholeMember(const JsonValue& o, std::string_view name, int64_t& out, int64_t fallback) {
  return getMember(o, name, out, fallback, [](const JsonValue& v, int64_t& x) {
    if (v.kind != JsonValue::Number || !isWhole(v.number)) return false;
    x = static_cast<int64_t>(v.number);
    return true;
  });
}

bool stringMember(const JsonValue& o, std::string_view name, std::string& out,
                  std::string_view fallback) {
  return getMember(o, name, out, fallback, [](const JsonValue& v, std::string& x) {
    if (v.kind != JsonValue::String) return false;
    x = v.text;
    return true;
  });
}

bool boolMember(const JsonValue& o, std::string_view name, bool& out) {
  return getMember(o, name, out, false, [](const JsonValue& v, bool& x) {
    if (v.kind != JsonValue::Bool) return false;
    x = v.boolean;
    return true;
  });
}

bool sampleCountMember(const JsonValue& o, std::string_view name, int32_t& out) {
  return wholeIn(o, name, out, 0, 0, kMaxSampleCount);
}

bool numberIn(const JsonValue& o, std::string_view name, double& out, double fallback, double lo,
              double hi) {
  return numberMember(o, name, out, fallback) && out >= lo && out <= hi;
}

bool wholeIn(const JsonValue& o, std::string_view name, int64_t& out, int64_t fallback, int64_t lo,
             int64_t hi) {
  return wholeMember(o, name, out, fallback) && out >= lo && out <= hi;
}

bool wholeIn(const JsonValue& o, std::string_view name, int32_t& out, int32_t fallback, int64_t lo,
             int64_t hi) {
  int64_t v = 0;
  // Reads into a 64-bit local first, so `out` is untouched on failure. The narrowing below relies
  // on lo and hi both fitting in an int32_t.
  if (!wholeIn(o, name, v, fallback, lo, hi)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool strictBool(const JsonValue& o, std::string_view name, bool& out, bool absent) {
  const JsonValue* v = jsonMember(o, name);
  if (!v) {
    out = absent;
    return true;
  }
  if (v->kind != JsonValue::Bool) return false;
  out = v->boolean;
  return true;
}

int32_t layoutChannels(std::string_view text) {
  // The count is the sum of the digits: "7.1.4" is 7 + 1 + 4 = 12.
  if (text == "5.1") return 6;
  if (text == "7.1") return 8;
  if (text == "7.1.4") return 12;
  return 0;
}

}  // namespace zent::engine::graph_read
