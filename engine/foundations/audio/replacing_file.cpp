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

namespace zent::engine {

namespace {

std::atomic<uint32_t> temporaryCounter{0};

// Reads the file back and compares it with the bytes, a block at a time.
bool readsBack(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> block(size_t{1} << 20);
  size_t done = 0;
  bool same = true;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      same = false;
      break;
    }
    if (n == 0) break;
    if (done + static_cast<size_t>(n) > bytes.size() || std::memcmp(block.data(), bytes.data() + done, n) != 0) {
      same = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return same && done == bytes.size();
}

}  // namespace

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

bool ReplacingFile::open(const std::string& path, std::string& error) {
  discard();
  path_ = path;
  target_ = path;
  failed_ = false;
  const std::string cannotOpen = "cannot open " + path + " to write";
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    error = cannotOpen;
    return false;
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) error = cannotOpen;
    return fd_ >= 0;
  }
  char resolved[PATH_MAX];
  if (exists && ::realpath(path.c_str(), resolved)) target_ = resolved;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temporary_ = target_ + "." + std::to_string(::getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1)) + ".tmp";
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    temporary_.clear();
    error = cannotOpen;
    return false;
  }
  if (exists && ::fchmod(fd_, existing.st_mode & 07777) != 0) failed_ = true;
  return true;
}

bool ReplacingFile::write(const uint8_t* data, size_t size) {
  if (fd_ < 0) failed_ = true;
  while (!failed_ && size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return !failed_;
}

bool ReplacingFile::commit(std::string& error, const std::vector<uint8_t>* expected) {
  const bool checked = expected && !temporary_.empty();
  bool ok = fd_ >= 0 && !failed_;
  if (ok && checked) ok = ::fsync(fd_) == 0;
  if (fd_ >= 0) ok = (::close(fd_) == 0) && ok;
  fd_ = -1;
  if (ok && checked && !readsBack(temporary_, *expected)) {
    discard();
    error = "the file written to " + path_ + " did not read back as written";
    return false;
  }
  if (ok && !temporary_.empty()) ok = std::rename(temporary_.c_str(), target_.c_str()) == 0;
  if (ok) {
    temporary_.clear();
    return true;
  }
  discard();
  error = "cannot write " + path_;
  return false;
}

}  // namespace zent::engine
