/*
 * Pins the exact text the JSON writers produce and checks that parseJson turns it back into what
 * went in. Tables of literal outputs cover the plain and the short writers; two seeded random
 * tests then push arbitrary bytes and doubles through writer and parser. For strings the yardstick
 * is test::utf8Cleaned, a separate decoder that is itself compared with the writers here; for
 * numbers it is the bit pattern. The last tests cover string arrays and automation event lines,
 * where quoting, number forms and member order come together.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "shared/json/json.h"
#include "shared/json/json_write.h"
#include "tests/shared/json/json_tree.h"

namespace zent {
namespace {

// U+FFFD as its three raw UTF-8 bytes: the writers must emit the character itself, not an escape
// for it.
const std::string kReplacement = "\xEF\xBF\xBD";

// Expected output for a run of bad bytes. The rule is one U+FFFD per byte, not per broken
// sequence, so the count is the number of input bytes that get rejected.
std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kReplacement;
  return out;
}

// The two expectations differ just for the control characters with a two-character escape (\b \t
// \n \f \r); the others, such as 0x1F, take the four-digit form from both writers.
struct QuoteCase {
  std::string bytes;
  std::string quoted;       // jsonQuote
  std::string quotedShort;  // jsonQuoteShort
};

TEST(JsonQuote, EscapesAndPassesBytes) {
  // The NUL row gives its length explicitly, because a plain literal would end at the NUL and test
  // the empty string. 0x7F and the slash must pass through unescaped.
  const std::vector<QuoteCase> cases = {
      {"", "\"\"", "\"\""},
      {"a\nb", "\"a\\u000ab\"", "\"a\\nb\""},
      {"\b\t\n\f\r", "\"\\u0008\\u0009\\u000a\\u000c\\u000d\"", "\"\\b\\t\\n\\f\\r\""},
      {"\x1F", "\"\\u001f\"", "\"\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\"", "\"\\u0000\""},
      {"\x01\x0B\x0E\x1B", "\"\\u0001\\u000b\\u000e\\u001b\"", "\"\\u0001\\u000b\\u000e\\u001b\""},
      {"\xC3\xA9\x7F", "\"\xC3\xA9\x7F\"", "\"\xC3\xA9\x7F\""},
      {"\"\\", "\"\\\"\\\\\"", "\"\\\"\\\\\""},
      {"a/b c~", "\"a/b c~\"", "\"a/b c~\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuote(c.bytes), c.quoted);
    EXPECT_EQ(jsonQuoteShort(c.bytes), c.quotedShort);
  }
}

struct Utf8Case {
  std::string bytes;
  std::string written;  // between the quotes, by both quoting writers
};

// A rejected lead byte costs one replacement and decoding resumes at the very next byte. ED A0 80
// decodes to U+D800, a surrogate, so ED is replaced; A0 and 80 are then lone continuation bytes,
// which makes three. In C3 C3 A9 just the first byte is lost and the remaining pair survives.
TEST(JsonQuote, ReplacesEveryByteOutsideWellFormedUtf8) {
  // Literals such as "a\xBF" "b" are split because a hex escape takes in every hex digit that
  // follows, and b is one.
  const std::vector<Utf8Case> cases = {
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"},
      {"\xF0\x90\x80\x80\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF"},
      {"\xC0\xAF", replacements(2)},                  // overlong
      {"\xC1\xBF", replacements(2)},                  // overlong
      {"\xE0\x80\xAF", replacements(3)},              // overlong
      {"\xE0\x9F\xBF", replacements(3)},              // overlong
      {"\xF0\x80\x80\xAF", replacements(4)},          // overlong
      {"\xF0\x8F\xBF\xBF", replacements(4)},          // overlong
      {"\xED\xA0\x80", replacements(3)},              // surrogate
      {"\xED\xBF\xBF", replacements(3)},              // surrogate
      {"\xF4\x90\x80\x80", replacements(4)},          // past U+10FFFF
      {"\xF5\x80\x80\x80", replacements(4)},
      {"\xF8\x88\x80\x80\x80", replacements(5)},
      {"\xFE\xFF", replacements(2)},
      {"\x80", replacements(1)},                      // lone continuation
      {"a\xBF" "b", "a" + replacements(1) + "b"},
      {"\xC3", replacements(1)},                      // truncated at the end
      {"\xE2\x82", replacements(2)},
      {"\xF0\x9D\x84", replacements(3)},
      {"a\xE2\x82" "b", "a" + replacements(2) + "b"},  // truncated in the middle
      {"\xE2\x82\"", replacements(2) + "\\\""},
      {"\xE2\x82\x1F", replacements(2) + "\\u001f"},
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + replacements(1) + "\xC3\xA9"},
      {"\xC3\xC3\xA9", replacements(1) + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuote(c.bytes), "\"" + c.written + "\"");
    EXPECT_EQ(jsonQuoteShort(c.bytes), "\"" + c.written + "\"");
    // The cleaned string is already well formed, so the writer has nothing left to replace in it;
    // equal outputs mean both decoders rejected the same bytes.
    EXPECT_EQ(jsonQuote(test::utf8Cleaned(c.bytes)), jsonQuote(c.bytes));  // the tests' own decoder agrees
  }
}

TEST(JsonQuote, AnyBytesReadBackAsTheCleanedString) {
  // Mostly bytes that make or break UTF-8 sequences and need escapes.
  const unsigned char interesting[] = {0x00, 0x09, 0x0A, 0x1F, '"', '\\', 'a', '/', 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                       0xA0, 0xBF, 0xC0, 0xC2, 0xC3, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4,
                                       0xF5, 0xFF};
  // The fixed seed makes a failing round come back identically on the next run.
  std::mt19937 random(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(random() % 24, '\0');
    for (char& b : bytes) {
      // Three bytes in four come from the list and the rest from all 256 values, so that valid,
      // truncated and overlong sequences turn up often even in strings of at most 23 bytes.
      b = static_cast<char>(random() % 4 ? interesting[random() % sizeof interesting] : random() % 256);
    }
    for (const auto& written : {jsonQuote(bytes), jsonQuoteShort(bytes)}) {
      JsonValue value;
      std::string error;
      ASSERT_TRUE(parseJson(written.data(), written.size(), value, error)) << written << ": " << error;
      ASSERT_EQ(value.kind, JsonValue::String);
      ASSERT_EQ(value.text, test::utf8Cleaned(bytes)) << written;
    }
  }
}

// The plain form carries up to 17 significant digits, enough to identify any double, hence the
// long tail on 0.1. 1e999 is valid JSON syntax beyond the range of a double, which lets infinity
// be written as a number; NaN has no such form and becomes null.
TEST(JsonNumber, Forms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {NAN, "null"},
      {INFINITY, "1e999"},
      {-INFINITY, "-1e999"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.10000000000000001"},
      {1e21, "1e+21"},
      {1e-7, "9.9999999999999995e-08"},
      {48000.0, "48000"},
      {-2.5, "-2.5"},
      {5e-324, "4.9406564584124654e-324"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(jsonNumber(x), text) << text;
}

// The short form uses the fewest digits that still identify the double. The rows pin both switches
// to exponent notation: 1e20 is written out but 1e21 is not, and 0.000001 is written out but 1e-7
// is not.
TEST(JsonShortNumber, Forms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
      {-0.0, "0"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740992.0, "9007199254740992"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {48000.0, "48000"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {1.5e-6, "0.0000015"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {-1e-7, "-1e-7"},
      {1.25e22, "1.25e+22"},
      {DBL_MAX, "1.7976931348623157e+308"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(jsonShortNumber(x), text) << text;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
// parse the caller still gets value.number and goes on to compare it.
double readNumber(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(parseJson(text.data(), text.size(), value, error)) << text << ": " << error;
  EXPECT_EQ(value.kind, JsonValue::Number) << text;
  return value.number;
}

// Comparing bits tells -0.0 from 0.0, which == treats as equal.
uint64_t bitsOf(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

TEST(JsonNumbers, FiniteDoublesReadBackExactly) {
  // DBL_MIN - 5e-324 is the largest subnormal. 9007199254740993 is 2^53 + 1, which no double can
  // hold, so the literal itself is rounded to 9007199254740992.
  std::vector<double> values = {0.0, -0.0, DBL_MIN, -DBL_MIN, DBL_MAX, -DBL_MAX, DBL_EPSILON, 5e-324, -5e-324,
                                DBL_MIN - 5e-324, 1e21, 1e-7, 0.1, 1e20, 1e-6, 9007199254740993.0};
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    // The mask clears the eleven exponent bits and keeps the sign and the fraction. Random
    // patterns alone would produce a subnormal only about once in 2048 draws.
    if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // subnormals
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Random patterns include infinities and NaNs. These are left out because neither writer gives
    // NaN, nor the short one infinity, a number to read back.
    if (std::isfinite(x)) values.push_back(x);
    values.push_back(unit(random) * 1000.0);
  }
  for (const double x : values) {
    ASSERT_EQ(bitsOf(readNumber(jsonNumber(x))), bitsOf(x)) << jsonNumber(x);
    const double expected = x == 0.0 ? 0.0 : x;  // the short form drops the sign of zero
    ASSERT_EQ(bitsOf(readNumber(jsonShortNumber(x))), bitsOf(expected)) << jsonShortNumber(x);
  }
}

TEST(JsonStringArray, QuotesEachItem) {
  EXPECT_EQ(jsonStringArray({}), "[]");
  EXPECT_EQ(jsonStringArray({"a", "b\"", ""}), "[\"a\",\"b\\\"\",\"\"]");
}

TEST(AutomationEvent, LineAndReadBack) {
  AutomationEvent event;
  event.track = 2;
  event.lane = 5;
  // No id is set yet, so the line has no "id" member and the parsed object has exactly four.
  event.points = {{0.0, 0.5}, {1.25, 1.0}};
  const std::string line = automationEventJson(event);
  EXPECT_EQ(line,
            "{\"event\":\"automation\",\"track\":2,\"lane\":5,"
            "\"points\":[{\"time\":0,\"value\":0.5},{\"time\":1.25,\"value\":1}]}");
  JsonValue value;
  std::string error;
  ASSERT_TRUE(parseJson(line.data(), line.size(), value, error)) << error;
  ASSERT_EQ(value.members.size(), 4u);
  const char* names[] = {"event", "track", "lane", "points"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(value.members[i].name, names[i]);
  const JsonValue* points = jsonMember(value, "points");
  ASSERT_EQ(points->items.size(), 2u);
  EXPECT_EQ(jsonMember(points->items[0], "time")->number, 0.0);
  EXPECT_EQ(jsonMember(points->items[0], "value")->number, 0.5);
  EXPECT_EQ(jsonMember(points->items[1], "time")->number, 1.25);
  EXPECT_EQ(jsonMember(points->items[1], "value")->number, 1.0);

  // A set id appears between track and lane, with its tab in the two-character escape; cleared
  // points still give an empty array rather than a missing member.
  event.track = -1;
  event.id = "vox\t1";
  event.points.clear();
  EXPECT_EQ(automationEventJson(event),
            "{\"event\":\"automation\",\"track\":-1,\"id\":\"vox\\t1\",\"lane\":5,\"points\":[]}");
}

}  // namespace
}  // namespace zent
