// Two threads stream chunks over one mapping of a lane: the publishing and
// consuming words order the slot and ring data (ThreadSanitizer checks it).
#include <gtest/gtest.h>

#include <thread>

#include "tests/shared/lane/lane_peers.h"

namespace {

using zent::engine::live::Lane;

TEST(LaneThreads, StreamOverOneMapping) {
  constexpr uint64_t kChunks = 10000;
  constexpr uint32_t kFrames = 64;
  for (const bool futex : {true, false}) {
    SCOPED_TRACE(futex ? "futex" : "polling");
    zent::engine::live::setLaneAddressWaits(futex);
    std::string error;
    auto lane = Lane::create({4, kFrames, 0, 256, 16}, error);
    ASSERT_NE(lane, nullptr) << error;
    zent::test::HostTally tally;
    std::thread host([&] { tally = zent::test::serveLane(*lane); });
    EXPECT_EQ(zent::test::streamChunks(*lane, kChunks, kFrames), 0u);
    lane->close();
    host.join();
    EXPECT_EQ(tally.served, kChunks);
    EXPECT_EQ(tally.outOfOrder, 0u);
  }
  zent::engine::live::setLaneAddressWaits(true);
}

}  // namespace
