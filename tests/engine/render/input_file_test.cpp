// The render command's inputs: size bound, memory running out, and the
// sentences for each.
#include "engine/render/input_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

class InputFile : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_.path(name); }
  test::TempDir dir_;
};

TEST_F(InputFile, RegularFilesPastTheBoundAreRefusedFromTheirSize) {
  // Sparse files: nothing is read, so the refusal costs no memory.
  for (const uint64_t size : {kLargestInput + 1, uint64_t{1} << 40}) {
    std::ofstream(at("big.json")).close();
    std::filesystem::resize_file(at("big.json"), size);
    std::string text = "kept?", error;
    zent::test::FailLargeAllocations limit(1 << 20);
    EXPECT_FALSE(readInputFile(at("big.json"), "the tags " + at("big.json"), text, error));
    EXPECT_EQ(error, "the tags " + at("big.json") + " is larger than 256 MiB");
  }
  std::ofstream(at("small.json")) << "{\"a\":1}";
  std::string text, error;
  ASSERT_TRUE(readInputFile(at("small.json"), at("small.json"), text, error)) << error;
  EXPECT_EQ(text, "{\"a\":1}");
}

TEST_F(InputFile, MemoryRunningOutIsASentence) {
  {
    std::ofstream out(at("long.json"));
    out << "[" << std::string(3 << 20, ' ') << "0]";
  }
  std::string text, error;
  {
    zent::test::FailLargeAllocations limit(1 << 20);
    EXPECT_FALSE(readInputFile(at("long.json"), at("long.json"), text, error));
  }
  EXPECT_EQ(error, "not enough memory to read " + at("long.json"));
  EXPECT_TRUE(text.empty());

  // The text fits; the parsed tree of 100000 values does not.
  {
    std::ofstream out(at("many.json"));
    out << "[0";
    for (int i = 1; i < 100000; ++i) out << ",0";
    out << "]";
  }
  JsonValue root;
  {
    zent::test::FailLargeAllocations limit(1 << 20);
    EXPECT_FALSE(readJsonFile(at("many.json"), root, error));
  }
  EXPECT_EQ(error, "not enough memory to read " + at("many.json"));
  std::ofstream(at("bad.json")) << "{";
  EXPECT_FALSE(readJsonFile(at("bad.json"), root, error));
  EXPECT_EQ(error.rfind(at("bad.json") + ": ", 0), 0u) << error;
}

}  // namespace
}  // namespace zent::engine
