/*
 * Runs the plug-in editor windows over one X connection that they share. The first create opens it
 * and has the event loop watch its descriptor; when that is readable, serve reads the events and
 * hands each to its window by id, and the window calls onClose or onResize. Requests to the server
 * can also pull events into Xlib's queue, so flush posts another serve for those. A lost
 * connection is reported to the windows through a posted dropLost, and the next create opens a new
 * one.
 */
#include "host/platform/x11_editor_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "host/platform/event_loop.h"
#include "host/platform/x11_connection.h"
#include "shared/json/text_codes.h"

namespace zent::host::platform {

class X11EditorWindow;

// Shared by X11Editors and its windows, so the connection lasts until the last of them lets go.
struct X11Editors::Display : std::enable_shared_from_this<X11Editors::Display> {
  EventLoop* loop = nullptr;
  std::unique_ptr<XConnection> connection;
  int fd = -1;
  bool watching = false;
  Atom wmProtocols = None, wmDelete = None, wmState = None, wmStateAbove = None, wmName = None, utf8 = None,
       wmPid = None;
  // Not owned: a window enters itself in make and leaves in its destructor.
  std::map<Window, X11EditorWindow*> windows;

  ::Display* x() const { return connection->display(); }
  bool usable() const { return connection && !connection->lost(); }
  // Reads and hands out every event the connection has.
  void serve();
  // After a call that may have read events into Xlib's queue: serve them soon.
  void flush();
  // The loss, on the main loop: no more watching, every window asks to close.
  void dropLost();
};

namespace {

// X refuses windows of zero width or height.
uint32_t atLeastOne(uint32_t value) { return std::max<uint32_t>(value, 1); }

}  // namespace

class X11EditorWindow final : public EditorWindow {
 public:
  X11EditorWindow(std::shared_ptr<X11Editors::Display> owner, EditorWindowCallbacks windowCallbacks,
                  uint32_t contentWidth, uint32_t contentHeight)
      : display(std::move(owner)), callbacks(std::move(windowCallbacks)), width(contentWidth), height(contentHeight) {}

  ~X11EditorWindow() override {
    display->windows.erase(window);
    if (display->usable() && !gone) {
      XDestroyWindow(display->x(), window);
      XSync(display->x(), False);  // gone before the caller answers
      display->flush();
    }
  }

  bool make(const std::string& title) {
    ::Display* x = display->x();
    const int screen = DefaultScreen(x);
    // Computed as int so that a window larger than the screen goes negative and is held at 0; a
    // width of 800 on a 1920 wide screen gives 560.
    const int left = std::max(0, (DisplayWidth(x, screen) - int(atLeastOne(width))) / 2);
    const int top = std::max(0, (DisplayHeight(x, screen) - int(atLeastOne(height))) / 2);
    XSetWindowAttributes attributes{};
    attributes.event_mask = StructureNotifyMask;
    attributes.background_pixel = BlackPixel(x, screen);
    window = XCreateWindow(x, RootWindow(x, screen), left, top, atLeastOne(width), atLeastOne(height), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWBackPixel, &attributes);
    if (window == None) return false;
    display->windows[window] = this;
    // With this the window manager sends a message on close instead of cutting off the client.
    XSetWMProtocols(x, window, &display->wmDelete, 1);
    // Set before mapping, when window managers read the initial state from this property.
    XChangeProperty(x, window, display->wmState, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&display->wmStateAbove), 1);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(x, window, display->wmPid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    position = {left, top};
    writeSizeHints();
    setTitle(title);
    return true;
  }

  // The pointer carries the X window id itself and must not be dereferenced.
  NativeWindow nativeView() override { return {2, reinterpret_cast<void*>(static_cast<uintptr_t>(window))}; }

  void setContentSize(uint32_t w, uint32_t h) override {
    // Stored first: the ConfigureNotify that the resize causes then matches in handle and is not
    // taken for the user's.
    width = w;
    height = h;
    if (!display->usable() || gone) return;
    // The hints go before the resize, since a fixed-size window's old limits could make the window
    // manager refuse the new size.
    writeSizeHints();
    XResizeWindow(display->x(), window, atLeastOne(w), atLeastOne(h));
    display->flush();
  }

  void setResizable(bool resizable) override {
    userResizable = resizable;
    if (!display->usable() || gone) return;
    writeSizeHints();
    display->flush();
  }

  void setTitle(const std::string& title) override {
    if (!display->usable() || gone) return;
    const std::string shown = wellFormedUtf8(title) ? title : std::string();
    // Written under both names, for window managers that read just the older WM_NAME.
    for (Atom name : {Atom(XA_WM_NAME), display->wmName}) {
      XChangeProperty(display->x(), window, name, display->utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(shown.data()), int(shown.size()));
    }
    display->flush();
  }

  void show() override {
    if (!display->usable() || gone) return;
    XMapRaised(display->x(), window);
    XSync(display->x(), False);  // mapped before the caller answers
    display->flush();
  }

