// The parent watchdog and the small process services of the host.
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "host/platform/event_loop.h"

namespace zent::host::platform {

void becomeAccessoryApp() { XInitThreads(); }

void startParentWatchdog(int status) {
  const pid_t parent = getppid();
  if (parent <= 1) return;
  std::thread([parent, status] {
    for (;;) {
      usleep(250000);
      if (getppid() != parent) _exit(status);
    }
  }).detach();
}

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

uint32_t getProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace zent::host::platform
