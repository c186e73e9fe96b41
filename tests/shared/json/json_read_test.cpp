/*
 * Pins down what the JSON reader accepts, the exact message and byte offset for what it refuses,
 * and how JsonValue behaves when copied and moved. Apart from the calls on slices of a longer
 * text, input goes through parse; parseOk and parseError wrap it and record a failure when the
 * outcome is not the one they expect. Errors are compared as whole messages, so a changed word or
 * offset breaks a case. The locale test changes process-wide state and must restore it before it
 * ends.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "shared/json/json.h"
#include "tests/shared/json/json_tree.h"

namespace zent {
namespace {

// Parses a copy of the text in a heap block of exactly its size, so that
// AddressSanitizer sees any read past the end.
bool parse(const std::string& text, JsonValue& value, std::string& error) {
  // The block has no terminating zero, so a reader that relies on one is caught. For an empty text
  // it has no readable byte at all, yet the pointer is not null.
  const auto copy = std::make_unique<char[]>(text.size());
  text.copy(copy.get(), text.size());
  return parseJson(copy.get(), text.size(), value, error);
}

// EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
// caller goes on with whatever value was left, so tests check sizes before they index.
JsonValue parseOk(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(parse(text, value, error)) << text << ": " << error;
  return value;
}

// If the text parses after all, the failure is recorded and the error comes back empty.
std::string parseError(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_FALSE(parse(text, value, error)) << text;
  return error;
}

std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Both fields are std::string rather than char pointers so that a text can hold a zero byte, as
// one of the control character cases does.
struct ErrorCase {
  std::string text;
  std::string message;
};

// Reading stops at the first fault: "[1 2, x" reports the missing comma at byte 3 and never gets
// to the x.
TEST(JsonRead, RejectsWithFirstPhraseAndOffset) {
  // One character over the limit; ReadsNumberForms accepts 63.
  const std::string longNumber = "1" + std::string(63, '0');  // 64 characters
  const std::vector<ErrorCase> cases = {
      {"", "the text ends where a value should be at byte 0"},
      {" \t\r\n", "the text ends where a value should be at byte 4"},
      {"[", "the text ends where a value should be at byte 1"},
      {"[1,", "the text ends where a value should be at byte 3"},
      {"{\"a\":", "the text ends where a value should be at byte 5"},
      {"5 x", "text after the value at byte 2"},
      {"{\"a\":1}x", "text after the value at byte 7"},
      {"null x", "text after the value at byte 5"},
      {"nullx", "text after the value at byte 4"},
      {"1 2", "text after the value at byte 2"},
      {"[1,2", "an array that does not end at byte 4"},
      {"[1,]", "an unexpected character at byte 3"},
      {"[1 2]", "a missing comma in an array at byte 3"},
      {"[nullx]", "a missing comma in an array at byte 5"},
      {"[1 2, x", "a missing comma in an array at byte 3"},
      {"{\"a\":1,}", "a member without a quoted name at byte 7"},
      {"{", "a member without a quoted name at byte 1"},
      {"{1:2}", "a member without a quoted name at byte 1"},
      {"{'a':2}", "a member without a quoted name at byte 1"},
      {"{\"a\" 1}", "a missing colon at byte 5"},
      {"{\"a\"", "a missing colon at byte 4"},
      {"{\"a\":1", "an object that does not end at byte 6"},
      {"{\"a\":1 \"b\":2}", "a missing comma in an object at byte 7"},
      {"{\"a\":1]", "a missing comma in an object at byte 6"},
      {"{\"a\":[1,}", "an unexpected character at byte 8"},
      {"nul", "an unknown word at byte 0"},
      {"fals", "an unknown word at byte 0"},
      {"[tru]", "an unknown word at byte 1"},
      {"nan", "an unknown word at byte 0"},
      {"True", "an unexpected character at byte 0"},
      {"\xEF\xBB\xBF{}", "an unexpected character at byte 0"},
      {"[1,\f2]", "an unexpected character at byte 3"},
      {"]", "an unexpected character at byte 0"},
      {longNumber, "a number too long at byte 0"},
      {"[" + longNumber + "]", "a number too long at byte 1"},
      {"1+2", "a number that does not parse at byte 0"},
      {"--1", "a number that does not parse at byte 0"},
      {"e5", "a number that does not parse at byte 0"},
      {"1e", "a number that does not parse at byte 0"},
      {"1.2.3", "a number that does not parse at byte 0"},
      {"+", "a number that does not parse at byte 0"},
      {".", "a number that does not parse at byte 0"},
      {"[0, -]", "a number that does not parse at byte 4"},
      {repeat("[", 65) + "1" + repeat("]", 65), "nesting deeper than 64 at byte 65"},
      {repeat("{\"a\":", 65) + "1" + repeat("}", 65), "nesting deeper than 64 at byte 325"},
      {repeat("[", 66) + repeat("]", 66), "nesting deeper than 64 at byte 65"},
      {repeat("[", 100000), "nesting deeper than 64 at byte 65"},
      {repeat("{\"\":", 100000), "nesting deeper than 64 at byte 260"},
      {"\"\\ud834\"", "a lone surrogate at byte 7"},
      {"\"\\udd1e\"", "a lone surrogate at byte 7"},
      {"\"\\ud834\\u0041\"", "a lone surrogate at byte 13"},
      {"\"\\ud834\\ud834\"", "a lone surrogate at byte 13"},
      {"\"\\ud834\\u00", "a lone surrogate at byte 7"},
      {"\"\\ud834x\"", "a lone surrogate at byte 7"},
      {"\"\\ud834\\uzzzz\"", "a bad \\u escape at byte 9"},
      {"\"\\u12", "a short \\u escape at byte 3"},
      {"\"\\u", "a short \\u escape at byte 3"},
      {"\"\\u12G4\"", "a bad \\u escape at byte 3"},
      {"\"\\u123\"", "a bad \\u escape at byte 3"},
      {"\"a\tb\"", "a control character in a string at byte 3"},
      {std::string("\"a\0b\"", 5), "a control character in a string at byte 3"},
      {"\"a\nb\"", "a control character in a string at byte 3"},
      {"\"a\\x\"", "an unknown escape at byte 4"},
      {"\"a\\U0041\"", "an unknown escape at byte 4"},
      {"{\"a\\q\":1}", "an unknown escape at byte 5"},
      {"\"abc", "a string that does not end at byte 4"},
      {"\"abc\\", "a string that does not end at byte 5"},
      {"\"abc\\\"", "a string that does not end at byte 6"},
      {"[\"a", "a string that does not end at byte 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseError(c.text), c.message) << c.text;
  }
}

struct NumberCase {
  std::string text;
  double number;
};

// The reader takes more than standard JSON allows: a leading plus, a bare point at either end and
// leading zeros. Values out of range are no error; they become infinity or zero.
TEST(JsonRead, ReadsNumberForms) {
  // The longest number that is still accepted, one character below the refused one above.
  const std::string longest = "1" + std::string(62, '0');  // 63 characters
  const std::vector<NumberCase> cases = {
      {" 5 ", 5.0},      {"+1", 1.0},       {".5", 0.5},          {"5.", 5.0},         {"007", 7.0},
      {"1E+2", 100.0},   {"-2.5e-3", -2.5e-3}, {"0.1", 0.1},      {"1e999", INFINITY}, {"-1e999", -INFINITY},
      {"1e-400", 0.0},   {"4.9e-324", 4.9e-324}, {longest, 1e62}, {"48000", 48000.0},
  };
  for (const auto& c : cases) {
    const JsonValue value = parseOk(c.text);
    EXPECT_EQ(value.kind, JsonValue::Number) << c.text;
    EXPECT_EQ(value.number, c.number) << c.text;
  }
  const JsonValue minusZero = parseOk("-0");
  // -0.0 equals 0.0 in a comparison, so the sign needs the separate check below.
  EXPECT_EQ(minusZero.number, 0.0);
  EXPECT_TRUE(std::signbit(minusZero.number));
}

struct StringCase {
  std::string text;
  std::string bytes;
};

// Surrogate pairs must join into one code point: D834 DD1E gives 0x10000 + (0x34 << 10) + 0x11E =
// 0x1D11E, four bytes in UTF-8. The cases 7F/80 and 7FF/800 sit on both sides of the points where
// the encoding grows by a byte. Raw bytes such as FF pass through unchanged, as the reader does
// not check strings for valid UTF-8.
TEST(JsonRead, DecodesStrings) {
  const std::vector<StringCase> cases = {
      {"\"\"", ""},
      {"\"\\ud834\\udd1e\"", "\xF0\x9D\x84\x9E"},
      {"\"\\uD834\\uDD1E\"", "\xF0\x9D\x84\x9E"},
      {"\"\\udbff\\udfff\"", "\xF4\x8F\xBF\xBF"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\"\\u007f\\u0080\\u07FF\\u0800\\uffff\"", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
      {"\"\xFF\x7F\xC3\xA9 /\"", "\xFF\x7F\xC3\xA9 /"},
  };
  for (const auto& c : cases) {
    const JsonValue value = parseOk(c.text);
    EXPECT_EQ(value.kind, JsonValue::String) << c.text;
    EXPECT_EQ(value.text, c.bytes) << c.text;
  }
}

TEST(JsonRead, ReadsWordsAndEmptyContainers) {
  EXPECT_EQ(parseOk("null").kind, JsonValue::Null);
  const JsonValue yes = parseOk(" true ");
  EXPECT_EQ(yes.kind, JsonValue::Bool);
  EXPECT_TRUE(yes.boolean);
  const JsonValue no = parseOk("false");
  EXPECT_EQ(no.kind, JsonValue::Bool);
  EXPECT_FALSE(no.boolean);
  const JsonValue object = parseOk("{}");
  EXPECT_EQ(object.kind, JsonValue::Object);
  EXPECT_TRUE(object.members.empty());
  const JsonValue array = parseOk("[ \n]");
  EXPECT_EQ(array.kind, JsonValue::Array);
  EXPECT_TRUE(array.items.empty());
}

// Fields that do not belong to a value's kind must keep their defaults, so that code looking at
// the wrong field finds nothing instead of leftovers.
TEST(JsonRead, KeepsOrderAndOnlyTheOwnField) {
  const JsonValue value = parseOk("[1, \"two\", [true], {\"x\": null}]");
  ASSERT_EQ(value.items.size(), 4u);
  EXPECT_EQ(value.items[0].kind, JsonValue::Number);
  EXPECT_TRUE(value.items[0].text.empty());
  EXPECT_EQ(value.items[1].text, "two");
  EXPECT_EQ(value.items[1].number, 0.0);
  EXPECT_TRUE(value.items[2].items[0].boolean);
  EXPECT_TRUE(value.items[2].members.empty());
  EXPECT_EQ(value.items[3].members[0].name, "x");
  EXPECT_TRUE(value.items[3].items.empty());
  EXPECT_FALSE(value.boolean);
  EXPECT_EQ(value.number, 0.0);
}

TEST(JsonRead, DuplicateMembersStayAndLookupFindsTheFirst) {
  const JsonValue value = parseOk(std::string("{\"a\":1,\"b\":2,\"a\":3,\"A\":4,\"a\\u0000b\":5,\"\":6}"));
  ASSERT_EQ(value.members.size(), 6u);
  EXPECT_EQ(value.members[0].name, "a");
  EXPECT_EQ(value.members[2].name, "a");
  EXPECT_EQ(value.members[2].value.number, 3.0);
  ASSERT_NE(jsonMember(value, "a"), nullptr);
  EXPECT_EQ(jsonMember(value, "a")->number, 1.0);
  EXPECT_EQ(jsonMember(value, "A")->number, 4.0);
  // The explicit length lets a name contain a zero byte; without it the lookup would be for "a".
  EXPECT_EQ(jsonMember(value, "a\0b", 3)->number, 5.0);
  // The length decides, not the terminator: one character of "ab" is the name "a".
  EXPECT_EQ(jsonMember(value, "ab", 1)->number, 1.0);
  EXPECT_EQ(jsonMember(value, "")->number, 6.0);
  EXPECT_EQ(jsonMember(value, "c"), nullptr);
  // Two bytes of the three-byte name "a\0b" are a mere prefix and must not match.
  EXPECT_EQ(jsonMember(value, "a\0", 2), nullptr);
  // Looking in anything but an object gives null, and the lookup does not descend into an array's
  // objects.
  for (const char* text : {"[{\"a\":1}]", "1", "\"a\"", "null", "true"}) {
    EXPECT_EQ(jsonMember(parseOk(text), "a"), nullptr) << text;
  }
}

TEST(JsonRead, NestingLimit) {
  // 64 containers around a number is the deepest nesting allowed for a value.
  JsonValue value = parseOk(repeat("[", 64) + "1" + repeat("]", 64));
  for (int depth = 0; depth < 64; ++depth) {
    ASSERT_EQ(value.items.size(), 1u);
    // Each step replaces the value by its own child, so 64 steps peel off all the arrays and leave
    // the number.
    value = std::move(value.items[0]);
  }
  EXPECT_EQ(value.kind, JsonValue::Number);
  EXPECT_EQ(value.number, 1.0);

  // The limit counts the containers around a value, so the 65th container may still open as long
  // as it stays empty. The next two lines show the same for objects and for a mix of both.
  parseOk(repeat("[", 65) + repeat("]", 65));
  parseOk(repeat("{\"a\":", 64) + "{}" + repeat("}", 64));
  parseOk(repeat("[{\"a\":", 32) + "[]" + repeat("}]", 32));
}

// The slices end in the middle of a token whose rest follows directly in memory, so a reader that
// runs past its length would succeed or report something else.
TEST(JsonRead, NeverReadsPastTheLength) {
  const std::string text = "[12]\"ab\"true";
  JsonValue value;
  std::string error;
  // This slice is the "1" of "12"; reading one byte more would give 12.
  EXPECT_TRUE(parseJson(text.data() + 1, 1, value, error));
  EXPECT_EQ(value.number, 1.0);
  EXPECT_FALSE(parseJson(text.data(), 3, value, error));
  EXPECT_EQ(error, "an array that does not end at byte 3");
  // The slice is the opening quote, a and b; the closing quote is the very next byte.
  EXPECT_FALSE(parseJson(text.data() + 4, 3, value, error));
  EXPECT_EQ(error, "a string that does not end at byte 3");
  EXPECT_FALSE(parseJson(text.data() + 8, 3, value, error));
  EXPECT_EQ(error, "an unknown word at byte 0");
  // A null pointer is accepted together with length zero and counts as an empty text.
  EXPECT_FALSE(parseJson(nullptr, 0, value, error));
  EXPECT_EQ(error, "the text ends where a value should be at byte 0");
}

TEST(JsonRead, ErrorTextAndValueHandling) {
  JsonValue value = parseOk("{\"a\":[1,2]}");
  std::string error = "earlier";
  ASSERT_TRUE(parse("7", value, error));
  // Success leaves the error text alone, so callers must go by the result and not by whether the
  // text is empty.
  EXPECT_EQ(error, "earlier");
  EXPECT_EQ(value.kind, JsonValue::Number);
  EXPECT_TRUE(value.members.empty());

  value = parseOk("[\"x\"]");
  ASSERT_FALSE(parse("", value, error));
  EXPECT_EQ(error, "the text ends where a value should be at byte 0");
  // A failed parse clears the earlier value to Null rather than leaving the old array in place.
  EXPECT_EQ(value.kind, JsonValue::Null);
  EXPECT_TRUE(value.items.empty());
}

TEST(JsonRead, HonoursTheLocaleDecimalPoint) {
  // The name is copied because the string setlocale returns may be overwritten by later calls.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  const char* found = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"}) {
    // setlocale returns null and changes nothing when the locale is not installed, so the loop
    // goes on to the next name.
    if (std::setlocale(LC_NUMERIC, name)) {
      found = name;
      break;
    }
  }
  if (!found) GTEST_SKIP() << "no locale with a decimal comma is installed";
  // Both parses must run while the comma locale is set; the results are checked after it is
  // restored. JSON keeps its point in any locale, so "1,5" must stop after the 1, at byte 1.
  const JsonValue value = parseOk("[1.5, .25]");
  const std::string error = parseError("1,5");
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(value.items[0].number, 1.5);
  EXPECT_EQ(value.items[1].number, 0.25);
  EXPECT_EQ(error, "text after the value at byte 1");
}

// A long text, so that its bytes live on the heap and a use after free shows.
const std::string kLong(100, 'z');

TEST(JsonValueMove, AssigningADescendantKeepsIt) {
  JsonValue value = parseOk("[[\"" + kLong + "\", [2]], 3]");
  // The source lives inside the array that the assignment replaces. Its content must be taken out
  // before the old items are destroyed, or the text would be read from freed memory.
  value = std::move(value.items[0]);
  ASSERT_EQ(value.kind, JsonValue::Array);
  ASSERT_EQ(value.items.size(), 2u);
  EXPECT_EQ(value.items[0].text, kLong);
  value = std::move(value.items[0]);
  EXPECT_EQ(value.kind, JsonValue::String);
  EXPECT_EQ(value.text, kLong);
  EXPECT_TRUE(value.items.empty());

  value = parseOk("{\"a\": {\"b\": \"" + kLong + "\"}, \"c\": 1}");
  value = std::move(value.members[0].value);
  ASSERT_EQ(value.kind, JsonValue::Object);
  ASSERT_EQ(value.members.size(), 1u);
  EXPECT_EQ(value.members[0].name, "b");
  value = std::move(value.members[0].value);
  EXPECT_EQ(value.text, kLong);
  EXPECT_TRUE(value.members.empty());

  value = parseOk("{\"a\": [[true]]}");
  // The source may lie several levels down, here two arrays inside a member.
  value = std::move(value.members[0].value.items[0].items[0]);
  EXPECT_EQ(value.kind, JsonValue::Bool);
  EXPECT_TRUE(value.boolean);
  EXPECT_TRUE(value.members.empty());
}

TEST(JsonValueMove, SourceKeepsScalarsAndLosesItsSubtree) {
  JsonValue source = parseOk("\"" + kLong + "\"");
  JsonValue moved(std::move(source));
  EXPECT_EQ(moved.text, kLong);
  // A moved-from value keeps its kind but has an empty text, so it still looks like a string.
  EXPECT_EQ(source.kind, JsonValue::String);
  EXPECT_TRUE(source.text.empty());

  source = parseOk("[1]");
  source.number = 4.0;  // scalars travel with a move and stay in the source
  JsonValue target = parseOk("{\"a\":1}");
  target = std::move(source);
  EXPECT_EQ(target.kind, JsonValue::Array);
  EXPECT_EQ(target.number, 4.0);
  // The target's old members must go, as the new kind is Array and would otherwise carry a field
  // of another kind.
  EXPECT_TRUE(target.members.empty());
  EXPECT_EQ(target.items.size(), 1u);
  EXPECT_EQ(source.kind, JsonValue::Array);
  EXPECT_EQ(source.number, 4.0);
  EXPECT_TRUE(source.items.empty());

  JsonValue& alias = target;
  // Through the reference this is a move onto itself, which must keep the items.
  target = std::move(alias);
  EXPECT_EQ(target.items.size(), 1u);
}

TEST(JsonValueCopy, CopiesAreDeepAndIndependent) {
  const JsonValue original = parseOk("{\"a\": [\"" + kLong + "\", {\"b\": 2}]}");
  JsonValue copy = original;
  EXPECT_TRUE(test::sameTree(copy, original));
  // The change is made at the deepest level, where a copy that shared its subtree with the
  // original would show it.
  copy.members[0].value.items[1].members[0].value.number = 5.0;
  EXPECT_EQ(original.members[0].value.items[1].members[0].value.number, 2.0);

  copy = copy.members[0].value;  // a copy of a descendant
  ASSERT_EQ(copy.kind, JsonValue::Array);
  EXPECT_EQ(copy.items[0].text, kLong);
  // The source is again part of the target, so it must be copied before the old items are
  // released.
  copy = copy.items[0];
  EXPECT_EQ(copy.text, kLong);
  JsonValue other;
  other = original;
  EXPECT_TRUE(test::sameTree(other, original));
}

// The documents gather values that are easy to lose in writing: infinity, minus zero, duplicate
// names, a zero byte, bytes that are not UTF-8, and the smallest and largest finite doubles.
TEST(JsonRead, WrittenTreesReadBack) {
  const std::vector<std::string> documents = {
      "{\"name\": \"caf\\u00e9\", \"gain\": -0.5, \"on\": true, \"list\": [1e999, -0, null, [], {}],"
      " \"a\": 1, \"a\": \"\\u0000\\t\\\"\"}",
      "[\"\xFF\xC3\", 0.1, 5e-324, 1.7976931348623157e308, \"\\ud834\\udd1e\"]",
  };
  for (const auto& text : documents) {
    const JsonValue original = parseOk(text);
    for (const auto writers : {test::Writers::Plain, test::Writers::Short}) {
      const JsonValue read = parseOk(test::writeTree(original, writers));
      // The comparison is told which writers were used, unlike sameTree, so what counts as equal
      // can depend on them.
      EXPECT_TRUE(test::sameAfterWriting(original, read, writers)) << text;
    }
  }
}

}  // namespace
}  // namespace zent
