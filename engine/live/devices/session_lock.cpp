// The take sessions' advisory locks.
#include "engine/live/devices/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/live/devices/durable_file.h"

namespace zent::engine::live {

SessionLocks::~SessionLocks() {
  for (Held& h : held) ::close(h.fd);  // closing the only open lets go of the lock
}

SessionLocks::Result SessionLocks::hold(const std::string& path) {
  std::string ignored;
  if (!makeDirectories(parentDirectory(path), ignored)) return kNoLock;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoLock;
  struct stat file {};
  if (::fstat(fd, &file) != 0) {
    ::close(fd);
    return kNoLock;
  }
  // A second open of a file this holder locks would conflict with its own
  // lock: the file is recognised by its identity, not its name.
  for (const Held& h : held) {
    if (h.device == file.st_dev && h.inode == file.st_ino) {
      ::close(fd);
      return kHeld;
    }
  }
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const bool elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return elsewhere ? kHeldElsewhere : kNoLock;
  }
  held.push_back({fd, file.st_dev, file.st_ino});
  return kHeld;
}

std::string sessionLockPath(const std::string& project, const std::string& session) {
  return project + "/ProjectData/Recovery/takes/" + session + ".lock";
}

}  // namespace zent::engine::live
