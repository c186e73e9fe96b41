// A scratch file for fuzz targets that must hand their input to code that
// reads a path. The file is unlinked as soon as it is made, so nothing is
// left behind however the process ends (a crash, a timeout, kill -9); the
// readers open it through its /proc name. One per process; not thread-safe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace zent::test {

// Replaces the scratch file's contents with the bytes; returns its path.
inline const std::string& fuzzScratchFile(const uint8_t* data, size_t size) {
  static const int fd = [] {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/zent-fuzz-XXXXXX";
    const int made = mkstemp(pattern.data());
    if (made < 0) __builtin_trap();
    unlink(pattern.c_str());
    return made;
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0) __builtin_trap();
  for (size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  return path;
}

}  // namespace zent::test
