// Concurrent first calls of tuneTables() wait for one build and all see the
// same finished tables.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/tune/kernel/tables.h"

namespace {

// Six threads held at one flag make their first tuneTables() calls together, and the addresses and
// sample values they record are compared once they have joined.
TEST(TuneTablesTsan, ConcurrentFirstCallsShareOneBuild) {
  constexpr int kThreads = 6;
  std::atomic<bool> go{false};
  std::vector<const zent::tune::TuneTables*> seen(kThreads);
  std::vector<double> checks(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds early threads back until the last one has been started.
      while (!go.load(std::memory_order_acquire)) {
      }
      const zent::tune::TuneTables& tables = zent::tune::tuneTables();
      // Each thread writes only its own element of a vector sized beforehand, and join orders
      // those writes before the reads below.
      seen[static_cast<size_t>(t)] = &tables;
      checks[static_cast<size_t>(t)] = tables.hann[0] + tables.bank16.back() + tables.sinc[0][7];
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]);
    EXPECT_EQ(checks[static_cast<size_t>(t)], checks[0]);
  }
}

}  // namespace
