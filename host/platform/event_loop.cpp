// The main-thread loop on epoll: an eventfd wakes it for posted tasks, a
// timerfd per timer, and one-shot descriptor watches re-armed after each
// report.
#include "host/platform/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "host/platform/x11_editor_window.h"

namespace zent::host::platform {

namespace {

// The kind of descriptor behind an epoll report, kept in the upper 32 bits of the event's user
// data so that turn can choose a handler without a lookup.
enum Source : uint64_t { kPosted = 0, kTimer = 1, kWatch = 2 };

// The value fills the lower 32 bits: key(kTimer, 5) is 0x100000005, which turn splits back into 1
// and 5.
uint64_t key(Source source, uint32_t value) { return uint64_t(source) << 32 | value; }

// EPOLLONESHOT disables the descriptor after one report until arm enables it again. With neither
// flag set, epoll still reports errors and hang-ups, once.
uint32_t epollEvents(uint32_t flags) {
  return (flags & kFdReadable ? EPOLLIN : 0u) | (flags & kFdWritable ? EPOLLOUT : 0u) | EPOLLONESHOT;
}

class EpollEventLoop final : public EventLoop {
 public:
  EpollEventLoop() {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    postFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key(kPosted, 0);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, postFd, &event);
  }

  ~EpollEventLoop() override {
    // The editors go first: their destructor calls removeFd, which needs the watches and the epoll
    // descriptor.
    editors.reset();
    for (auto& [id, timer] : timers) ::close(timer.fd);
    for (auto& [fd, watch] : watches) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(postFd);
    ::close(epollFd);
  }

  void run() override {
    for (;;) turn(-1);
  }

