#include "engine/render/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/foundations/audio/file_paths.h"

namespace zent::engine {
namespace {

// Reads until end of file or until `text` holds more than the bound; false
// with errno set when a read fails.
bool readAll(int fd, uint64_t expected, std::string& text) {
  constexpr size_t kPiece = size_t{1} << 20;
  text.clear();
  text.reserve(static_cast<size_t>(expected));
  size_t used = 0;
  while (used <= kLargestInput) {
    if (text.size() < used + kPiece) text.resize(used + kPiece);
    const ssize_t n = ::read(fd, text.data() + used, kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return true;
}

}  // namespace

bool readInputFile(const std::string& path, const std::string& label, std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + label;
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && S_ISDIR(st.st_mode)) errno = EISDIR, ok = false;
  const bool regular = ok && S_ISREG(st.st_mode);
  const bool tooLarge = regular && static_cast<uint64_t>(st.st_size) > kLargestInput;
  bool memory = false;
  if (ok && !tooLarge) {
    try {
      ok = readAll(fd, regular ? static_cast<uint64_t>(st.st_size) : 0, text);
    } catch (const std::bad_alloc&) {
      memory = true;
    } catch (const std::length_error&) {
      memory = true;
    }
  }
  const int cause = errno;
  ::close(fd);
  if (memory) {
    text = std::string();
    error = "not enough memory to read " + label;
    return false;
  }
  if (!ok) {
    error = "cannot read " + label + ": " + errorCause(cause);
    return false;
  }
  if (tooLarge || text.size() > kLargestInput) {
    text = std::string();
    error = label + " is larger than 256 MiB";
    return false;
  }
  return true;
}

bool readJsonFile(const std::string& path, JsonValue& root, std::string& error) {
  std::string text;
  if (!readInputFile(path, path, text, error)) return false;
  std::string reason;
  try {
    if (parseJson(text.data(), text.size(), root, reason)) return true;
    error = path + ": " + reason;
  } catch (const std::bad_alloc&) {
    error = "not enough memory to read " + path;
  } catch (const std::length_error&) {
    error = "not enough memory to read " + path;
  }
  root = JsonValue();
  return false;
}

}  // namespace zent::engine
