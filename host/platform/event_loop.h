// The plug-in host's platform layer: the main-thread event loop, the parent
// watchdog and small process services.
//
// The loop runs everything that must happen on the main thread: posted tasks
// (in the order posted), repeating timers and descriptor watches, one at a
// time. `post` may be called from any thread; every other operation belongs
// to the main thread. On Linux it is epoll with an eventfd for posted tasks
// and a timerfd per timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/platform/editor_window.h"

namespace zent::host::platform {

// Descriptor flags: 1 readable, 2 writable; other bits are kept, never watched.
constexpr uint32_t kFdReadable = 1;
constexpr uint32_t kFdWritable = 2;

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs the loop; does not return in normal operation.
  virtual void run() = 0;
  // Runs `task` once on the main thread, after the tasks posted before it.
  virtual void post(std::function<void()> task) = 0;
  // A repeating timer (a period of 0 counts as 1 ms); its id, 0 = refused.
  virtual uint32_t addTimer(uint32_t periodMs, std::function<void()> callback) = 0;
  virtual void removeTimer(uint32_t id) = 0;
  // Watches a descriptor; false for a negative or already watched one or an
  // empty callback. The callback gets the ready kinds (1, 2).
  virtual bool addFd(int fd, uint32_t flags, std::function<void(uint32_t)> callback) = 0;
  virtual bool modifyFd(int fd, uint32_t flags) = 0;
  virtual void removeFd(int fd) = 0;
  // The window kind of editors here: 2 (X11 windows).
  virtual int32_t editorApi() = 0;
  // A window on the X display named by DISPLAY, centred and not shown yet;
  // fails with "There is no X display to show the editor on." without one.
  virtual std::unique_ptr<EditorWindow> createEditorWindow(const std::string& title, uint32_t width, uint32_t height,
                                                           EditorWindowCallbacks callbacks, std::string& error) = 0;
};

std::unique_ptr<EventLoop> makeEventLoop();

// What the loop's owner may do besides run(): run it for a while and return
// (tests), with the same ordering.
void runEventLoopFor(EventLoop& loop, uint32_t milliseconds);

// Readies Xlib for use from more than one thread (the load watch looks from
// a thread of its own); there is no Dock or menu bar to leave here.
void becomeAccessoryApp();

// A detached thread that ends the process at once with `status` when the
// parent process id changes (checked every 250 ms). Starts nothing when the
// parent is already the system's first process.
void startParentWatchdog(int status);

bool fileExists(const std::string& path);
uint32_t getProcessId();

}  // namespace zent::host::platform
