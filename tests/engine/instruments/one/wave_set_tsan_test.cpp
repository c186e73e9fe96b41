// Engines prepared on several threads at once share one wave set, built once
// by the first of them; each then plays on its own thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/instruments/one/zent_one.h"

namespace zent::instruments {
namespace {

TEST(ZentOneThreads, FirstPreparesShareOneWaveSet) {
  constexpr int kThreads = 4;
  std::vector<const ZentOneWaveSet*> seen(kThreads, nullptr);
  std::vector<float> peaks(kThreads, 0.0f);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &peaks] {
      ZentOne one;
      std::string error;
      if (!one.prepare(128, {{"engine", 2}}, error, 48000.0 + 100.0 * t)) return;
      seen[static_cast<size_t>(t)] = &zentOneWaveSet();
      NoteEvent on;
      on.key = 60 + t;
      on.noteId = 1;
      on.value = 1.0;
      std::vector<float> left(128), right(128);
      for (int block = 0; block < 20; ++block) {
        one.render(block == 0 ? &on : nullptr, block == 0 ? 1 : 0, left.data(), right.data(), 128);
        for (float x : left) peaks[static_cast<size_t>(t)] = std::max(peaks[static_cast<size_t>(t)], std::abs(x));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[static_cast<size_t>(t)], seen[0]);
    EXPECT_GT(peaks[static_cast<size_t>(t)], 0.01f);
  }
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace zent::instruments
