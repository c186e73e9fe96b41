// The session's plug-in bridges over real lanes: the lanes report, the wait
// for hosts (a host is played by opening the lane and writing its pid), the
// dead flag, the status list, pruning against playing and parked
// generations, and the carry-over table of per-insert figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/external/external_insert.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {
namespace {

std::unique_ptr<ExternalInsert> bridge(int32_t latency) {
  BridgeOptions o;
  o.bridgeLatency = latency;
  std::string error;
  auto insert = ExternalInsert::make(o, 128, error);
  EXPECT_NE(insert, nullptr) << error;
  return insert;
}

// A host taking the lane: it opens it by name and writes its pid.
std::unique_ptr<Lane> attach(ExternalInsert& insert) {
  std::string error;
  auto lane = Lane::open(insert.lane().name(), error);
  EXPECT_NE(lane, nullptr) << error;
  if (lane != nullptr) laneWord(lane->header().hostPid).store(static_cast<uint32_t>(getpid()));
  return lane;
}

bool nameExists(const std::string& name) {
  std::string error;
  return Lane::open(name, error) != nullptr;
}

Graph pluginGraph(std::vector<int64_t> instances) {
  Graph graph;
  graph.tracks.resize(1);
  for (int64_t instance : instances) {
    Insert insert;
    insert.outboard = true;
    insert.plugin.instance = instance;
    graph.tracks[0].inserts.push_back(insert);
  }
  return graph;
}

TEST(SessionBridges, LanesAreReportedInTheOrderOfTheNewInstances) {
  Session session;
  session.bridges[3] = bridge(0);
  session.bridges[9] = bridge(0);
  std::vector<std::vector<std::pair<int64_t, std::string>>> calls;
  session.options.onLanes = [&calls](const std::vector<std::pair<int64_t, std::string>>& lanes) {
    calls.push_back(lanes);
  };
  session.reportLanes({});
  EXPECT_TRUE(calls.empty());
  session.reportLanes({9, 5, 3});  // 5 has no bridge
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0].first, 9);
  EXPECT_EQ(calls[0][0].second, session.bridges[9]->lane().name());
  EXPECT_EQ(calls[0][1].first, 3);
  EXPECT_EQ(calls[0][1].second, session.bridges[3]->lane().name());
}

TEST(SessionBridges, TheWaitForHostsEndsWhenTheyAttachOrTheTimeIsUp) {
  Session session;
  session.options.hostWaitSeconds = 0.3;
  session.bridges[1] = bridge(0);
  session.bridges[2] = bridge(0);
  const std::string first = session.bridges[1]->lane().name();
  const std::string second = session.bridges[2]->lane().name();
  auto host = attach(*session.bridges[1]);

  // No new instances: at once (well under the 0.3 s wait, with room for a
  // loaded machine's stall), and no names removed.
  auto t = std::chrono::steady_clock::now();
  session.waitForHosts({});
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(200));
  EXPECT_TRUE(nameExists(first));

  // Instance 2 never attaches: the wait runs its whole time, then the
  // attached lane loses its names and the other keeps them.
  t = std::chrono::steady_clock::now();
  session.waitForHosts({1, 2});
  EXPECT_GE(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(300));
  EXPECT_FALSE(nameExists(first));
  EXPECT_TRUE(nameExists(second));

  // Both attached: done well before the limit.
  auto other = attach(*session.bridges[2]);
  t = std::chrono::steady_clock::now();
  session.waitForHosts({1, 2});
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(200));
  EXPECT_FALSE(nameExists(second));
}

