/*
 * Checks lookup by name in the processor registry: which keys it lists and in what order, that
 * each listed key creates a processor, and that near misses are refused. The creation test walks
 * the registry's own list, so a new key is covered there at once, but the expected list must be
 * extended by hand. Names travel as pointer and length.
 */
#include "engine/registry/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zent::dsp {
namespace {

bool has(const std::string& name) { return hasProcessor(name.data(), name.size()); }

TEST(Registry, ListsBuiltKeysInTableOrder) {
  const auto names = processorNames();
  const std::vector<std::string_view> expected = {"zent-align", "zent-shell", "zent-eq", "zent-eq-lin", "zent-desk", "zent-deess", "zent-comp", "zent-fet-cell", "zent-sat", "zent-tuner",
                                                "zent-scope", "zent-generator", "zent-motion", "zent-multitap", "zent-limiter", "zent-util", "zent-width", "zent-color", "zent-color-bands", "zent-master-out", "zent-master-level",
                                                "zent-master-preview", "zent-verb", "zent-echo", "zent-clipper", "zent-smooth", "zent-mb", "zent-imager", "zent-sat2", "zent-tape", "zent-tape2", "zent-console", "zent-console-2", "zent-air", "zent-vocal-air", "zent-air-prime", "zent-pre", "zent-pre-prime", "zent-gate", "zent-rider", "zent-trans", "zent-crush", "zent-sample-delay", "zent-filter", "zent-tune-1", "zent-tune", "zent-tune-harmony"};
  EXPECT_EQ(names, expected);
}

TEST(Registry, CreatesEveryListedKeyAtDefaults) {
  for (std::string_view key : processorNames()) {
    auto a = createProcessor(key.data(), key.size());
    auto b = createProcessor(key.data(), key.size());
    ASSERT_TRUE(a) << key;
    ASSERT_TRUE(b) << key;
    // Two calls with one key must give separate instances, so that callers cannot share state.
    EXPECT_NE(a.get(), b.get());
    // A new processor starts with its parameters flagged as changed, before any has been set.
    EXPECT_TRUE(a->parameters().changed) << key;
  }
}

TEST(Registry, LookupIsExact) {
  // Wrong case, a trailing space, one character short, empty, the bare prefix and one character
  // too many.
  const char* refused[] = {"Zent-align", "zent-align ", "zent-alig", "", "zent-", "zent-aligns"};
  for (const char* name : refused) {
    EXPECT_FALSE(has(name)) << '"' << name << '"';
    EXPECT_FALSE(createProcessor(name, std::strlen(name))) << '"' << name << '"';
  }
  EXPECT_FALSE(createProcessor(nullptr, 0));
  // The name need not be terminated: only length bytes count.
  EXPECT_TRUE(hasProcessor("zent-tuner-xyz", 10));
}

TEST(Registry, HasAgreesWithCreate) {
  // "x" is the one name here outside the expected list, so agreement is checked for refusals too.
  for (const char* name : {"zent-align", "zent-shell", "zent-desk", "zent-tuner", "zent-sat", "zent-scope", "x"}) {
    EXPECT_EQ(has(name), createProcessor(name, std::strlen(name)) != nullptr) << name;
  }
}

}  // namespace
}  // namespace zent::dsp
