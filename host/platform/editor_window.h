// A plug-in editor's window: a small top-level window of fixed size that
// floats above ordinary windows, whose content is handed to the plug-in as
// its parent. Made by the event loop (createEditorWindow), used on the main
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/formats/format.h"

namespace zent::host::platform {

struct EditorWindowCallbacks {
  std::function<void()> onClose;                     // the user asked to close the window
  std::function<void(uint32_t, uint32_t)> onResize;  // the user resized the content to this size
};

class EditorWindow {
 public:
  // Hides and closes the window.
  virtual ~EditorWindow() = default;
  // {2, the window}: what the plug-in's editor goes into.
  virtual NativeWindow nativeView() = 0;
  // Remembers the size, then resizes the content to it (the resize this
  // causes is not passed on).
  virtual void setContentSize(uint32_t width, uint32_t height) = 0;
  virtual void setResizable(bool resizable) = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Maps and raises the window.
  virtual void show() = 0;
  // The window is marked to stay above ordinary windows.
  virtual bool isAbove() = 0;
};

}  // namespace zent::host::platform
