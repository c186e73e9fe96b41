// An engine process and a host process stream chunks through one lane: every
// slot is served once, in order, and every chunk's output comes back, with
// the futex wake and with the polling form.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/shared/lane/lane_peers.h"

namespace {

using zent::engine::live::Lane;

TEST(LaneProcesses, StreamThroughDoorbellAndWake) {
  constexpr uint64_t kChunks = 100000;
  constexpr uint32_t kFrames = 128;
  for (const bool futex : {true, false}) {
    SCOPED_TRACE(futex ? "futex" : "polling");
    zent::engine::live::setLaneAddressWaits(futex);
    std::string error;
    auto lane = Lane::create({8, kFrames, 16, 1024, 16}, error);
    ASSERT_NE(lane, nullptr) << error;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string openError;
      const auto host = Lane::open(lane->name(), openError);
      if (!host) _exit(10);
      zent::engine::live::laneWord(host->header().hostPid).store(static_cast<uint32_t>(getpid()));
      const zent::test::HostTally tally = zent::test::serveLane(*host);
      _exit(tally.served == kChunks && tally.outOfOrder == 0 ? 0 : 11);
    }
    while (zent::engine::live::laneWord(lane->header().hostPid).load() == 0) usleep(100);
    lane->unlinkNames();
    EXPECT_EQ(zent::test::streamChunks(*lane, kChunks, kFrames), 0u);
    lane->close();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lane->header().consumed, kChunks);
    EXPECT_EQ(lane->header().produced, kChunks * kFrames);
  }
  zent::engine::live::setLaneAddressWaits(true);
}

}  // namespace
