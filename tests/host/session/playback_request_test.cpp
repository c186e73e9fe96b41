// A plug-in's playback requests from a thread of its own reach the engine as
// whole ARA_PLAYBACK_REQUEST frames beside the main thread's frames.
#include <string>
#include <thread>

#include "tests/host/session/session_fixture.h"

TEST(SessionAra, PlaybackRequestsFromAPluginThreadBesideMainFrames) {
  zent::test::SessionOnPipes pipes;
  pipes.load(64);
  constexpr int kEach = 1000;
  const std::string request = R"({"request":"cycle","time":4,"duration":2})";
  int requests = 0, logs = 0, other = 0;
  std::thread reader([&] {
    for (int k = 0; k < 2 * kEach; ++k) {
      const zent::test::Frame frame = pipes.read();
      const std::string payload(frame.payload.begin(), frame.payload.end());
      if (frame.head.type == 96 && frame.head.id == 0 && payload == request) {
        ++requests;
      } else if (frame.head.type == 3) {
        ++logs;
      } else {
        ++other;
      }
    }
  });
  std::thread plugin([&] {
    for (int k = 0; k < kEach; ++k) pipes.session->playbackRequest(request);
  });
  for (int k = 0; k < kEach; ++k) pipes.session->sendLog(0, "main");
  plugin.join();
  reader.join();
  EXPECT_EQ(requests, kEach);
  EXPECT_EQ(logs, kEach);
  EXPECT_EQ(other, 0);
}
