// What a live engine's preparation is counted to take, against what it
// takes: for each graph of the table, prepared with each set of options, the
// bytes the preparation allocates (counted block by block as it runs) are at
// most the count, and the count is not so far above them that a graph which
// fits would be refused.
#include "engine/live/engine/engine_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/read_graph.h"
#include "engine/live/engine/engine.h"
#include "engine/mix/mix_memory.h"
#include "tests/engine/mix/memory_shapes.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

struct Options {
  const char* name;
  int32_t block, threads, ahead, inputs;
  uint8_t cut;
};

const Options kOptions[] = {
    {"one thread, nothing ahead", 64, 1, 0, 0, 1},
    {"four threads, four blocks ahead, chains split", 64, 4, 4, 2, 2},
    {"blocks of 512, sixteen ahead", 512, 2, 16, 0, 1},
};

template <typename T>
void expectCounted(const Graph& graph, const Options& o) {
  const std::vector<Source> sources(1);
  LiveEngineOptions options;
  options.block = o.block;
  options.threads = o.threads;
  options.ahead = o.ahead;
  options.inputChannels = o.inputs;
  options.cutMode = o.cut;
  std::vector<LiveTrackSetup> setups(graph.tracks.size());
  if (o.inputs > 0) setups[0].input = 0;
  const double counted = liveEngineBytes<T>(graph, setups, options);
  auto engine = std::make_unique<Engine<T>>();
  std::string error;
  double taken = 0.0;
  {
    zent::test::CountBytes bytes;
    ASSERT_TRUE(engine->prepare(graph, &sources, setups, options, error)) << error;
    taken = static_cast<double>(bytes.peak());
  }
  EXPECT_GE(counted, taken);
  // A processor counts as an allowance for its object, and one whose
  // buffers are small as the small allowance, whatever it takes.
  EXPECT_LE(counted, 1.5 * taken + static_cast<double>(processorsOf(graph)) *
                                       (kProcessorBytes + static_cast<double>(dsp::kSmallPrepareBytes)));
}

TEST(LiveEngineMemory, PreparationTakesAtMostWhatItIsCountedToTake) {
  for (const Shape& s : memoryShapes()) {
    Graph graph;
    std::string error;
    ASSERT_TRUE(readGraphText(s.text, "", graph, error)) << s.name << ": " << error;
    for (const Options& o : kOptions) {
      SCOPED_TRACE(std::string(s.name) + ", " + o.name);
      if (s.precision == 32) {
        expectCounted<float>(graph, o);
      } else {
        expectCounted<double>(graph, o);
      }
    }
  }
}

}  // namespace
}  // namespace zent::engine::live
