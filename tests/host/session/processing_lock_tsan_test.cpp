// The processing lock between an audio-side thread and the main side: the
// main side never holds it while the audio side is inside, a limit of 0 tries
// once, and a failed taking leaves the lock free.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/session/processing_lock.h"

namespace {

using zent::host::ProcessingLock;

TEST(ProcessingLock, LimitZeroTriesOnce) {
  ProcessingLock lock;
  EXPECT_TRUE(lock.lockExclusive(0));  // nobody inside
  EXPECT_FALSE(lock.tryEnter());
  lock.unlockExclusive();
  ASSERT_TRUE(lock.tryEnter());
  std::thread([&] { EXPECT_FALSE(lock.lockExclusive(0)); }).join();
  // The failed taking left the lock free: a second user gets in.
  EXPECT_TRUE(lock.tryEnter());
  lock.leave();
  lock.leave();
  std::thread([&] { EXPECT_TRUE(lock.lockExclusive(0)); }).join();
  lock.unlockExclusive();
}

TEST(ProcessingLock, LimitGivesUpAfterItsTime) {
  ProcessingLock lock;
  lock.enter();
  std::atomic<bool> result{true};
  std::thread([&] { result = lock.lockExclusive(5000000); }).join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(lock.tryEnter());
  lock.leave();
  lock.leave();
}

// Plain data written by whichever side holds the lock: ThreadSanitizer sees
// every access ordered.
TEST(ProcessingLock, SidesNeverInsideTogether) {
  ProcessingLock lock;
  long shared = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> audioTurns{0};
  std::thread audio([&] {
    while (!stop.load()) {
      lock.enter();
      shared += 1;
      lock.leave();
      audioTurns.fetch_add(1);
    }
  });
  long mainTurns = 0;
  for (int k = 0; k < 2000; ++k) {
    if (lock.lockExclusive(k % 2 ? -1 : 1000000)) {
      shared += 1000;
      ++mainTurns;
      lock.unlockExclusive();
    }
  }
  while (audioTurns.load() == 0) std::this_thread::yield();
  stop = true;
  audio.join();
  EXPECT_EQ(shared, audioTurns.load() + 1000 * mainTurns);
  EXPECT_GE(mainTurns, 1000);
}

}  // namespace
