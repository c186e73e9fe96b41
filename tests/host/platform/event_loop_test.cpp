// The main-thread loop: posted tasks in order, timers, descriptor watches
// and the edge cases of callbacks that remove themselves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "host/platform/event_loop.h"

namespace {

using zent::host::platform::makeEventLoop;
using zent::host::platform::runEventLoopFor;

TEST(EventLoop, PostedTasksRunInOrder) {
  auto loop = makeEventLoop();
  std::vector<int> order;
  std::thread poster([&] {
    for (int k = 0; k < 100; ++k) loop->post([&order, k] { order.push_back(k); });
  });
  poster.join();
  loop->post([&] { loop->post([&] { order.push_back(1000); }); });
  runEventLoopFor(*loop, 50);
  ASSERT_EQ(order.size(), 101u);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(order[k], k);
  EXPECT_EQ(order[100], 1000);
}

TEST(EventLoop, Timers) {
  auto loop = makeEventLoop();
  EXPECT_EQ(loop->addTimer(5, {}), 0u);
  int fast = 0, self = 0;
  const uint32_t first = loop->addTimer(0, [&] { ++fast; });  // counts as 1 ms
  uint32_t selfId = 0;
  selfId = loop->addTimer(1, [&] {
    loop->removeTimer(selfId);
    ++self;  // runs to its end
  });
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(selfId, 2u);
  // 100 ms turns until the 1 ms timer has fired 20 times: a loaded machine
  // wakes the loop late, and missed ticks are not made up.
  int turns = 0;
  do {
    runEventLoopFor(*loop, 100);
    ++turns;
  } while (fast < 20 && turns < 50);
  EXPECT_GE(fast, 20);
  EXPECT_LE(fast, 101 * turns);
  EXPECT_EQ(self, 1);
  loop->removeTimer(first);
  loop->removeTimer(77);  // not there: nothing
  const int before = fast;
  runEventLoopFor(*loop, 20);
  EXPECT_EQ(fast, before);
  EXPECT_EQ(loop->addTimer(1, [] {}), 3u);
}

TEST(EventLoop, DescriptorWatches) {
  auto loop = makeEventLoop();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int firstCalls = 0, secondCalls = 0;
  uint32_t kinds = 0;
  EXPECT_FALSE(loop->addFd(-1, 1, [](uint32_t) {}));
  EXPECT_FALSE(loop->addFd(fds[0], 1, {}));
  EXPECT_FALSE(loop->modifyFd(fds[0], 1));
  ASSERT_TRUE(loop->addFd(fds[0], 1, [&](uint32_t k) {
    ++firstCalls;
    kinds = k;
    char c;
    [[maybe_unused]] ssize_t got = read(fds[0], &c, 1);
  }));
  EXPECT_FALSE(loop->addFd(fds[0], 1, [&](uint32_t) { ++secondCalls; }));  // the first watch stays
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  runEventLoopFor(*loop, 30);
  EXPECT_EQ(firstCalls, 2);
  EXPECT_EQ(kinds, 1u);
  EXPECT_EQ(secondCalls, 0);
  // Watching nothing: data waits unreported until the watch asks again.
  EXPECT_TRUE(loop->modifyFd(fds[0], 0));
  ASSERT_EQ(write(fds[1], "c", 1), 1);
  runEventLoopFor(*loop, 30);
  EXPECT_EQ(firstCalls, 2);
  EXPECT_TRUE(loop->modifyFd(fds[0], 1 | 8));
  runEventLoopFor(*loop, 30);
  EXPECT_EQ(firstCalls, 3);
  loop->removeFd(fds[0]);
  loop->removeFd(fds[0]);
  // A callback that removes its own watch is not called again.
  int removing = 0;
  ASSERT_TRUE(loop->addFd(fds[0], 1, [&](uint32_t) {
    ++removing;
    loop->removeFd(fds[0]);
  }));
  ASSERT_EQ(write(fds[1], "d", 1), 1);
  runEventLoopFor(*loop, 30);
  EXPECT_EQ(removing, 1);
  // The writable side of a pipe is ready at once.
  uint32_t writable = 0;
  ASSERT_TRUE(loop->addFd(fds[1], 2, [&](uint32_t k) {
    writable = k;
    loop->removeFd(fds[1]);
  }));
  runEventLoopFor(*loop, 30);
  EXPECT_EQ(writable, 2u);
  close(fds[0]);
  close(fds[1]);
}

TEST(EventLoop, NoEditorWindowWithoutADisplay) {
  const char* named = std::getenv("DISPLAY");
  const std::string before = named ? named : "";
  unsetenv("DISPLAY");
  auto loop = makeEventLoop();
  EXPECT_EQ(loop->editorApi(), 2);
  std::string error;
  EXPECT_EQ(loop->createEditorWindow("t", 100, 100, {}, error), nullptr);
  EXPECT_EQ(error, "There is no X display to show the editor on.");
  if (named) setenv("DISPLAY", before.c_str(), 1);
}

}  // namespace
