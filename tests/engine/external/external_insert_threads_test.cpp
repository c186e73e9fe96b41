// A synchronous external insert with its host on another thread: 10,000
// blocks through the lane without one allocation on the audio thread, while
// a third thread reads its status; then the host goes away (the insert
// stalls and passes its input) and another thread marks it dead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/external/external_insert.h"
#include "tests/engine/external/lane_host.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

TEST(ExternalInsertThreads, AHostOnAnotherThreadAndAReaderOfItsStatus) {
  BridgeOptions o;
  o.mode = kSynchronous;
  o.minWaitNs = 50'000'000;  // generous: this machine is shared
  o.stallAfterAnswerSeconds = 0.2;
  std::string error;
  auto insert = ExternalInsert::make(o, 128, error);
  ASSERT_NE(insert, nullptr) << error;
  insert->prepare(128, 2, 48000.0);
  test::LaneHost host(*insert);
  host.gain = 0.5;
  ASSERT_NE(host.lane, nullptr);

  std::atomic<bool> hostRuns{true}, readerRuns{true};
  std::thread hostThread([&] {
    while (hostRuns.load()) {
      if (host.serve() == 0) std::this_thread::yield();
    }
  });
  std::atomic<uint64_t> looks{0};
  std::thread reader([&] {
    while (readerRuns.load()) {
      const ExternalInsertStats s = insert->stats();
      if (s.state >= 0 && insert->latency() >= 0) looks.fetch_add(1);
    }
  });

  std::vector<double> left(128), right(128);
  double* io[2] = {left.data(), right.data()};
  long allocations = 0;
  uint64_t wrong = 0;
  {
    zent::test::CountAllocations count;
    for (int32_t block = 0; block < 10000; ++block) {
      for (int32_t k = 0; k < 128; ++k) left[static_cast<size_t>(k)] = right[static_cast<size_t>(k)] = 0.25;
      insert->process(io, io, 128);
      // The answer came within the block: the host's half gain.
      if (left[0] != 0.125 || right[127] != 0.125) ++wrong;
    }
    allocations = count.count();
  }
  EXPECT_EQ(allocations, 0);
#ifndef __SANITIZE_THREAD__
  // Most blocks carry the plug-in's answer; on a loaded machine the host
  // thread may fall behind for a while (under ThreadSanitizer often: there
  // only the races are the subject).
  EXPECT_LT(wrong, 5000u);
#endif

  // The host goes away: the insert stalls and passes its input.
  hostRuns = false;
  hostThread.join();
  // Blocks paced as a device would; chunks that find no free slot are not
  // waited for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (insert->stats().state != kExternalStalled && std::chrono::steady_clock::now() < until) {
    insert->process(io, io, 128);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(insert->stats().state, kExternalStalled);
  std::thread killer([&] { insert->dead.store(1); });
  killer.join();
  for (int32_t block = 0; block < 4; ++block) {
    for (int32_t k = 0; k < 128; ++k) left[static_cast<size_t>(k)] = 0.25;
    insert->process(io, io, 128);
  }
  EXPECT_EQ(insert->stats().state, kExternalDead);
  EXPECT_EQ(left[64], 0.25);  // the input passes (no latency to make up)
  readerRuns = false;
  reader.join();
  EXPECT_GT(looks.load(), 0u);
}

}  // namespace
}  // namespace zent::engine::live
