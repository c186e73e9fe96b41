#include "engine/foundations/audio/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/foundations/output/output_gate.h"
#include "shared/audio/error_cause.h"
#include "shared/cleanup/removal_list.h"

namespace zent::engine {

namespace {

std::atomic<uint32_t> temporaryCounter{0};
constexpr int kNameAttempts = 100;

// A fresh short hidden name; it fits within NAME_MAX whatever the target's
// name.
std::string temporaryName() {
  return ".zent-" + std::to_string(::getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1)) + ".tmp";
}

// Gives the unnamed file behind fd a name in the folder; false with errno set.
bool linkUnnamed(int fd, int folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Reads the file back from the start and compares it with the bytes, a
// block at a time.
bool readsBack(int fd, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> block(size_t{1} << 20);
  size_t done = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (done + static_cast<size_t>(n) > bytes.size() || std::memcmp(block.data(), bytes.data() + done, n) != 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

}  // namespace

ReplacingFile::~ReplacingFile() {
  discard();
  if (folder_ >= 0) ::close(folder_);
}

void ReplacingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    RemovalList removals;
    ::unlinkat(folder_, temporary_.c_str(), 0);
    removals.drop(listedName());
  }
  temporary_.clear();
}

void ReplacingFile::fail() {
  if (!failed_) cause_ = errno;
  failed_ = true;
}

std::string ReplacingFile::listedName() const {
  return "/proc/self/fd/" + std::to_string(folder_) + "/" + temporary_;
}

bool ReplacingFile::refuse(int cause, std::string& error) {
  discard();
  cause_ = cause;
  error = "cannot open " + path_ + " to write" + causeSuffix(cause);
  return false;
}

bool ReplacingFile::open(const std::string& path, std::string& error) { return open(OutputTarget(path), error); }

bool ReplacingFile::open(const OutputTarget& target, std::string& error) {
  discard();
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
  path_ = target.path();
  name_ = target.name();
  failed_ = false;
  inPlace_ = false;
  cause_ = 0;
  if (target.folder() < 0) return refuse(target.cause(), error);
  folder_ = ::fcntl(target.folder(), F_DUPFD_CLOEXEC, 0);
  if (folder_ < 0) return refuse(errno, error);
  const char* name = name_.c_str();
  // The device or pipe the checks saw is written in place while the name
  // still leads to it; anything else now at the name is replaced.
  struct stat now {};
  if (target.inPlace() && ::fstatat(folder_, name, &now, 0) == 0 && target.isTheResolvedFile(now.st_dev, now.st_ino)) {
    fd_ = ::openat(folder_, name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return refuse(errno, error);
    if (::fstat(fd_, &now) == 0 && target.isTheResolvedFile(now.st_dev, now.st_ino)) {
      inPlace_ = true;
      return true;
    }
    ::close(fd_);
    fd_ = -1;
  }
  const bool present = ::fstatat(folder_, name, &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (present && S_ISDIR(now.st_mode)) return refuse(EISDIR, error);
  fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: write under the short name from the start.
    // Listed as it is made, so a stop by signal removes it (removal_list.h).
    for (int attempt = 0; attempt < kNameAttempts && fd_ < 0; ++attempt) {
      temporary_ = temporaryName();
      RemovalList removals;
      fd_ = ::openat(folder_, temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) removals.add(RemovalKind::kFile, listedName());
      else if (errno != EEXIST) break;
    }
    if (fd_ < 0) temporary_.clear();
  }
  if (fd_ < 0) {
    // A folder removed since it was resolved is gone whatever the call said.
    const int cause = errno;
    struct stat folder {};
    return refuse(::fstat(folder_, &folder) == 0 && folder.st_nlink == 0 ? ENOENT : cause, error);
  }
  if (present && S_ISREG(now.st_mode) && ::fchmod(fd_, now.st_mode & 07777) != 0) fail();
  return true;
}

bool ReplacingFile::write(const uint8_t* data, size_t size) {
  if (fd_ < 0 && !failed_) {
    errno = EBADF;
    fail();
  }
  while (!failed_ && size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      fail();
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return !failed_;
}

bool ReplacingFile::transferAt(bool writing, uint64_t offset, uint8_t* data, size_t size) {
  if ((fd_ < 0 || inPlace_) && !failed_) {
    errno = EBADF;
    fail();
  }
  while (!failed_ && size > 0) {
    const ssize_t n = writing ? ::pwrite(fd_, data, size, static_cast<off_t>(offset))
                              : ::pread(fd_, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = writing ? ENOSPC : EIO;
      fail();
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return !failed_;
}

bool ReplacingFile::writeAt(uint64_t offset, const uint8_t* data, size_t size) {
  return transferAt(true, offset, const_cast<uint8_t*>(data), size);
}

bool ReplacingFile::readAt(uint64_t offset, uint8_t* data, size_t size) { return transferAt(false, offset, data, size); }

bool ReplacingFile::truncate(uint64_t size) {
  if ((fd_ < 0 || inPlace_) && !failed_) {
    errno = EBADF;
    fail();
  }
  if (!failed_ && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail();
  return !failed_;
}

bool ReplacingFile::commit(std::string& error, const std::vector<uint8_t>* expected) {
  if (fd_ < 0 && !failed_) {
    errno = EBADF;
    fail();
  }
  const bool checked = expected && !inPlace_;
  if (!failed_ && checked && ::fsync(fd_) != 0) fail();
  if (!failed_ && checked && !readsBack(fd_, *expected)) {
    discard();
    error = "the file written to " + path_ + " did not read back as written";
    return false;
  }
  // From the name given to the rename, within the gate: a stop by signal
  // sees the file in place and announced, or neither (output_gate.h).
  PlacingFile placing;
  if (!failed_ && !inPlace_ && temporary_.empty()) {
    for (int attempt = 0; attempt < kNameAttempts && temporary_.empty(); ++attempt) {
      const std::string name = temporaryName();
      if (linkUnnamed(fd_, folder_, name)) temporary_ = name;
      else if (errno != EEXIST) break;
    }
    if (temporary_.empty()) fail();
  }
  if (fd_ >= 0 && ::close(fd_) != 0 && !failed_) fail();
  fd_ = -1;
  if (!failed_ && !inPlace_ && ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) fail();
  if (!failed_) {
    if (!temporary_.empty()) RemovalList().drop(listedName());
    temporary_.clear();
    return true;
  }
  discard();
  error = "cannot write " + path_ + causeSuffix(cause_);
  return false;
}

}  // namespace zent::engine
