#include "engine/mix/external_latency.h"

#include <gtest/gtest.h>

#include "engine/mix/insert_chains.h"
#include "tests/engine/mix/spies.h"

namespace zent::engine {
namespace {

Insert pluginInsert(int32_t declared, int32_t oversample) {
  Insert insert;
  insert.outboard = true;
  insert.latency = declared;
  insert.oversample = oversample;
  return insert;
}

// At the base rate the insert delays by its processor's latency whatever it
// declares; oversampled, by the filters' round trip (79 at 2x, 88 at 4x) and
// the processor's latency at the high rate, padded to the declared latency
// and up to whole frames.
TEST(ExternalLatency, PathOfOneInsert) {
  const struct {
    int32_t oversample, declared, processor;
    int64_t path;
  } cases[] = {{1, 0, 64, 64},  {1, 500, 0, 0},  {2, 128, 0, 128}, {2, 100, 64, 111},
               {2, 100, 63, 111}, {4, 88, 8, 90}, {4, 100, 8, 100}};
  for (const auto& c : cases) {
    test::SpyLive spy(c.processor);
    Graph graph;
    graph.tracks.resize(1);
    graph.tracks[0].inserts = {pluginInsert(c.declared, c.oversample)};
    const ExternalTable table = {{&spy}};
    std::vector<TrackRuntime<double>> runtimes;
    std::string error;
    ASSERT_TRUE(buildInsertChains(graph, 128, runtimes, error, &table)) << error;
    EXPECT_EQ(externalPathLatency(runtimes[0].slots[0]), c.path) << c.oversample << " " << c.declared;
  }
}

// Track 0 plays a 64-frame plug-in into the main mix with a send from its
// head and one after its inserts into bus 0, which track 2 reads; track 1
// (its own delay 10) is dry.
TEST(ExternalLatency, OtherPathsWaitAndTheOutputIsLedIn) {
  test::SpyLive spy(64);
  Graph graph;
  graph.buses = 1;
  graph.tracks.resize(3);
  graph.tracks[0].inserts = {pluginInsert(0, 1)};
  graph.tracks[0].sends.resize(2);
  graph.tracks[0].sends[0].bus = 0;
  graph.tracks[0].sends[0].pickoff = -1;
  graph.tracks[0].sends[1].bus = 0;
  graph.tracks[1].delay = 10;
  graph.tracks[2].inputs = {0};
  const ExternalTable table = {{&spy}, {}, {}};
  std::vector<TrackRuntime<float>> runtimes;
  std::string error;
  ASSERT_TRUE(buildInsertChains(graph, 128, runtimes, error, &table)) << error;
  EXPECT_EQ(compensateExternalInserts(graph, runtimes), 64);
  EXPECT_EQ(runtimes[0].delayLine.length, 0);
  EXPECT_EQ(runtimes[0].sendDelays[0].length, 64);  // leaves before the plug-in
  EXPECT_EQ(runtimes[0].sendDelays[1].length, 0);
  EXPECT_EQ(runtimes[1].delayLine.length, 74);
  EXPECT_EQ(runtimes[2].delayLine.length, 0);

  // Paths that add nothing change nothing.
  test::SpyLive none;
  const ExternalTable quiet = {{&none}, {}, {}};
  ASSERT_TRUE(buildInsertChains(graph, 128, runtimes, error, &quiet)) << error;
  EXPECT_EQ(compensateExternalInserts(graph, runtimes), 0);
  EXPECT_EQ(runtimes[1].delayLine.length, 10);
  EXPECT_EQ(runtimes[0].sendDelays[0].length, 0);
}

}  // namespace
}  // namespace zent::engine
