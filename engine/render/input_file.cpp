#include "engine/render/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/foundations/audio/file_paths.h"

namespace zent::engine {
namespace {

// Reads until end of file or until more than the bound has come (tooLarge),
// in pieces that are joined into `text` only when the whole file is in.
// False with errno set when a read fails.
bool readAll(int fd, std::string& text, bool& tooLarge) {
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> pieces;
  size_t used = 0, last = kPiece;  // bytes in all, and in the last piece
  while (used <= kLargestInput) {
    if (last == kPiece) {
      pieces.emplace_back(new char[kPiece]);
      last = 0;
    }
    const ssize_t n = ::read(fd, pieces.back().get() + last, kPiece - last);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
    last += static_cast<size_t>(n);
  }
  text.clear();
  tooLarge = used > kLargestInput;
  if (tooLarge) return true;
  text.reserve(used);
  for (size_t i = 0; i < pieces.size(); ++i) text.append(pieces[i].get(), i + 1 < pieces.size() ? kPiece : last);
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
  if (ok && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    ok = false;
  }
  // A regular file's size is known; anything else is read to the bound.
  bool tooLarge = ok && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kLargestInput;
  bool memory = false;
  if (ok && !tooLarge) {
    try {
      ok = readAll(fd, text, tooLarge);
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
  if (tooLarge) {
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
