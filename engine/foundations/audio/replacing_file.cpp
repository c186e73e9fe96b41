#include "engine/foundations/audio/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/foundations/audio/file_paths.h"
#include "engine/foundations/output/output_gate.h"
#include "shared/cleanup/removal_list.h"

namespace zent::engine {

namespace {

std::atomic<uint32_t> temporaryCounter{0};
constexpr int kNameAttempts = 100;

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A fresh short hidden name in the folder; it fits within NAME_MAX whatever
// the target's name.
std::string temporaryName(const std::string& folder) {
  return folder + "/.zent-" + std::to_string(::getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1)) +
         ".tmp";
}

// Gives the unnamed file behind fd a name; false with errno set.
bool linkUnnamed(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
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

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    RemovalList removals;
    ::unlink(temporary_.c_str());
    removals.drop(temporary_);
  }
  temporary_.clear();
}

void ReplacingFile::fail() {
  if (!failed_) cause_ = errno;
  failed_ = true;
}

bool ReplacingFile::open(const std::string& path, std::string& error) {
  discard();
  path_ = path;
  target_ = path;
  failed_ = false;
  inPlace_ = false;
  cause_ = 0;
  const std::string cannotOpen = "cannot open " + path + " to write";
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    cause_ = EISDIR;
    error = cannotOpen;
    return false;
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    inPlace_ = true;
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) {
      cause_ = errno;
      error = cannotOpen;
    }
    return fd_ >= 0;
  }
  char resolved[PATH_MAX];
  if (exists && ::realpath(path.c_str(), resolved)) target_ = resolved;
  folder_ = folderOf(target_);
  fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: write under the short name from the start.
    // Listed as it is made, so a stop by signal removes it (removal_list.h).
    for (int attempt = 0; attempt < kNameAttempts && fd_ < 0; ++attempt) {
      temporary_ = temporaryName(folder_);
      RemovalList removals;
      fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) removals.add(RemovalKind::kFile, temporary_);
      else if (errno != EEXIST) break;
    }
    if (fd_ < 0) temporary_.clear();
  }
  if (fd_ < 0) {
    cause_ = errno;
    error = cannotOpen;
    return false;
  }
  if (exists && ::fchmod(fd_, existing.st_mode & 07777) != 0) fail();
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
      const std::string name = temporaryName(folder_);
      if (linkUnnamed(fd_, name)) temporary_ = name;
      else if (errno != EEXIST) break;
    }
    if (temporary_.empty()) fail();
  }
  if (fd_ >= 0 && ::close(fd_) != 0 && !failed_) fail();
  fd_ = -1;
  if (!failed_ && !inPlace_ && std::rename(temporary_.c_str(), target_.c_str()) != 0) fail();
  if (!failed_) {
    if (!temporary_.empty()) RemovalList().drop(temporary_);
    temporary_.clear();
    return true;
  }
  discard();
  error = "cannot write " + path_ + (cause_ ? ": " + errorCause(cause_) : std::string());
  return false;
}

}  // namespace zent::engine
