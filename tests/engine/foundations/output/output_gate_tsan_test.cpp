// The gate between putting an output in place and the stop: a file put in
// place inside an AnnouncedOutput holds the stop off until its line is out;
// outside one, only the rename does.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundations/output/output_gate.h"
#include "tests/support/thread_states.h"

namespace zent::engine {
namespace {

// Thread A puts a file in place, then lets thread B close the gate as the
// stop does, and logs its announcement once B has closed it or sleeps on it.
// The exit status says in which order the two came: 0 the announcement
// first, 1 the closing first.
[[noreturn]] void placeThenClose(bool announced) {
  std::mutex logged;
  std::vector<std::string> log;
  std::atomic<int> closer{0};
  std::atomic<bool> closing{false}, closed{false};
  std::thread a([&] {
    std::optional<AnnouncedOutput> scope;
    if (announced) scope.emplace();
    { PlacingFile placing; }
    std::thread b([&] {
      closer.store(static_cast<int>(::syscall(SYS_gettid)));
      closing.store(true);
      closeOutputGate();
      std::lock_guard<std::mutex> lock(logged);
      log.push_back("closed");
      closed.store(true);
    });
    while (!closed.load() &&
           !(closing.load() && test::sleepingIn(::getpid(), closer.load()) == test::kFutexCall))
      std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(logged);
      log.push_back("announced");
    }
    scope.reset();
    b.join();
  });
  a.join();
  _exit(log == std::vector<std::string>{"announced", "closed"} ? 0 : 1);
}

TEST(OutputGate, TheStopWaitsForTheAnnouncementOfAFileInPlace) {
  struct Case {
    bool announced;
    int order;
  };
  for (const Case& c : {Case{true, 0}, Case{false, 1}}) {
    SCOPED_TRACE(c.announced);
    // The stop keeps the gate for good: each case runs in a child.
    EXPECT_EXIT(placeThenClose(c.announced), ::testing::ExitedWithCode(c.order), "");
  }
}

}  // namespace
}  // namespace zent::engine
