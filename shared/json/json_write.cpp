/*
 * Builds pieces of JSON text as strings: quoted strings, numbers, string arrays and one whole
 * event object. Both string writers share quote and differ only in how control characters are
 * escaped. The array writer uses the plain string form, while the event writer uses the short
 * forms for its id and its point numbers. Nothing is kept between calls.
 */
#include "shared/json/json_write.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "shared/json/text_codes.h"

namespace zent {

namespace {

std::string quote(const std::string& text, bool shortEscapes) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A bad byte is replaced singly and reading resumes at the very next byte, so whatever
      // follows is judged afresh: 0xC3 followed by 'A' gives U+FFFD and then an intact A.
      const size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    ++i;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20) {
      out.push_back(static_cast<char>(c));
    } else {
      const char* escape = nullptr;
      if (shortEscapes) {
        switch (c) {
          case 0x08: escape = "\\b"; break;
          case 0x09: escape = "\\t"; break;
          case 0x0A: escape = "\\n"; break;
          case 0x0C: escape = "\\f"; break;
          case 0x0D: escape = "\\r"; break;
          default: break;
        }
      }
      if (escape) {
        out += escape;
      } else {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
        out += buffer;
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string jsonQuote(const std::string& text) { return quote(text, false); }

std::string jsonQuoteShort(const std::string& text) { return quote(text, true); }

std::string jsonNumber(double x) {
  if (std::isnan(x)) return "null";
  if (std::isinf(x)) return x > 0 ? "1e999" : "-1e999";
  // The longest result, such as -1.7976931348623157e+308, has 24 characters, so 40 always suffice.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

// Finds the fewest digits that read back as x, then splits them from the exponent and lays them
// out anew.
std::string jsonShortNumber(double x) {
  if (std::isnan(x) || std::isinf(x)) return "null";
  // Negative zero compares equal to 0.0 as well, so it loses its sign here.
  if (x == 0.0) return "0";
  char s[40];
  int precision = 16;
  // p counts the digits after the point, so p + 1 are significant. At p = 16 there are 17, which
  // identify any finite double, so the search always succeeds.
  for (int p = 0; p <= 16; ++p) {
    std::snprintf(s, sizeof s, "%.*e", p, x);
    if (std::strtod(s, nullptr) == x) {
      precision = p;
      break;
    }
  }
  std::snprintf(s, sizeof s, "%.*e", precision, x);

  std::string result;
  const char* p = s;
  if (*p == '-') {
    result.push_back('-');
    ++p;
  }
  std::string digits;
  for (; *p && *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  while (digits.size() >= 2 && digits.back() == '0') digits.pop_back();
  const int exponent = *p == 'e' ? std::atoi(p + 1) : 0;
  const int k = static_cast<int>(digits.size());
  // n is the number of digits before the decimal point. For 1234.5 the text is 1.2345e+03: digits
  // "12345", k = 5, exponent 3, n = 4, giving "1234" and "5" around the point.
  const int n = exponent + 1;

  if (exponent >= 0 && exponent <= 20) {
    if (n >= k) {
      // No fraction is left, so zeros fill up to the point: 1e20 has k = 1 and n = 21 and gets 20
      // zeros.
      result += digits;
      result.append(static_cast<size_t>(n - k), '0');
    } else {
      result.append(digits, 0, static_cast<size_t>(n));
      result.push_back('.');
      result.append(digits, static_cast<size_t>(n), std::string::npos);
    }
  } else if (exponent >= -6 && exponent <= -1) {
    // 0.00025 has digits "25" and exponent -4, so three zeros come between the point and the
    // digits.
    result += "0.";
    result.append(static_cast<size_t>(-exponent - 1), '0');
    result += digits;
  } else {
    // Very large and very small numbers keep an exponent without leading zeros, as in 1e+21 and
    // 1.5e-7.
    result.push_back(digits[0]);
    if (k >= 2) {
      result.push_back('.');
      result.append(digits, 1, std::string::npos);
    }
    result += exponent < 0 ? "e-" : "e+";
    result += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return result;
}

std::string jsonStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += jsonQuote(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string automationEventJson(const AutomationEvent& event) {
  std::string out = "{\"event\":\"automation\",\"track\":" + std::to_string(event.track);
  // An empty id drops the whole key instead of writing an empty string.
  if (!event.id.empty()) out += ",\"id\":" + jsonQuoteShort(event.id);
  out += ",\"lane\":" + std::to_string(event.lane) + ",\"points\":[";
  for (size_t i = 0; i < event.points.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"time\":" + jsonShortNumber(event.points[i].time) +
           ",\"value\":" + jsonShortNumber(event.points[i].value) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace zent
