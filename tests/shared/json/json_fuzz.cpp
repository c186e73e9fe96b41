// Fuzz target of the JSON reader. A text that parses is written again with
// both pairs of writers and read back, and the two trees must agree; its tree
// is then cut down by move-assigning children into their parent. A text that
// fails must give a message ending in " at byte N" with N within the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shared/json/json.h"
#include "tests/shared/json/json_tree.h"

namespace {

using zent::JsonValue;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

// Only the field of the value's kind may carry anything.
bool onlyOwnField(const JsonValue& v) {
  if (v.kind != JsonValue::Bool && v.boolean) return false;
  if (v.kind != JsonValue::Number && v.number != 0.0) return false;
  if (v.kind != JsonValue::String && !v.text.empty()) return false;
  if (v.kind != JsonValue::Array && !v.items.empty()) return false;
  if (v.kind != JsonValue::Object && !v.members.empty()) return false;
  for (const JsonValue& item : v.items) {
    if (!onlyOwnField(item)) return false;
  }
  for (const zent::JsonMember& member : v.members) {
    if (!onlyOwnField(member.value)) return false;
  }
  return true;
}

void checkFailure(const std::string& error, size_t size) {
  const size_t at = error.rfind(" at byte ");
  check(at != std::string::npos && at > 0, "failure message without its offset");
  const std::string digits = error.substr(at + 9);
  check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos, "offset is not a number");
  check(std::strtoull(digits.c_str(), nullptr, 10) <= size, "offset past the text");
}

void checkRewrite(const JsonValue& tree, zent::test::Writers writers) {
  const std::string written = zent::test::writeTree(tree, writers);
  JsonValue read;
  std::string error;
  check(zent::parseJson(written.data(), written.size(), read, error), "written tree does not parse");
  check(zent::test::sameAfterWriting(tree, read, writers), "written tree reads back different");
  check(zent::test::writeTree(read, writers) == written, "writing the read-back tree changes the text");
}

// Replaces a copy of the tree by one of its children again and again; the
// copy must always equal the matching subtree of the original.
void checkMoveIntoParent(const JsonValue& tree, const uint8_t* data, size_t size) {
  JsonValue value = tree;
  check(zent::test::sameTree(value, tree), "copy differs");
  const JsonValue* expected = &tree;
  for (size_t step = 0;; ++step) {
    const size_t pick = size ? data[step % size] : 0;
    if (!value.items.empty()) {
      const size_t i = pick % value.items.size();
      value = std::move(value.items[i]);
      expected = &expected->items[i];
    } else if (!value.members.empty()) {
      const size_t i = pick % value.members.size();
      value = std::move(value.members[i].value);
      expected = &expected->members[i].value;
    } else {
      break;
    }
    check(zent::test::sameTree(value, *expected), "moved child differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonValue tree;
  std::string error = "untouched";
  if (!zent::parseJson(reinterpret_cast<const char*>(data), size, tree, error)) {
    checkFailure(error, size);
    return 0;
  }
  check(error == "untouched", "success changed the error text");
  check(onlyOwnField(tree), "a field outside the value's kind is set");
  checkRewrite(tree, zent::test::Writers::Plain);
  checkRewrite(tree, zent::test::Writers::Short);
  checkMoveIntoParent(tree, data, size);
  return 0;
}
