// The load watch on an Xvfb display of the test's own: a window of this
// process shown while the watch runs is raised above the others and the
// callback runs once; a window of this process showing before the watch
// began, a window of another process and a second window of this one are
// not taken; a window shown just before the watch ends is seen by its last
// look. The watch looks from a thread of its own (a thread test).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/platform/load_watch.h"
#include "tests/support/xvfb.h"

namespace zent::host::platform {
namespace {

// A mapped top-level window whose _NET_WM_PID is `pid`, put below the others.
Window showBelow(Display* x, unsigned long pid) {
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 100, 80, 0, 0, 0);
  XChangeProperty(x, window, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XLowerWindow(x, window);
  XMapWindow(x, window);
  XSync(x, False);
  return window;
}

Window topWindow(Display* x) {
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
  const Window top = count ? children[count - 1] : None;
  if (children) XFree(children);
  return top;
}

bool waitFor(const std::function<bool()>& condition) {
  for (int k = 0; k < 300 && !condition(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

TEST(LoadWatch, RaisesTheFirstNewWindowOfThisProcessOnce) {
  XInitThreads();
  zent::test::Xvfb server;
  if (server.name.empty()) GTEST_SKIP() << "Xvfb could not be started";
  setenv("DISPLAY", server.name.c_str(), 1);
  Display* x = XOpenDisplay(server.name.c_str());
  ASSERT_NE(x, nullptr);
  const unsigned long self = static_cast<unsigned long>(getpid());
  const Window earlier = showBelow(x, self);
  std::atomic<int> calls{0};
  auto watch = makeLoadWatch([&] { calls.fetch_add(1); });
  const Window stranger = showBelow(x, self + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // two looks and more
  EXPECT_EQ(calls.load(), 0);
  const Window mine = showBelow(x, self);
  EXPECT_TRUE(waitFor([&] { return calls.load() == 1; }));
  EXPECT_EQ(topWindow(x), mine);
  const Window another = showBelow(x, self);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  watch.reset();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(topWindow(x), mine);
  for (Window window : {earlier, stranger, mine, another}) XDestroyWindow(x, window);
  // A load that ends before the watch's thread first runs: the last look
  // still finds its window. (One display for the whole test: the watch
  // keeps its connection from one watch to the next.) On one core the
  // watch's thread often first runs after the stop.
  cpu_set_t all, one;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  sched_setaffinity(0, sizeof one, &one);
  for (int round = 0; round < 60; ++round) {
    calls = 0;
    watch = makeLoadWatch([&] { calls.fetch_add(1); });
    const Window quick = showBelow(x, self);
    watch.reset();
    EXPECT_EQ(calls.load(), 1) << "round " << round;
    EXPECT_EQ(topWindow(x), quick);
    XDestroyWindow(x, quick);
    XSync(x, False);
  }
  sched_setaffinity(0, sizeof all, &all);
  XCloseDisplay(x);
  unsetenv("DISPLAY");
}

}  // namespace
}  // namespace zent::host::platform
