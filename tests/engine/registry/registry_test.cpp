#include "engine/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zent::dsp {
namespace {

bool has(const std::string& name) { return hasProcessor(name.data(), name.size()); }

// The keys as docs/processors.md lists them: its index of every processor,
// in table order, and the keys of its per-processor sections.
struct DocumentedKeys {
  std::vector<std::string> index;
  std::vector<std::string> sections;
};

DocumentedKeys documentedKeys() {
  DocumentedKeys keys;
  std::ifstream docs(ZENT_DOCS_DIR "/processors.md");
  EXPECT_TRUE(docs) << "docs/processors.md cannot be read";
  const std::string indexStart = "<!-- generated: processors -->";
  const std::string sectionStart = "<!-- generated: processor ";
  bool inIndex = false;
  std::string line;
  while (std::getline(docs, line)) {
    if (line == indexStart) {
      inIndex = true;
    } else if (line == "<!-- end generated -->") {
      inIndex = false;
    } else if (inIndex && line.rfind("| [`", 0) == 0) {
      keys.index.push_back(line.substr(4, line.find('`', 4) - 4));
    } else if (line.rfind(sectionStart, 0) == 0) {
      const size_t start = sectionStart.size();
      keys.sections.push_back(line.substr(start, line.find(' ', start) - start));
    }
  }
  return keys;
}

// Graphs name processors by key and the docs list them in table order, so a
// row lost, renamed or moved shows here; a new row needs its section in the
// docs (scripts/reference.sh makes the index and each section's tables).
TEST(Registry, ListsTheDocumentedKeysInTableOrder) {
  std::vector<std::string> names;
  for (std::string_view key : processorNames()) names.emplace_back(key);
  DocumentedKeys documented = documentedKeys();
  EXPECT_EQ(names, documented.index);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "zent-align");
  EXPECT_EQ(names.back(), "zent-tune-harmony");
  std::sort(names.begin(), names.end());
  std::sort(documented.sections.begin(), documented.sections.end());
  EXPECT_EQ(names, documented.sections);
}

TEST(Registry, CreatesEveryListedKeyAtDefaults) {
  for (std::string_view key : processorNames()) {
    auto a = createProcessor(key.data(), key.size());
    auto b = createProcessor(key.data(), key.size());
    ASSERT_TRUE(a) << key;
    ASSERT_TRUE(b) << key;
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(a->parameters().changed) << key;
  }
}

TEST(Registry, LookupIsExact) {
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
  for (const char* name : {"zent-align", "zent-shell", "zent-desk", "zent-tuner", "zent-sat", "zent-scope", "x"}) {
    EXPECT_EQ(has(name), createProcessor(name, std::strlen(name)) != nullptr) << name;
  }
}

}  // namespace
}  // namespace zent::dsp
