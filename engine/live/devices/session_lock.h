// Keeps a take session to one process at a time: an exclusive advisory lock
// (flock, never waited for) on ProjectData/Recovery/takes/<session>.lock,
// taken at a session's first take and held until the holder is destroyed
// (the live command's end; the kernel lets go of it when the process dies).
// The lock file is never renamed or removed, unlike the journal beside it,
// which its rewrites replace and a crash's recovery moves aside.
//
// One thread at a time (the command reader's, then the destructor).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zent::engine::live {

class SessionLocks {
 public:
  enum Result {
    kHeld,           // this holder has the lock (taken now or before)
    kHeldElsewhere,  // another open of the file holds it: another process
    kNoLock,         // the file cannot be made or locked: nothing is held
  };

  SessionLocks() = default;
  ~SessionLocks();
  SessionLocks(const SessionLocks&) = delete;
  SessionLocks& operator=(const SessionLocks&) = delete;

  // Takes the lock of the file at `path` (made, with its folders, when
  // missing), or finds that this holder has it already under any name.
  Result hold(const std::string& path);

 private:
  struct Held {
    int fd;
    dev_t device;
    ino_t inode;
  };
  std::vector<Held> held;
};

// ProjectData/Recovery/takes/<session>.lock of the project.
std::string sessionLockPath(const std::string& project, const std::string& session);

}  // namespace zent::engine::live
