// Output, speakers, talkback, reference and queued commands sent from a
// command thread while a free-running device plays a four-channel
// programme through the monitor stage (run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/session/session.h"

namespace zent::engine::live {
namespace {

// Drives a session's control methods from a second thread while its device runs, so a race
// detector can watch both sides touch the same state. The calls alternate their arguments for 300
// ms, the thread is joined, and the block count must have grown before the session stops.
TEST(SessionCommandThreads, CommandsWhileTheDevicePlays) {
  Graph graph;
  graph.rate = 48000;
  graph.tracks.resize(2);
  SessionOptions options;
  options.paced = false;
  options.realtime = false;
  options.midiOut = "none";
  options.outputs = 8;
  Session session;
  std::string error;
  ASSERT_TRUE(session.start(std::move(graph), options, error, nullptr)) << error;
  const int64_t before = session.blocksDone();
  std::thread commands([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      session.setOutput(i % 2 == 0, i % 3 == 0, i % 5 == 0, false, i % 7 == 0, false, false);
      std::string refusal;
      // The second map sends a channel to output 9, past the device's eight but within the 0 to 63
      // that setSpeakers accepts.
      session.setSpeakers(i % 2 == 0 ? std::vector<int32_t>{1, 0, 2, 3} : std::vector<int32_t>{0, 1, 9, 3}, refusal);
      session.setTalkback(i % 2 == 0, 1, 2.0, 0.5, 0.25);
      session.setReference(i % 2 == 0, 1.0, 0.008);
      LiveCommand play;
      play.type = static_cast<uint8_t>(i % 2 == 0 ? CommandType::play : CommandType::stop);
      // The result is ignored: a full ring is an acceptable outcome here.
      session.queueCommand(play, refusal);
      session.speakerFit();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  commands.join();
  EXPECT_GT(session.blocksDone(), before);
  session.stop();
}

}  // namespace
}  // namespace zent::engine::live
