// The payload writer's strings and numbers, and the payload reader's
// validation, lookups and typed reads, against hand-written JSON.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "host/payload/payload_json.h"

namespace {

using zent::host::JsonObjectWriter;
using zent::host::PayloadObject;

// Checks both directions of the payload format in tables: text and numbers into JSON, and JSON
// into validity, lookups and typed values. The writer's cases compare whole output strings, so
// spacing, order and digits count. The reader's cases parse a payload, check `valid`, then make
// one typed read and check that a failed read leaves its target alone. A further test runs both
// sides under a locale with a decimal comma and puts the old locale back before it asserts.
TEST(PayloadWriter, StringsAndNumbers) {
  // Bad UTF-8 is replaced byte by byte: the three bytes of an overlong or surrogate form give
  // three U+FFFD, and the cut-off E2 82 gives two. After a bad lead byte reading resumes at the
  // next byte, so C3 28 becomes U+FFFD and "(".
  const struct {
    const char* what;
    std::string text;
    const char* expected;
  } strings[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other control bytes", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"solidus and 0x7F", "/\x7f", "\"/\x7f\""},
      {"a bad continuation", "\xC3\x28", "\"\xEF\xBF\xBD(\""},
      {"two-byte", "\xC3\xA9", "\"\xC3\xA9\""},
      {"overlong E0", "\xE0\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate ED A0", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"four-byte", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut off", "a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"lead F5", "\xF5", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : strings) {
    std::string out;
    zent::host::appendJsonString(out, c.text.data(), c.text.size());
    EXPECT_EQ(out, c.expected) << c.what;
  }
  // Digits grow with need: 5e-324 comes out with 15 significant digits, 1/3 with 16 and 0.1 + 0.2
  // with 17. Whole numbers have no point, minus zero loses its sign, and NaN and the infinities,
  // which JSON cannot express, become null.
  const struct {
    double value;
    const char* expected;
  } numbers[] = {
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {3.0, "3"},
      {-0.0, "0"},
      {2.0, "2"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e+300"},
      {1e21, "1e+21"},
      {-2.5, "-2.5"},
      {5e-324, "4.94065645841247e-324"},
  };
  for (const auto& c : numbers) {
    std::string out;
    zent::host::appendJsonNumber(out, c.value);
    EXPECT_EQ(out, c.expected) << c.value;
  }
}

TEST(PayloadWriter, ObjectsInCallOrder) {
  JsonObjectWriter writer;
  // `addRaw` puts its text in unquoted, so the caller must pass finished JSON such as "[]".
  writer.addString("code", "NOT_LOADED").addNumber("n", 48000).addBool("ok", false).addRaw("formats", "[]");
  EXPECT_EQ(writer.finish(), R"({"code":"NOT_LOADED","n":48000,"ok":false,"formats":[]})");
  EXPECT_EQ(JsonObjectWriter().finish(), "{}");
}

// A locale whose decimal point is a comma changes neither side.
TEST(PayloadWriter, DecimalPointInAnyLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later `setlocale` call may overwrite the string that `previous` points to.
  const std::string keep = previous ? previous : "C";
  // A failed `setlocale` changes nothing, so skipping here leaves no locale to restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma";
  }
  std::string out;
  zent::host::appendJsonNumber(out, 0.1);
  PayloadObject object;
  const std::string text = R"({"x":2.5})";
  object.parse(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  double x = 0;
  const bool read = object.getNumber("x", x);
  // Restored before the checks, so that the other tests in the process and the printing of a
  // failure do not run with a decimal comma.
  std::setlocale(LC_NUMERIC, keep.c_str());
  EXPECT_EQ(out, "0.1");
  EXPECT_TRUE(read);
  EXPECT_EQ(x, 2.5);
}

// `nested(2, "1")` gives {"a":[[1]]}; an empty `innermost` leaves the last array empty.
std::string nested(int arrays, const char* innermost) {
  return "{\"a\":" + std::string(arrays, '[') + innermost + std::string(arrays, ']') + "}";
}

TEST(PayloadReader, Cases) {
  // Chooses the read made after parsing: `Valid` makes none, and `Absent` expects `find` to report
  // the key as missing.
  enum Get { Valid, Number, String, Bool, Absent };
  // The depth limit counts values below the outer object: 64 nested arrays pass if the last is
  // empty, while a value in the 64th would be the 65th level and is refused. An empty or blank
  // payload counts as an object without members. Invalid JSON yields no members, even ones that
  // came before the error. Of duplicate keys the first wins, and a number of 64 characters is
  // valid JSON but is not read as a number.
  const struct {
    const char* what;
    std::string payload;
    bool valid;
    Get get;
    std::string key;
    bool found;
    // For a `Bool` case this holds the expected flag, 1 for true and 0 for false.
    double number;
    std::string text;
  } cases[] = {
      {"empty", "", true, Absent, "format", false, 0, ""},
      {"white only", " \t\r\n", true, Absent, "format", false, 0, ""},
      {"an array", "[1]", false, Absent, "a", false, 0, ""},
      {"text after", R"({"a":1} x)", false, Number, "a", false, 0, ""},
      {"white after", "{\"a\":1} \n", true, Number, "a", true, 1, ""},
      {"two objects", R"({"a":1}{})", false, Number, "a", false, 0, ""},
      {"64 arrays, innermost empty", nested(64, ""), true, Valid, "", true, 0, ""},
      {"65 arrays", nested(65, ""), false, Valid, "", false, 0, ""},
      {"a value in the 64th", nested(64, "1"), false, Valid, "", false, 0, ""},
      {"63 arrays and a value", nested(63, "1"), true, Valid, "", true, 0, ""},
      {"64 objects deep", std::string("{\"a\":") + [] {
         std::string s;
         for (int i = 0; i < 63; ++i) s += "{\"b\":";
         return s + "{}" + std::string(63, '}');
       }() + "}",
       true, Valid, "", true, 0, ""},
      {"leading zero", R"({"a":01})", false, Valid, "", false, 0, ""},
      {"plus sign", R"({"a":+1})", false, Valid, "", false, 0, ""},
      {"bare point", R"({"a":1.})", false, Valid, "", false, 0, ""},
      {"point first", R"({"a":.5})", false, Valid, "", false, 0, ""},
      {"bad escape", R"({"a":"\x"})", false, Valid, "", false, 0, ""},
      {"short \\u", R"({"a":"\u12"})", false, Valid, "", false, 0, ""},
      {"raw control byte", "{\"a\":\"\x01\"}", false, Valid, "", false, 0, ""},
      {"trailing comma", R"({"a":1,})", false, Valid, "", false, 0, ""},
      {"unquoted key", R"({a:1})", false, Valid, "", false, 0, ""},
      {"True", R"({"a":True})", false, Valid, "", false, 0, ""},
      {"open", R"({"a":[1,2})", false, Valid, "", false, 0, ""},
      {"escaped key id", R"({"\u0069d":7})", true, Number, "id", true, 7, ""},
      {"key with U+00E9", R"({"\u00e9":7})", true, Number, "\xC3\xA9", false, 0, ""},
      {"key with escapes", R"({"a\tb\/":7})", true, Number, "a\tb/", true, 7, ""},
      {"first duplicate", R"({"id":1,"id":2})", true, Number, "id", true, 1, ""},
      {"case matters", R"({"ID":1})", true, Number, "id", false, 0, ""},
      {"nested not found", R"({"x":{"id":1}})", true, Number, "id", false, 0, ""},
      {"after nested values", R"({"x":{"id":[1,{"y":2}]} , "id" : -2.5e1})", true, Number, "id", true, -25, ""},
      {"number as string", R"({"a":"5"})", true, Number, "a", false, 0, ""},
      {"64-character number", "{\"a\":" + std::string(64, '1') + "}", true, Number, "a", false, 0, ""},
      {"63-character number", "{\"a\":" + std::string(63, '1') + "}", true, Number, "a", true, 1.1111111111111111e62, ""},
      {"1e999", R"({"a":1e999})", true, Number, "a", true, INFINITY, ""},
      {"-0", R"({"a":-0})", true, Number, "a", true, 0, ""},
      {"string", R"({"path":"/a b"})", true, String, "path", true, 0, "/a b"},
      {"string escapes", R"({"s":"\"\\\/\b\f\n\r\t"})", true, String, "s", true, 0, "\"\\/\b\f\n\r\t"},
      {"\\u escapes", R"({"s":"\u0041\u00E9\u20ac"})", true, String, "s", true, 0, "A\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", R"({"s":"\uD83D\uDE00"})", true, String, "s", true, 0, "\xF0\x9F\x98\x80"},
      {"lone high", R"({"s":"\uD83D"})", true, String, "s", true, 0, "\xEF\xBF\xBD"},
      {"high then letter", R"({"s":"\uD83Dx"})", true, String, "s", true, 0, "\xEF\xBF\xBDx"},
      {"high then non-low", R"({"s":"\uD83D\u0041"})", true, String, "s", true, 0, "\xEF\xBF\xBD" "A"},
      {"lone low", R"({"s":"\uDE00"})", true, String, "s", true, 0, "\xEF\xBF\xBD"},
      {"string of a number", R"({"s":5})", true, String, "s", false, 0, ""},
      {"true", R"({"b":true})", true, Bool, "b", true, 1, ""},
      {"false", R"({"b" : false })", true, Bool, "b", true, 0, ""},
      {"null is no bool", R"({"b":null})", true, Bool, "b", false, 0, ""},
      {"absent", R"({"a":1})", true, Bool, "b", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PayloadObject object;
    object.parse(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size());
    EXPECT_EQ(object.valid(), c.valid);
    // Starting values that a failed read must leave as they are; -7 and "unchanged" are not
    // expected from a successful read in the table.
    double number = -7;
    std::string text = "unchanged";
    bool flag = true;
    switch (c.get) {
      case Valid:
        break;
      case Absent:
        EXPECT_EQ(object.find(c.key), PayloadObject::kAbsent);
        break;
      case Number:
        EXPECT_EQ(object.getNumber(c.key, number), c.found);
        if (c.found) {
          EXPECT_EQ(number, c.number);
        } else {
          EXPECT_EQ(number, -7);
        }
        break;
      case String:
        EXPECT_EQ(object.getString(c.key, text), c.found);
        EXPECT_EQ(text, c.found ? c.text : "unchanged");
        break;
      case Bool:
        EXPECT_EQ(object.getBool(c.key, flag), c.found);
        // The flag starts as true, so a read of false shows as a change, and a failed read must
        // leave it true.
        EXPECT_EQ(flag, c.found ? c.number != 0 : true);
        break;
    }
  }
}

// The reader stops at the given length: a payload cut out of a longer buffer.
TEST(PayloadReader, ReadsOnlyItsBytes) {
  const std::string buffer = R"({"a":12})";
  PayloadObject object;
  // The bytes after the sixth would complete the object, so a reader running past the given length
  // would wrongly call this valid.
  object.parse(reinterpret_cast<const uint8_t*>(buffer.data()), 6);  // {"a":1
  EXPECT_FALSE(object.valid());
  // The same object parses again, and the failed parse before must leave nothing behind.
  object.parse(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
  double a = 0;
  EXPECT_TRUE(object.getNumber("a", a));
  EXPECT_EQ(a, 12);
}

}  // namespace
