// HostProcess under ThreadSanitizer: callers on several threads waiting for
// their own replies while the reader files them and delivers notifications,
// then the host's exit seen by the watchdog and the teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/external/fake_host.h"

namespace zent::engine::live {
namespace {

TEST(HostProcessThreads, RequestsFromFourThreadsAmongNotifications) {
  // Answers every GET_STATE with its own id as the state, each after a LOG
  // notification; QUIT ends it.
  Running r(
      "\nwhile True:\n"
      "    t, i, p = read()\n"
      "    if t == 70: sys.exit(0)\n"
      "    send(3, 0, '{\"message\":\"m\"}')\n"
      "    send(31, i, str(i))\n");
  ASSERT_NE(r.host, nullptr);
  constexpr int kThreads = 4, kEach = 50;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        std::string error;
        std::vector<uint8_t> state;
        if (!r.host->getState(state, error, 20.0)) {
          ++failed;
          continue;
        }
        // Ids are handed out in order, so the answers of one thread rise.
        const int id = std::atoi(std::string(state.begin(), state.end()).c_str());
        if (id < 2 || id >= 2 + kThreads * kEach) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(r.waitFor(kThreads * kEach).size(), static_cast<size_t>(kThreads * kEach));
  r.host.reset();
  EXPECT_TRUE(r.fake.gone());
}

TEST(HostProcessThreads, AnExitSeenByTheWatchdogWhileACallerWaits) {
  Running r("read(); time.sleep(0.2); sys.exit(3)");
  ASSERT_NE(r.host, nullptr);
  std::string error;
  std::vector<uint8_t> state;
  EXPECT_FALSE(r.host->getState(state, error, 20.0));
  const auto events = r.waitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "The plug-in's host exited (code 3).");
  EXPECT_FALSE(r.host->isRunning());
  r.host.reset();
}

}  // namespace
}  // namespace zent::engine::live
