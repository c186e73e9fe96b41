// Starting a thread without an exception. std::thread throws
// std::system_error when the system gives no thread (a task limit such as a
// control group's pids.max or RLIMIT_NPROC, no memory for the stack); a
// start that cannot happen is a failure the caller reports, not an abort.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace zent::engine::live {

// Starts `body` on `thread` (which must not be running); false when the
// system gives no thread, `thread` then left as it was.
template <typename Body>
bool startThread(std::thread& thread, Body&& body) {
  try {
    thread = std::thread(std::forward<Body>(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace zent::engine::live
