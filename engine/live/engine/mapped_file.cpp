#include "engine/live/engine/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zent::engine::live {

uint8_t* mapSharedFile(const std::string& path, size_t bytes, const char* what, int& fd, std::string& error) {
  // An earlier file at the path is replaced, not truncated: a mapping of it
  // (ours, kept for writers that still hold it, or another process's) would
  // fault on pages cut off by a truncation.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) ::unlink(path.c_str());
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const char* failed = nullptr;
  void* block = MAP_FAILED;
  if (fd < 0) {
    failed = "make";
  } else if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    failed = "size";
  } else {
    block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (block == MAP_FAILED) failed = "map";
  }
  if (failed == nullptr) return static_cast<uint8_t*>(block);
  if (fd >= 0) ::close(fd);
  fd = -1;
  error = std::string("cannot ") + failed + " the " + what + " file " + path;
  return nullptr;
}

}  // namespace zent::engine::live
