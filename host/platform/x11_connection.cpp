/*
 * Opens X connections that outlast protocol errors and let the process go on when the server is
 * lost. The two error handlers are process-wide and go in once, before the display is opened; each
 * connection then gets an exit handler of its own, which tells that object of the loss.
 */
#include "host/platform/x11_connection.h"

#include <X11/Xatom.h>

#include <cstdio>
#include <mutex>

namespace zent::host::platform {

namespace {

int reportError(Display* display, XErrorEvent* event) {
  char text[128] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "[zent-plugin-host] X error: %s (request %d.%d)\n", text, int(event->request_code),
               int(event->minor_code));
  return 0;
}

int reportLoss(Display*) {
  std::fprintf(stderr, "[zent-plugin-host] the connection to the X display was lost\n");
  return 0;
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(reportError);
    XSetIOErrorHandler(reportLoss);
  });
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(std::function<void()> onLost) {
  installHandlers();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  std::unique_ptr<XConnection> connection(new XConnection());
  connection->xDisplay = display;
  connection->onLost = std::move(onLost);
  // Xlib's default exit handler would end the process. This one is given the raw pointer, so the
  // object must not move while the display is in use.
  XSetIOErrorExitHandler(display, exitHandler, connection.get());
  return connection;
}

XConnection::~XConnection() {
  if (xDisplay && !lost()) XCloseDisplay(xDisplay);
}

void XConnection::exitHandler(Display*, void* self) {
  auto* connection = static_cast<XConnection*>(self);
  // Xlib may come here again on later calls; the exchange lets the first through, so onLost runs
  // at most once.
  if (connection->lostFlag.exchange(true, std::memory_order_acq_rel)) return;
  if (connection->onLost) connection->onLost();
}

unsigned long XConnection::windowPid(Window window) const {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(xDisplay, window, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    // Xlib hands out 32-bit items as an array of long, 8 bytes each on 64-bit Linux, hence the
    // pointer type.
    if (type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return pid;
}

}  // namespace zent::host::platform
