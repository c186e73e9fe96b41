// One connection of the host to the X display named by DISPLAY, with the
// process's Xlib error handlers: a protocol error (a window gone, say) is
// written to standard error and the call goes on, and a lost connection
// marks the connection lost and calls its `onLost` instead of ending the
// process. After a loss nothing more is sent on the connection; the display
// record is left open (Xlib cannot close a broken one safely).
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <memory>

namespace zent::host::platform {

class XConnection {
 public:
  // Null when no display can be opened. `onLost` runs inside the Xlib call
  // that found the loss, on the thread that made it.
  static std::unique_ptr<XConnection> open(std::function<void()> onLost);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return xDisplay; }
  bool lost() const { return lostFlag.load(std::memory_order_acquire); }
  Atom atom(const char* name) const { return XInternAtom(xDisplay, name, False); }
  // The window's _NET_WM_PID, 0 when it has none.
  unsigned long windowPid(Window window) const;

 private:
  XConnection() = default;
  static void exitHandler(Display*, void* self);

  Display* xDisplay = nullptr;
  std::atomic<bool> lostFlag{false};
  std::function<void()> onLost;
};

}  // namespace zent::host::platform
