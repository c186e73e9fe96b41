// The wavetable and noise caches asked for one new rate from many threads
// at once: built once, shared, read without locks afterwards.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/instruments/synth/waves.h"

namespace zent::instruments {
namespace {

TEST(SynthCaches, ManyThreadsShareOneBuildPerRate) {
  constexpr int kThreads = 6;
  std::vector<std::shared_ptr<const wa::Waves>> waves(kThreads);
  std::vector<std::shared_ptr<const std::vector<float>>> noise(kThreads);
  std::vector<float> sums(kThreads, 0.0f);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      waves[static_cast<size_t>(t)] = getWaves(22050.0);
      noise[static_cast<size_t>(t)] = getNoise(22050.0);
      float sum = 0.0f;
      for (float x : waves[static_cast<size_t>(t)]->sawtooth.tables[3]) sum += x;
      for (float x : *noise[static_cast<size_t>(t)]) sum += x;
      sums[static_cast<size_t>(t)] = sum;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(waves[static_cast<size_t>(t)].get(), waves[0].get());
    EXPECT_EQ(noise[static_cast<size_t>(t)].get(), noise[0].get());
    EXPECT_EQ(sums[static_cast<size_t>(t)], sums[0]);
  }
}

}  // namespace
}  // namespace zent::instruments
