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
#include "engine/foundations/memory/memory_limit.h"
#include "shared/audio/error_cause.h"

namespace zent::engine {
namespace {

// Throws std::bad_alloc, as a refused allocation would, when `bytes` do not
// fit in the memory left.
void requireRoom(double bytes) {
  if (!fitsInMemory(bytes)) throw std::bad_alloc();
}

// Reads until end of file or until more than `bound` bytes have come
// (tooLarge), in pieces that are joined into `text` only when the whole file
// is in. False with errno set when a read fails.
bool readStream(int fd, uint64_t bound, std::string& text, bool& tooLarge) {
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> pieces;
  size_t used = 0, last = kPiece;  // bytes in all, and in the last piece
  while (used <= bound) {
    if (last == kPiece) {
      requireRoom(kPiece);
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
  tooLarge = used > bound;
  if (tooLarge) return true;
  requireRoom(static_cast<double>(used));
  text.reserve(used);
  for (size_t i = 0; i < pieces.size(); ++i) text.append(pieces[i].get(), i + 1 < pieces.size() ? kPiece : last);
  return true;
}

// Reads a regular file's `size` bytes straight into `text`; a file that ends
// sooner gives what it holds. False with errno set when a read fails.
bool readRegular(int fd, uint64_t size, std::string& text) {
  text.resize(static_cast<size_t>(size));
  size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return true;
}

InputFailure readOpen(int fd, const InputBounds& bounds, std::string& bytes, int& cause) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    cause = errno;
    return InputFailure::Read;
  }
  if (S_ISDIR(st.st_mode)) {
    cause = EISDIR;
    return InputFailure::Read;
  }
  // A regular file's size is known (system files that state none are read
  // as a stream); anything else is read to its bound.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const bool sized = S_ISREG(st.st_mode) && size > 0;
  if (sized && size > bounds.regular) return InputFailure::TooLarge;
  if (sized && !fitsInMemory(static_cast<double>(size))) return InputFailure::Memory;
  bool tooLarge = false;
  try {
    if (!(sized ? readRegular(fd, size, bytes) : readStream(fd, bounds.stream, bytes, tooLarge))) {
      cause = errno;
      return InputFailure::Read;
    }
  } catch (const std::bad_alloc&) {
    return InputFailure::Memory;
  } catch (const std::length_error&) {
    return InputFailure::Memory;
  }
  return tooLarge ? InputFailure::TooLarge : InputFailure::None;
}

}  // namespace

InputFailure readInput(const std::string& path, const InputBounds& bounds, std::string& bytes, int& cause) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    cause = errno;
    return InputFailure::Open;
  }
  const InputFailure failure = readOpen(fd, bounds, bytes, cause);
  ::close(fd);
  if (failure != InputFailure::None) std::string().swap(bytes);
  return failure;
}

bool readInputFile(const std::string& path, const std::string& label, std::string& text, std::string& error) {
  int cause = 0;
  switch (readInput(path, InputBounds{}, text, cause)) {
    case InputFailure::None: return true;
    case InputFailure::Open: error = "cannot open " + label + causeSuffix(cause); break;
    case InputFailure::Read: error = "cannot read " + label + ": " + errorCause(cause); break;
    case InputFailure::TooLarge: error = label + " is larger than 256 MiB"; break;
    case InputFailure::Memory: error = "not enough memory to read " + label; break;
  }
  return false;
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
