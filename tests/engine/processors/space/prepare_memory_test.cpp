// Memory exhaustion while a processor is prepared reaches the graph builder
// as its sentence, for each processor of this family.
#include <gtest/gtest.h>

#include <string>

#include "engine/mix/make_processor.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

TEST(SpacePrepare, MemoryExhaustionIsASentence) {
  for (const char* key : {"zent-scope", "zent-master-out", "zent-master-level", "zent-master-preview",
                          "zent-sample-delay", "zent-util", "zent-width", "zent-imager", "zent-verb", "zent-echo", "zent-multitap", "zent-motion", "zent-smooth"}) {
    SCOPED_TRACE(key);
    Stage stage;
    stage.processor = key;
    std::string error;
    {
      test::FailLargeAllocations limit(16384);
      EXPECT_EQ(makeProcessor(stage, 4096, 48000, error), nullptr);
    }
    EXPECT_EQ(error, std::string(key) + ": not enough memory to prepare it");
    error.clear();
    EXPECT_NE(makeProcessor(stage, 4096, 48000, error), nullptr);
    EXPECT_EQ(error, "");
  }
}

// The generator's own buffers are small: its pink filter (about 6 kB) is
// refused by a memory that gives no block above 4 kB.
TEST(SpacePrepare, GeneratorPinkFilter) {
  Stage stage;
  stage.processor = "zent-generator";
  std::string error;
  {
    test::FailLargeAllocations limit(4096);
    EXPECT_EQ(makeProcessor(stage, 128, 48000, error), nullptr);
  }
  EXPECT_EQ(error, "zent-generator: not enough memory to prepare it");
  error.clear();
  EXPECT_NE(makeProcessor(stage, 128, 48000, error), nullptr);
  EXPECT_EQ(error, "");
}

// At 768 kHz an echo holds two lines of 4M floats (16 MB each): a memory
// that cannot give 8 MB at once refuses it with the sentence.
TEST(SpacePrepare, EchoLinesAtHighRates) {
  Stage stage;
  stage.processor = "zent-echo";
  std::string error;
  {
    test::FailLargeAllocations limit(8u << 20);
    EXPECT_EQ(makeProcessor(stage, 128, 768000, error), nullptr);
  }
  EXPECT_EQ(error, "zent-echo: not enough memory to prepare it");
  error.clear();
  EXPECT_NE(makeProcessor(stage, 128, 768000, error), nullptr);
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace zent::engine
