// Whole-file writes that never leave a partial file under the final name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "engine/foundations/audio/wav_writer.h"

namespace zent::engine {

namespace {

std::atomic<uint32_t> temporaryCounter{0};

// Creates a fresh temporary file beside `path`; -1 when none can be made.
int createTemporary(const std::string& path, std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path + "." + std::to_string(getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1)) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t chunk = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
    const ssize_t n = ::write(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Devices and pipes (such as /dev/null) are written in place: renaming over
// them would replace the device.
bool writeInPlace(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + " to write";
    return false;
  }
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  ok = (::close(fd) == 0) && ok;
  if (!ok) error = "cannot write " + path;
  return ok;
}

}  // namespace

bool writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  // A symbolic link is followed, so the file it names is replaced, not the link.
  std::string target = path;
  char resolved[PATH_MAX];
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) return writeInPlace(path, bytes, error);
  if (exists && ::realpath(path.c_str(), resolved)) target = resolved;

  std::string temporary;
  const int fd = createTemporary(target, temporary);
  if (fd < 0) {
    error = "cannot open " + path + " to write";
    return false;
  }
  bool ok = true;
  if (exists && S_ISREG(existing.st_mode)) ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
  ok = ok && writeAll(fd, bytes.data(), bytes.size());
  ok = (::close(fd) == 0) && ok;
  ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zent::engine
