// While a plug-in loads, a LoadWatch brings to the front a window the
// plug-in opens of its own (a licence or first-run dialog): every 0.25 s it
// looks for a top-level window of this process that was not showing when
// the watch began, raises the first it finds and calls its callback once.
// It looks from a thread of its own on a connection of its own, so a plug-in
// that blocks the main thread in a dialog is still seen; it takes a last
// look when it ends. Without an X display it does nothing. Its connection
// stays open for the next watch, so that it never leaves the display
// without clients (an X server then starts over).
#pragma once

#include <functional>
#include <memory>

namespace zent::host::platform {

class LoadWatch {
 public:
  virtual ~LoadWatch() = default;
};

// Starts watching at once; the callback runs on the watch's thread.
std::unique_ptr<LoadWatch> makeLoadWatch(std::function<void()> callback);

}  // namespace zent::host::platform
