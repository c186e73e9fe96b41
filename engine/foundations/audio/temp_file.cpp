// Exclusive creation of temporary files under drawn names.
#include "engine/foundations/audio/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "shared/cleanup/removal_list.h"

namespace zent::engine {
namespace {

std::atomic<uint32_t> nameCounter{0};
constexpr int kMostDraws = 1000;

// False with errno set.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TempFileResult createTempFile(const std::string& prefix, const std::string& extension, const uint8_t* data, size_t size,
                              std::string& path, int* cause) {
  int ignored = 0;
  int& failure = cause ? *cause : ignored;
  failure = 0;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec || folder.empty()) return TempFileResult::kNoFolder;
  std::string base = folder.string();
  if (base.back() != '/') base += '/';
  const std::string stem = base + prefix + std::to_string(::getpid()) + "-";
  for (int draw = 0; draw < kMostDraws; ++draw) {
    const std::string name = stem + std::to_string(nameCounter.fetch_add(1, std::memory_order_relaxed)) + extension;
    int fd = -1;
    {
      RemovalList removals;
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) removals.add(RemovalKind::kFile, name);
    }
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      failure = errno;
      return TempFileResult::kNotWritten;
    }
    path = name;
    const bool written = writeAll(fd, data, size);
    if (!written) failure = errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed) failure = errno;
    return written && closed ? TempFileResult::kWritten : TempFileResult::kNotWritten;
  }
  return TempFileResult::kNotWritten;
}

TempFile::~TempFile() {
  if (path.empty()) return;
  RemovalList removals;
  ::unlink(path.c_str());
  removals.drop(path);
}

}  // namespace zent::engine
