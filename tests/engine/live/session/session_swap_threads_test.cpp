// Graph swaps one after another on a command thread while a free-running
// device plays and the main thread stops the session: the stop waits for
// the swap in progress, and a swap after the stop is refused; mutes queued
// from another thread while a paced device plays and each swap carries
// them. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/live/engine/command_payloads.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {
namespace {

SessionOptions threadOptions() {
  SessionOptions options;
  options.paced = false;
  options.realtime = false;
  options.midiOut = "none";
  options.threads = 2;
  options.inputs = 2;
  options.counterInput = true;
  return options;
}

Graph threadGraph() {
  Graph graph;
  graph.tracks.resize(2);
  graph.tracks[0].id = "a";
  graph.tracks[1].id = "b";
  return graph;
}

TEST(GraphSwapThreads, SwapsRunWhileTheSessionStops) {
  for (int round = 0; round < 2; ++round) {
    Session session;
    std::string error;
    ASSERT_TRUE(session.start(threadGraph(), threadOptions(), error, nullptr)) << error;
    std::atomic<int> swaps{0};
    std::string last;
    std::thread commands([&] {
      for (;;) {
        const GraphSwapResult r = session.swapGraph(threadGraph());
        if (!r.ok && r.error == "the session has not started") {
          last = r.error;
          return;
        }
        swaps.fetch_add(1);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 300 : 1500));
    session.stop();
    commands.join();
    EXPECT_EQ(last, "the session has not started");
    EXPECT_GE(session.generation(), 1);
  }
}

TEST(GraphSwapThreads, MutesQueueWhileSwapsCarryThem) {
  Session session;
  SessionOptions options = threadOptions();
  options.paced = true;
  options.faults.clockHz = 192000;  // four times the graph's rate: short swaps
  std::string error;
  ASSERT_TRUE(session.start(threadGraph(), options, error, nullptr)) << error;
  std::atomic<bool> swapping{true};
  std::atomic<int> swapped{0};
  std::thread commands([&] {
    for (int k = 0; k < 2; ++k) swapped.fetch_add(session.swapGraph(threadGraph()).ok ? 1 : 0);
    swapping.store(false);
  });
  std::string reason;
  for (int32_t k = 0; swapping.load(); ++k) {
    session.queueCommand(makeMute({k % 2, k / 2 % 2 != 0}), reason);  // each track muted, then unmuted
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  commands.join();
  session.stop();
  EXPECT_GE(swapped.load(), 1);
}

}  // namespace
}  // namespace zent::engine::live