  bool isAbove() override {
    if (!display->usable() || gone) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool above = false;
    // Read back from the server, because the window manager may have changed the list since make.
    // The length 64 counts 32-bit units, so up to 64 atoms are seen.
    if (XGetWindowProperty(display->x(), window, display->wmState, 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      const auto* states = reinterpret_cast<const unsigned long*>(data);
      if (type == XA_ATOM && format == 32) above = std::find(states, states + count, display->wmStateAbove) != states + count;
      XFree(data);
    }
    return above;
  }

  void handle(const XEvent& event) {
    if (event.type == ClientMessage && event.xclient.message_type == display->wmProtocols &&
        static_cast<Atom>(event.xclient.data.l[0]) == display->wmDelete) {
      if (callbacks.onClose) callbacks.onClose();
    } else if (event.type == ConfigureNotify && event.xconfigure.window == window) {
      const auto w = static_cast<uint32_t>(event.xconfigure.width);
      const auto h = static_cast<uint32_t>(event.xconfigure.height);
      // Moves also send ConfigureNotify, with the size unchanged. Comparing through atLeastOne
      // covers a requested 0, which the server shows as 1.
      if (w == atLeastOne(width) && h == atLeastOne(height)) return;
      width = w;
      height = h;
      if (callbacks.onResize) callbacks.onResize(w, h);
    } else if (event.type == DestroyNotify && event.xdestroywindow.window == window) {
      // Set before the callback, which may destroy this object: the destructor then sends no
      // second destroy.
      gone = true;  // destroyed by another client: nothing left to close
      if (callbacks.onClose) callbacks.onClose();
    }
  }

  void lost() {
    if (callbacks.onClose) callbacks.onClose();
  }

 private:
  struct Point {
    int x, y;
  };

  void writeSizeHints() {
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    hints->flags = PPosition | PSize | PMinSize;
    hints->x = position.x;
    hints->y = position.y;
    hints->width = int(atLeastOne(width));
    hints->height = int(atLeastOne(height));
    // A fixed size is expressed as equal limits: 800 by 600 is both minimum and maximum. A
    // resizable window has a minimum of 1 and no maximum.
    hints->min_width = userResizable ? 1 : hints->width;
    hints->min_height = userResizable ? 1 : hints->height;
    if (!userResizable) {
      hints->flags |= PMaxSize;
      hints->max_width = hints->width;
      hints->max_height = hints->height;
    }
    XSetWMNormalHints(display->x(), window, hints);
    XFree(hints);
  }

  std::shared_ptr<X11Editors::Display> display;
  EditorWindowCallbacks callbacks;
  Window window = None;
  uint32_t width, height;
  bool userResizable = false;
  bool gone = false;
  Point position{0, 0};
};

void X11Editors::Display::serve() {
  const auto keep = shared_from_this();  // a window's callback may close the last window
  while (usable() && XPending(x()) > 0) {
    XEvent event;
    XNextEvent(x(), &event);
    Window target = event.xany.window;
    if (event.type == ConfigureNotify) target = event.xconfigure.window;
    if (event.type == DestroyNotify) target = event.xdestroywindow.window;
    // Looked up per event: an earlier callback may have closed the window, and its remaining
    // events are dropped.
    const auto found = windows.find(target);
    if (found != windows.end()) found->second->handle(event);
  }
  // A broken socket stays readable, so the watch ends here rather than waiting for the posted
  // dropLost, which still tells the windows.
  if (!usable() && watching) {
    loop->removeFd(fd);
    watching = false;
  }
}

void X11Editors::Display::flush() {
  if (!usable()) return;
  XFlush(x());
  // Events already in Xlib's queue no longer make the descriptor readable, so epoll would not
  // report them. The serve is posted, not called here, to keep callbacks from running inside the
  // caller's method.
  if (XEventsQueued(x(), QueuedAlready) > 0) loop->post([self = shared_from_this()] { self->serve(); });
}

void X11Editors::Display::dropLost() {
  if (watching) {
    loop->removeFd(fd);
    watching = false;
  }
  // A copy, because onClose may destroy its window and so erase from the map during the loop.
  std::vector<X11EditorWindow*> open;
  for (auto& [id, window] : windows) open.push_back(window);
  for (X11EditorWindow* window : open) window->lost();
}

X11Editors::X11Editors(EventLoop& mainLoop) : loop(mainLoop) {}

X11Editors::~X11Editors() {
  // Windows may still hold the shared display, so its watch is ended here, while the loop exists.
  if (display && display->watching) loop.removeFd(display->fd);
}

std::unique_ptr<EditorWindow> X11Editors::create(const std::string& title, uint32_t width, uint32_t height,
                                                 EditorWindowCallbacks callbacks, std::string& error) {
  if (display && !display->usable()) display.reset();
  if (!display) {
    auto opened = std::make_shared<Display>();
    opened->loop = &loop;
    // Weak, because the display owns the connection and with it the loss callback; a strong
    // pointer there would make a cycle that is never freed.
    std::weak_ptr<Display> weak = opened;
    EventLoop* mainLoop = &loop;
    opened->connection = XConnection::open([weak, mainLoop] {
      // This runs inside an Xlib call, so the windows are told later, from the loop.
      mainLoop->post([weak] {
        if (auto lostDisplay = weak.lock()) lostDisplay->dropLost();
      });
    });
    if (!opened->connection) {
      error = "There is no X display to show the editor on.";
      return nullptr;
    }
    const XConnection& c = *opened->connection;
    opened->wmProtocols = c.atom("WM_PROTOCOLS");
    opened->wmDelete = c.atom("WM_DELETE_WINDOW");
    opened->wmState = c.atom("_NET_WM_STATE");
    opened->wmStateAbove = c.atom("_NET_WM_STATE_ABOVE");
    opened->wmName = c.atom("_NET_WM_NAME");
    opened->utf8 = c.atom("UTF8_STRING");
    opened->wmPid = c.atom("_NET_WM_PID");
    opened->fd = ConnectionNumber(c.display());
    opened->watching = loop.addFd(opened->fd, kFdReadable, [weak](uint32_t) {
      if (auto served = weak.lock()) served->serve();
    });
    display = std::move(opened);
  }
  auto window = std::make_unique<X11EditorWindow>(display, std::move(callbacks), width, height);
  // The connection may have been lost during make, so it is checked again; on failure the window's
  // destructor takes it out of the map.
  if (!window->make(title) || !display->usable()) {
    error = "There is no X display to show the editor on.";
    return nullptr;
  }
  display->flush();
  return window;
}

}  // namespace zent::host::platform
