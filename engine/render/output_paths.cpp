#include "engine/render/output_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zent::engine {
namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The absolute path of an existing file or folder, links resolved; empty
// when it cannot be resolved.
std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

// A path with its folder resolved, for files that do not exist yet.
std::string canonical(const std::string& path) {
  const std::string whole = resolved(path);
  if (!whole.empty()) return whole;
  const std::string folder = resolved(folderOf(path));
  return (folder.empty() ? folderOf(path) : folder) + "/" + nameOf(path);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the file back and compares it with the bytes, a block at a time.
bool readsBack(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> block(1 << 20);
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

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return canonical(a) == canonical(b);
}

bool writeDeliveryFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    if (S_ISDIR(old.st_mode)) return fail(error, "cannot open " + path + " to write");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot open " + path + " to write");
    const bool written = writeAll(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 || !written) return fail(error, "cannot write " + path);
    return true;
  }
  // A link is followed: the file it names is the one replaced.
  const std::string target = exists ? resolved(path) : path;
  std::string temporary = folderOf(target) + "/." + nameOf(target) + ".zent-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(error, "cannot open " + path + " to write");
  mode_t mode = old.st_mode & 07777;
  if (!exists) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temporary.c_str());
    return fail(error, "cannot write " + path);
  }
  if (!readsBack(temporary, bytes)) {
    ::unlink(temporary.c_str());
    return fail(error, "the file written to " + path + " did not read back as written");
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail(error, "cannot write " + path);
  }
  return true;
}

}  // namespace zent::engine
