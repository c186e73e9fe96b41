// The lane thread against an engine side in this process: 10,000 slots with
// parameter events while the reader thread takes a flood of SET_PARAMs and
// the main side delivers idle changes between chunks. The allocation counter, armed on the
// lane thread from inside the plug-in, counts nothing; under
// ThreadSanitizer the three threads race on nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/host/session/session_fixture.h"

namespace {

using zent::engine::live::laneWord;

TEST(SessionLane, SlotsAllocateNothingWhileParametersFlood) {
  constexpr long kCounted = 10000;
  // The reader thread is detached and outlives the test: the session stays.
  static auto* pipes = new zent::test::SessionOnPipes;
  static auto* counted = new zent::test::CountedCalls;
  auto& plugin = pipes->load(128);
  counted->watch(plugin, kCounted);

  zent::host::ParamInfo gain;
  gain.id = 1;
  pipes->session->paramsJson({gain});
  pipes->session->start();
  EXPECT_EQ(pipes->read().head.type, 1);  // HELLO

  auto lane = pipes->attachLane();
  ASSERT_TRUE(lane);

  // The reader thread: SET_PARAM frames as fast as the pipe takes them.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const std::string change = "{\"id\":1,\"value\":0.25}";
    std::vector<uint8_t> frame(16 + change.size());
    zent::host::writeFrameHead(frame.data(), uint32_t(frame.size()), 22, 9);
    std::memcpy(frame.data() + 16, change.data(), change.size());
    while (flooding) {
      if (!zent::host::writeFully(pipes->toHost[1], frame.data(), frame.size())) break;
    }
  });

  auto& head = lane->header();
  int64_t frameIndex = 0;
  for (long k = 0; k < kCounted + 2; ++k) {
    zent::host::ProcessEvent event;
    event.frame = 7;
    event.kind = 1;
    event.data = 1;
    event.value = 0.5;
    zent::test::playSlot(*lane, frameIndex, 128, {event});
    // The main side delivers idle changes between chunks, once the lane has
    // been idle for the session's limit: a flush that met a chunk in flight
    // would silence it (the live lane never waits for the lock).
    if (k % 1024 == 1023) {
      std::this_thread::sleep_for(std::chrono::milliseconds(41));
      pipes->session->flushParamsIfIdle();
    }
    frameIndex += 128;
  }
  flooding = false;
  flood.join();
  // DETACH_LANE ends and joins the lane thread.
  pipes->session->dispatch(82, 3, {});
  const auto detached = pipes->read();
  EXPECT_EQ(detached.head.type, 83);
  EXPECT_EQ(std::string(detached.payload.begin(), detached.payload.end()), "{}");
  EXPECT_TRUE(counted->disarmed);
  EXPECT_EQ(counted->allocations.load(), 0);
  EXPECT_EQ(plugin.processCalls, kCounted + 2);
  EXPECT_EQ(laneWord(head.produced).load(), uint64_t(frameIndex));
  EXPECT_EQ(laneWord(head.silentChunks).load(), 0u);
}

}  // namespace
