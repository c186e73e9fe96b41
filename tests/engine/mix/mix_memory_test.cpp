// What a mix engine's build is counted to take, against what it takes: for
// each graph of the table the bytes the build allocates (counted block by
// block as it runs) are at most the count, and the count is not so far above
// them that a graph which fits would be refused.
#include "engine/mix/mix_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/read_graph.h"
#include "engine/mix/mix_engine.h"
#include "tests/engine/mix/memory_shapes.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

template <typename T>
void expectCounted(const Graph& graph) {
  const std::vector<Source> sources(1);
  const double counted = mixEngineBytes<T>(graph, 128);
  MixEngine<T> engine;
  std::string error;
  zent::test::CountBytes bytes;
  ASSERT_TRUE(engine.build(graph, sources, 128, error)) << error;
  const auto taken = static_cast<double>(bytes.peak());
  EXPECT_GE(counted, taken);
  // A processor counts as an allowance for its object, and one whose
  // buffers are small as the small allowance, whatever it takes.
  EXPECT_LE(counted, 1.5 * taken + static_cast<double>(processorsOf(graph)) *
                                       (kProcessorBytes + static_cast<double>(dsp::kSmallPrepareBytes)));
}

TEST(MixMemory, TheBuildTakesAtMostWhatItIsCountedToTake) {
  for (const Shape& s : memoryShapes()) {
    SCOPED_TRACE(s.name);
    Graph graph;
    std::string error;
    ASSERT_TRUE(readGraphText(s.text, "", graph, error)) << error;
    if (s.precision == 32) {
      expectCounted<float>(graph);
    } else {
      expectCounted<double>(graph);
    }
  }
}

}  // namespace
}  // namespace zent::engine