TEST(SessionBridges, KillAndStatusByInstance) {
  Session session;
  session.bridges[7] = bridge(256);
  session.bridges[4] = bridge(0);
  EXPECT_FALSE(session.killExternal(5));
  EXPECT_TRUE(session.killExternal(7));
  EXPECT_EQ(session.bridges[7]->dead.load(), 1);
  EXPECT_EQ(session.bridges[4]->dead.load(), 0);

  const std::string name = session.bridges[4]->lane().name();
  auto host = attach(*session.bridges[4]);
  laneWord(host->header().pluginLatency).store(64u);
  laneWord(host->header().hostPrecision).store(32u);
  const std::vector<BridgeStatus> stats = session.bridgeStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].instance, 4);
  EXPECT_EQ(stats[0].bridgeLatency, 0u);
  EXPECT_EQ(stats[0].stats.hostLatency, 64u);
  EXPECT_EQ(stats[0].stats.hostPrecision, 32u);
  EXPECT_EQ(stats[0].stats.state, kExternalConnecting);
  EXPECT_EQ(stats[1].instance, 7);
  EXPECT_EQ(stats[1].bridgeLatency, 256u);
  EXPECT_FALSE(nameExists(name));  // attached: its names are gone
}

TEST(SessionBridges, PruningKeepsWhatPlayingAndParkedGenerationsName) {
  Session session;
  for (int64_t i : {1, 2, 3, 4}) session.bridges[i] = bridge(0);
  const std::string gone = session.bridges[4]->lane().name();
  session.generations.push_back(std::make_unique<Generation>());
  session.generations.back()->graph = pluginGraph({1, 2});
  session.pending = std::make_unique<Generation>();
  session.pending->graph = pluginGraph({3});
  session.pruneBridges();
  std::vector<int64_t> kept;
  for (const auto& [instance, b] : session.bridges) kept.push_back(instance);
  EXPECT_EQ(kept, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(nameExists(gone));  // destroying the bridge closed its lane
  EXPECT_FALSE(session.killExternal(4));

  session.pending.reset();
  session.generations.clear();
  session.pruneBridges();
  EXPECT_TRUE(session.bridges.empty());
}

TEST(SessionBridges, InsertFiguresCarryOverToMatchingInserts) {
  auto insert = [](const std::string& id, const std::string& processor, int32_t oversample, bool plugin) {
    Insert i;
    i.id = id;
    i.stage.processor = processor;
    i.oversample = oversample;
    i.outboard = plugin;
    return i;
  };
  Graph previous;
  previous.tracks.resize(3);
  previous.tracks[0].id = "a";
  previous.tracks[0].inserts = {insert("x", "zent-comp", 1, false), insert("y", "zent-eq", 1, false),
                                insert("x", "zent-eq", 1, false), insert("p", "", 1, true)};
  previous.tracks[1].id = "";
  previous.tracks[1].inserts = {insert("x", "zent-comp", 1, false)};
  previous.tracks[2].id = "a";  // a second track with the id: never matched
  previous.tracks[2].inserts = {insert("y", "zent-eq", 1, false)};
  const std::vector<std::vector<float>> values = {{10, 11, 12, 13}, {20}, {30}};

  Graph next;
  next.tracks.resize(3);
  next.tracks[0].id = "a";
  next.tracks[0].inserts = {insert("y", "zent-eq", 1, false),    // 11
                            insert("x", "zent-eq", 1, false),    // 12: the first x of its stage
                            insert("y", "zent-gate", 1, false),  // stage changed
                            insert("y", "zent-eq", 2, false),    // oversampling changed
                            insert("p", "", 1, false),           // another kind
                            insert("p", "", 1, true),            // 13
                            insert("", "zent-comp", 1, false)};  // no id
  next.tracks[1].id = "";
  next.tracks[1].inserts = {insert("x", "zent-comp", 1, false)};
  next.tracks[2].id = "b";
  next.tracks[2].inserts = {insert("x", "zent-comp", 1, false)};
  const std::vector<std::vector<float>> expected = {{11, 12, -1, -1, -1, 13, -1}, {-1}, {-1}};
  EXPECT_EQ(matchInserts(previous, values, next), expected);
  // A track whose figures are missing keeps -1.
  EXPECT_EQ(matchInserts(previous, {}, next)[0], std::vector<float>(7, -1.0f));
}

}  // namespace
}  // namespace zent::engine::live
