// What the system says a thread is doing, for tests that must act only once
// another thread, or a child process, is blocked where they expect it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace zent::test {

constexpr long kWriteCall = 1;  // x86-64 system call numbers
constexpr long kFutexCall = 202;

// The text of a small file under /proc, empty when it cannot be read (the
// thread or process has gone meanwhile).
inline std::string procText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

inline std::string taskPath(int pid, int tid) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
}

// The state letter of the thread's stat ('R', 'S', 'Z', ...), or 0 when it
// is gone.
inline char threadState(int pid, int tid) {
  const std::string text = procText(taskPath(pid, tid) + "/stat");
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// The system call a thread sleeps in, or -1 while it runs (or is gone). A
// write to a full pipe nobody reads, or a wait for a lock that is never
// given back, sleeps for good once seen.
inline long sleepingIn(int pid, int tid) {
  if (threadState(pid, tid) != 'S') return -1;
  const std::string call = procText(taskPath(pid, tid) + "/syscall");
  if (call.empty() || call[0] < '0' || call[0] > '9') return -1;
  return std::strtol(call.c_str(), nullptr, 10);
}

// Whether this process may read what another one's threads are in (the
// system may refuse it, as it refuses tracing).
inline bool systemCallsVisible(int pid) { return !procText("/proc/" + std::to_string(pid) + "/syscall").empty(); }

// Some thread of the process other than `except` sleeps in `number`.
inline bool anotherThreadSleepsIn(int pid, int except, long number) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec), end;
  for (; !ec && tasks != end; tasks.increment(ec)) {
    const int tid = std::atoi(tasks->path().filename().c_str());
    if (tid != except && sleepingIn(pid, tid) == number) return true;
  }
  return false;
}

// The process has ended (a zombie, or gone).
inline bool processEnded(int pid) {
  const char state = threadState(pid, pid);
  return state == 0 || state == 'Z';
}

}  // namespace zent::test
