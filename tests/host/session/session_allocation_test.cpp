// The reader thread answers PROCESS without allocating: the allocation
// counter, armed on that thread from inside the plug-in, counts nothing over
// 10,000 frames after the first.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/host/session/session_fixture.h"

namespace {

TEST(SessionReader, ProcessAllocatesNothing) {
  constexpr long kCounted = 10000;
  // The reader thread is detached and outlives the test: the session stays.
  static auto* pipes = new zent::test::SessionOnPipes;
  static auto* counted = new zent::test::CountedCalls;
  auto& plugin = pipes->load(128);
  counted->watch(plugin, kCounted);

  pipes->session->start();
  EXPECT_EQ(pipes->read().head.type, 1);  // HELLO
  const auto payload = zent::test::processPayload(128, 2, 2, {{5, 1, 1, 0.5}, {3, 2, 0x90, 0}});
  std::vector<uint8_t> frame(16 + payload.size());
  zent::host::writeFrameHead(frame.data(), static_cast<uint32_t>(frame.size()), 60, 7);
  std::memcpy(frame.data() + 16, payload.data(), payload.size());
  for (long k = 0; k < kCounted + 2; ++k) {
    ASSERT_TRUE(zent::host::writeFully(pipes->toHost[1], frame.data(), frame.size()));
    const auto reply = pipes->read();
    ASSERT_EQ(reply.head.type, 61);
  }
  EXPECT_TRUE(counted->disarmed);
  EXPECT_EQ(counted->allocations.load(), 0);
  EXPECT_EQ(plugin.processCalls, kCounted + 2);
}

}  // namespace
