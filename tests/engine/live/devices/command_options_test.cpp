// Option values and command members read by the live and set-up commands.

#include <gtest/gtest.h>

#include <string>

#include "engine/live/devices/command_options.h"

namespace zent::engine::live {
namespace {

// The index moves from 5 to 6 for refused values as well, so a caller's loop goes on after a bad
// value and does not read it as the next option.
TEST(ParseIntOption, ConsumesTheValueWhateverItHolds) {
  struct Case {
    const char* value;
    int lo, hi;
    bool ok;
    int out;
  };
  // 4294967297 is 2^32 + 1 and would turn into 1, inside 0 to 10, if it were cut to 32 bits before
  // the range check. 010 is decimal 10, not octal 8. A leading space or plus sign is accepted, but
  // anything after the digits is refused.
  const Case cases[] = {
      {"16", 1, 16, true, 16},       {"1", 1, 16, true, 1},          {"0", 1, 16, false, -7},
      {"17", 1, 16, false, -7},      {"", 0, 10, false, -7},         {"3x", 0, 10, false, -7},
      {"3.0", 0, 10, false, -7},     {"-2", -5, 5, true, -2},        {"+4", 0, 10, true, 4},
      {" 4", 0, 10, true, 4},        {"4 ", 0, 10, false, -7},       {"99999999999999999999", 0, 10, false, -7},
      {"4294967297", 0, 10, false, -7}, {"0x10", 0, 100, false, -7}, {"010", 0, 100, true, 10},
  };
  for (const Case& c : cases) {
    int index = 5;
    // -7 lies outside the range of every row, so finding it afterwards proves that a refused value
    // left out untouched.
    int out = -7;
    EXPECT_EQ(parseIntOption(index, c.value, c.lo, c.hi, out), c.ok) << '"' << c.value << '"';
    EXPECT_EQ(index, 6);
    EXPECT_EQ(out, c.out) << '"' << c.value << '"';
    int text = -7;
    EXPECT_EQ(parseIntText(c.value, c.lo, c.hi, text), c.ok);
  }
}

TEST(JsonNumberOr, NumbersOnly) {
  JsonValue object;
  std::string error;
  // The string "2" is not converted and null does not count as 0; both give the fallback, just as
  // a missing name does.
  const std::string text = R"({"from":1.5,"to":"2","from":9,"none":null})";
  ASSERT_TRUE(parseJson(text.data(), text.size(), object, error)) << error;
  EXPECT_EQ(jsonNumberOr(object, "from", -1.0), 1.5);  // the first of that name
  EXPECT_EQ(jsonNumberOr(object, "to", -1.0), -1.0);
  EXPECT_EQ(jsonNumberOr(object, "none", -1.0), -1.0);
  EXPECT_EQ(jsonNumberOr(object, "missing", 3.0), 3.0);
  JsonValue array;
  // The parser takes a length, here the 3 bytes of the text. Asking an array for a member gives
  // the fallback and is not an error.
  ASSERT_TRUE(parseJson("[1]", 3, array, error));
  EXPECT_EQ(jsonNumberOr(array, "from", 2.0), 2.0);
}

TEST(ParseCutMode, ThreeWordsExactly) {
  struct Case {
    const char* text;
    bool ok;
    int mode;
  };
  // Matching is exact: a capital letter, a trailing space or the mode's number is refused.
  const Case cases[] = {{"off", true, 0},      {"measured", true, 1}, {"always", true, 2}, {"Off", false, 9},
                        {"always ", false, 9}, {"", false, 9},        {"1", false, 9}};
  for (const Case& c : cases) {
    // 9 is not a mode, so it shows that a refused word leaves the variable as it was.
    uint8_t mode = 9;
    EXPECT_EQ(parseCutMode(c.text, mode), c.ok) << c.text;
    EXPECT_EQ(mode, c.mode) << c.text;
  }
}

TEST(JsonFlag, TrueOnlyForABooleanTrue) {
  JsonValue object;
  std::string error;
  // The number 1 and the string "true" do not count as true. The name a appears twice with
  // opposite values, which shows which of them is used.
  const std::string text = R"({"a":true,"b":false,"c":1,"d":"true","a":false,"e":null})";
  ASSERT_TRUE(parseJson(text.data(), text.size(), object, error)) << error;
  EXPECT_TRUE(jsonFlag(object, "a"));  // the first of that name
  for (const char* name : {"b", "c", "d", "e", "missing"}) EXPECT_FALSE(jsonFlag(object, name)) << name;
  JsonValue array;
  // A value that is not an object has no flags, so the answer is false.
  ASSERT_TRUE(parseJson("[true]", 6, array, error));
  EXPECT_FALSE(jsonFlag(array, "a"));
}

}  // namespace
}  // namespace zent::engine::live
