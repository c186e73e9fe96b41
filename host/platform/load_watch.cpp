#include "host/platform/load_watch.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "host/platform/x11_connection.h"

namespace zent::host::platform {

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(250);

// The watch's connection outlives it: were it the display's last client, its
// closing would have a server such as Xvfb start over, and an editor's
// connection made a moment later would be refused. Never closed: the host
// ends without running exit handlers. Main thread only.
XConnection* keptConnection = nullptr;

class X11LoadWatch final : public LoadWatch {
 public:
  X11LoadWatch(std::unique_ptr<XConnection> opened, std::function<void()> fired)
      : connection(std::move(opened)), callback(std::move(fired)) {
    const std::vector<Window> before = showingWindows();
    baseline.insert(before.begin(), before.end());
    thread = std::thread([this] { watch(); });
  }

  ~X11LoadWatch() override {
    {
      std::lock_guard<std::mutex> hold(mutex);
      stop = true;
    }
    wake.notify_all();
    thread.join();
    keptConnection = connection.release();
  }

 private:
  void watch() {
    // Looks once more after the stop, also when the stop came before the
    // thread first ran: a fast load still has its window seen.
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      const bool ending = wake.wait_for(hold, kLookEvery, [this] { return stop; });
      if (!fired) look();
      if (ending) return;
    }
  }

  // The viewable top-level windows of this process: children of the root,
  // or a window manager's frame around one.
  std::vector<Window> showingWindows() {
    std::vector<Window> found;
    if (connection->lost()) return found;
    Display* x = connection->display();
    const unsigned long self = static_cast<unsigned long>(getpid());
    const auto showing = [&](Window window) {
      XWindowAttributes attributes;
      return XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable;
    };
    const auto children = [&](Window parent) {
      Window root = None, up = None, *list = nullptr;
      unsigned int count = 0;
      std::vector<Window> out;
      if (XQueryTree(x, parent, &root, &up, &list, &count) && list) {
        out.assign(list, list + count);
        XFree(list);
      }
      return out;
    };
    for (Window top : children(DefaultRootWindow(x))) {
      if (connection->windowPid(top) == self) {
        if (showing(top)) found.push_back(top);
        continue;
      }
      for (Window inner : children(top)) {
        if (connection->windowPid(inner) == self && showing(top) && showing(inner)) found.push_back(top);
      }
    }
    return found;
  }

  void look() {
    for (Window window : showingWindows()) {
      if (baseline.count(window)) continue;
      XRaiseWindow(connection->display(), window);
      XSync(connection->display(), False);
      fired = true;
      callback();
      return;
    }
  }

  std::unique_ptr<XConnection> connection;
  std::function<void()> callback;
  std::set<Window> baseline;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool fired = false;
};

class NoLoadWatch final : public LoadWatch {};

}  // namespace

std::unique_ptr<LoadWatch> makeLoadWatch(std::function<void()> callback) {
  std::unique_ptr<XConnection> connection(std::exchange(keptConnection, nullptr));
  if (!connection || connection->lost()) connection = XConnection::open({});
  if (!connection) return std::make_unique<NoLoadWatch>();
  return std::make_unique<X11LoadWatch>(std::move(connection), std::move(callback));
}

}  // namespace zent::host::platform
