// Threads asking for the same and different tones at once share one copy each.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/instruments/origin/tone_source.h"

namespace zent::instruments::origin {
namespace {

// Lets six threads request tones from toneSource together and, once they have joined, compares the
// pointers they got.
TEST(OriginToneCacheThreads, ConcurrentCallersShareOneSource) {
  constexpr int kThreads = 6;
  std::vector<std::shared_ptr<const engine::Source>> got(kThreads), other(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes just its own elements of vectors sized beforehand, so the test adds no
      // race of its own.
      got[static_cast<size_t>(i)] = toneSource(3, 8000.0);
      other[static_cast<size_t>(i)] = toneSource(i % 2 == 0 ? 11 : 12, 8000.0);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[static_cast<size_t>(i)], nullptr);
    EXPECT_EQ(got[static_cast<size_t>(i)], got[0]);
    EXPECT_EQ(other[static_cast<size_t>(i)], other[static_cast<size_t>(i % 2)]);
    // Tone 3 lasts 1.3 s: 1.3 · 8000 = 10400.
    EXPECT_EQ(got[static_cast<size_t>(i)]->frames, 10400);
  }
}

}  // namespace
}  // namespace zent::instruments::origin