  void runFor(uint32_t milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      // A turn may return early after serving something, so the time left is worked out anew. The
      // cast drops fractions: with 0.9 ms left it gives 0 and the run ends.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      turn(static_cast<int>(left));
    }
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> hold(tasksMutex);
      tasks.push_back(std::move(task));
    }
    // The task is queued before the wake, so the loop finds it when it looks. Wakes add up in one
    // counter, and a single pass of runPosted clears them together.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(postFd, &one, sizeof one);
  }

  uint32_t addTimer(uint32_t periodMs, std::function<void()> callback) override {
    if (!callback) return 0;
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return 0;
    const uint32_t period = periodMs == 0 ? 1 : periodMs;
    itimerspec timing{};
    // Split because tv_nsec must stay below one billion: 1500 ms becomes 1 s and 500000000 ns.
    timing.it_interval.tv_sec = period / 1000;
    timing.it_interval.tv_nsec = static_cast<long>(period % 1000) * 1000000;
    // A zero first expiry would leave the timer disarmed, so it equals the period.
    timing.it_value = timing.it_interval;
    timerfd_settime(fd, 0, &timing, nullptr);
    // Zero means refused, so the counter skips it when it wraps.
    if (++nextTimerId == 0) ++nextTimerId;
    const uint32_t id = nextTimerId;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key(kTimer, id);
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      return 0;
    }
    removeTimer(id);  // an entry already under that id is replaced
    timers[id] = Timer{fd, std::make_shared<std::function<void()>>(std::move(callback))};
    return id;
  }

  void removeTimer(uint32_t id) override {
    const auto found = timers.find(id);
    if (found == timers.end()) return;
    ::close(found->second.fd);  // closing also leaves the epoll set
    timers.erase(found);
  }

  bool addFd(int fd, uint32_t flags, std::function<void(uint32_t)> callback) override {
    if (fd < 0 || !callback || watches.count(fd)) return false;
    epoll_event event{};
    event.events = epollEvents(flags);
    event.data.u64 = key(kWatch, static_cast<uint32_t>(fd));
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    watches[fd] = Watch{flags, std::make_shared<std::function<void(uint32_t)>>(std::move(callback))};
    return true;
  }

  bool modifyFd(int fd, uint32_t flags) override {
    const auto found = watches.find(fd);
    if (found == watches.end()) return false;
    // Stored as well as armed, because serveWatch arms again from the stored flags after a
    // callback.
    found->second.flags = flags;
    arm(fd, flags);
    return true;
  }

  void removeFd(int fd) override {
    const auto found = watches.find(fd);
    if (found == watches.end()) return;
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    watches.erase(found);
  }

  int32_t editorApi() override { return 2; }

  std::unique_ptr<EditorWindow> createEditorWindow(const std::string& title, uint32_t width, uint32_t height,
                                                   EditorWindowCallbacks callbacks, std::string& error) override {
    if (!editors) editors = std::make_unique<X11Editors>(*this);
    return editors->create(title, width, height, std::move(callbacks), error);
  }

 private:
  struct Timer {
    int fd = -1;
    std::shared_ptr<std::function<void()>> callback;
  };
  struct Watch {
    uint32_t flags = 0;
    std::shared_ptr<std::function<void(uint32_t)>> callback;
  };

  void arm(int fd, uint32_t flags) {
    epoll_event event{};
    event.events = epollEvents(flags);
    event.data.u64 = key(kWatch, static_cast<uint32_t>(fd));
    epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
  }

  // Waits up to timeoutMs (-1: without end) and serves what is ready.
  void turn(int timeoutMs) {
    epoll_event events[16];
    const int count = epoll_wait(epollFd, events, 16, timeoutMs);
    // On a failed wait, such as one cut short by a signal, count is -1 and nothing is served. A
    // callback may remove a timer or watch reported later in the same batch, so the handlers look
    // it up again.
    for (int k = 0; k < count; ++k) {
      const Source source = static_cast<Source>(events[k].data.u64 >> 32);
      const uint32_t value = static_cast<uint32_t>(events[k].data.u64);
      if (source == kPosted) {
        runPosted();
      } else if (source == kTimer) {
        fireTimer(value);
      } else {
        serveWatch(static_cast<int>(value), events[k].events);
      }
    }
  }

  void runPosted() {
    uint64_t counter = 0;
    // The counter is cleared before the queue is emptied: a post arriving in between raises it
    // again, whereas clearing it last could swallow the wake of a task still queued.
    [[maybe_unused]] const ssize_t got = ::read(postFd, &counter, sizeof counter);
    for (;;) {
      std::function<void()> task;
      {
        // Held just to take one task; running it under the lock would deadlock a task that posts
        // another.
        std::lock_guard<std::mutex> hold(tasksMutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  void fireTimer(uint32_t id) {
    const auto found = timers.find(id);
    if (found == timers.end()) return;
    uint64_t expirations = 0;
    // The read clears the report. Periods missed while the thread was busy are merged: a 10 ms
    // timer served after 35 ms reads 3 and calls back once.
    if (::read(found->second.fd, &expirations, sizeof expirations) <= 0) return;
    const auto callback = found->second.callback;  // alive even if it removes its own timer
    (*callback)();
  }

  void serveWatch(int fd, uint32_t ready) {
    auto found = watches.find(fd);
    if (found == watches.end()) return;
    const uint32_t watched = found->second.flags;
    uint32_t kinds = 0;
    // Errors and hang-ups count as readable so that the owner's next read meets them.
    if ((watched & kFdReadable) && (ready & (EPOLLIN | EPOLLHUP | EPOLLERR))) kinds |= kFdReadable;
    if ((watched & kFdWritable) && (ready & (EPOLLOUT | EPOLLERR))) kinds |= kFdWritable;
    if (kinds != 0) {
      const auto callback = found->second.callback;
      (*callback)(kinds);
    }
    // The callback may have removed the watch or changed its flags, so look again. With neither
    // flag set it stays disabled, or a lasting hang-up would be reported on every wait.
    found = watches.find(fd);
    if (found != watches.end() && (found->second.flags & 3) != 0) arm(fd, found->second.flags);
  }

  int epollFd = -1;
  int postFd = -1;
  std::mutex tasksMutex;
  std::deque<std::function<void()>> tasks;  // guarded by tasksMutex
  uint32_t nextTimerId = 0;
  std::map<uint32_t, Timer> timers;
  std::map<int, Watch> watches;
  std::unique_ptr<X11Editors> editors;  // made with the first editor window
};

}  // namespace

std::unique_ptr<EventLoop> makeEventLoop() { return std::make_unique<EpollEventLoop>(); }

void runEventLoopFor(EventLoop& loop, uint32_t milliseconds) {
  // Another kind of EventLoop is left alone and the call returns at once.
  if (auto* epollLoop = dynamic_cast<EpollEventLoop*>(&loop)) epollLoop->runFor(milliseconds);
}

}  // namespace zent::host::platform
