// Editor windows on X11 for the main loop: one display connection, opened
// with the first window and watched through the loop's descriptor watch,
// serves every window. When the connection is lost every open window asks
// to be closed (onClose) and the next window opens a new connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/platform/editor_window.h"

namespace zent::host::platform {

class EventLoop;

class X11Editors {
 public:
  explicit X11Editors(EventLoop& loop);
  ~X11Editors();

  // A window of the given content size, centred, not shown yet; null with
  // "There is no X display to show the editor on." without a display.
  std::unique_ptr<EditorWindow> create(const std::string& title, uint32_t width, uint32_t height,
                                       EditorWindowCallbacks callbacks, std::string& error);

  struct Display;  // the connection, its atoms and its windows

 private:
  EventLoop& loop;
  std::shared_ptr<Display> display;
};

}  // namespace zent::host::platform
