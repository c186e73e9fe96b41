// Answers from a platform thread racing the asker's time limit: each one is
// taken by the asker or destroyed by the callback, never both, never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "host/formats/au/late_answer.h"

namespace zent::host::au {
namespace {

struct Counted {
  explicit Counted(std::atomic<int>& n) : destroyed(&n) {}
  ~Counted() { destroyed->fetch_add(1); }
  std::atomic<int>* destroyed;
};

TEST(AuLateAnswer, TakenOrDroppedExactlyOnce) {
  std::atomic<int> destroyed{0};
  int taken = 0;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto answer = std::make_shared<LateAnswer<std::unique_ptr<Counted>>>();
    std::thread platform([answer, &destroyed, round] {
      if (round % 3) std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
      answer->give(std::make_unique<Counted>(destroyed));
      answer->give(std::make_unique<Counted>(destroyed));  // a second answer is always dropped
    });
    std::optional<std::unique_ptr<Counted>> got = answer->wait(std::chrono::milliseconds(round % 2 ? 0 : 1000));
    if (got) {
      ASSERT_NE(*got, nullptr);
      ++taken;
    }
    got.reset();
    platform.join();
  }
  EXPECT_EQ(destroyed.load(), 2 * kRounds);
  EXPECT_GE(taken, kRounds / 2);  // every round that waits a second gets its answer
}

}  // namespace
}  // namespace zent::host::au
