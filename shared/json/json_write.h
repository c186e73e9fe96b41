// Writers of JSON text pieces for the output lines.
//
// jsonQuote / jsonNumber make the strings and numbers of ordinary output
// lines (17 significant digits, so every finite double reads back exactly).
// jsonQuoteShort / jsonShortNumber make the shortest texts that still read
// back exactly; the recorder's event lines and journal and the automation
// event line use them.
//
// Strings are byte strings. Well-formed UTF-8 passes unchanged; a byte that
// is not part of a well-formed UTF-8 sequence is written as U+FFFD, so a line
// stays valid JSON whatever bytes a file name or tag held. Pure functions; any
// thread may call them. They allocate their results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent {

// The string as a JSON string literal, quotes included: '"' and '\' escaped
// with a backslash, every byte below 0x20 as \u00xx (lower-case hex).
std::string jsonQuote(const std::string& text);

// As jsonQuote, but \b \t \n \f \r use their short escapes.
std::string jsonQuoteShort(const std::string& text);

// NaN as null, infinities as 1e999 and -1e999, otherwise "%.17g".
std::string jsonNumber(double x);

// NaN and infinities as null, zeros as 0, otherwise the shortest digits that
// read back as x, laid out as ECMAScript's number-to-string does.
std::string jsonShortNumber(double x);

// A JSON array of strings, each through jsonQuote, no white space: ["a","b"].
std::string jsonStringArray(const std::vector<std::string>& items);

struct AutomationPoint {
  double time = 0.0;
  double value = 0.0;
};

// What automation writing produced for one lane.
struct AutomationEvent {
  int32_t track = 0;
  int32_t lane = 0;
  std::string id;  // empty when the lane has none
  std::vector<AutomationPoint> points;
};

// {"event":"automation","track":T[,"id":"..."],"lane":L,"points":[{"time":..,"value":..},..]}
// without a newline.
std::string automationEventJson(const AutomationEvent& event);

}  // namespace zent
