/*
 * Writes a file by filling a temporary sibling and renaming it over the target, so an existing
 * regular file keeps its contents until commit succeeds. The calls run open, then write as often
 * as needed, then commit; discard, which the destructor also runs, closes the descriptor and
 * unlinks an uncommitted temporary. A failed write latches failed_, and commit then refuses. An
 * existing target that is neither a directory nor a regular file, such as a device, is written
 * directly with temporary_ left empty.
 */
#include "engine/decode/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zent::engine::decode {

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
  // Resolving symbolic links first makes the rename replace the file a link points to, not the
  // link itself.
  if (exists && ::realpath(path.c_str(), resolved)) target_ = resolved;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temporary_ = target_ + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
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

bool ReplacingFile::commit(std::string& error) {
  bool ok = fd_ >= 0 && !failed_;
  // close can report a delayed write error, so its result counts as well.
  if (fd_ >= 0) ok = (::close(fd_) == 0) && ok;
  fd_ = -1;
  if (ok && !temporary_.empty()) ok = std::rename(temporary_.c_str(), target_.c_str()) == 0;
  if (ok) {
    temporary_.clear();
    return true;
  }
  discard();
  error = "cannot write " + path_;
  return false;
}

}  // namespace zent::engine::decode
