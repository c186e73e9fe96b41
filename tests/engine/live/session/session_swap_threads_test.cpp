// Graph swaps one after another on a command thread while a free-running
// device plays and the main thread stops the session: the stop waits for
// the swap in progress, and a swap after the stop is refused. Run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/live/session/session.h"

namespace zent::engine::live {
namespace {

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
    SessionOptions options;
    options.paced = false;
    options.realtime = false;
    options.midiOut = "none";
    options.threads = 2;
    options.inputs = 2;
    options.counterInput = true;
    std::string error;
    ASSERT_TRUE(session.start(threadGraph(), options, error, nullptr)) << error;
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

}  // namespace
}  // namespace zent::engine::live
