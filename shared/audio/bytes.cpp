/*
 * Both sources test the range against size, then hand out a pointer: into the creator's block for
 * memory, or into the scratch vector after a seek and read for a file. A file source needs a
 * successful open first, because size is 0 until then.
 */
#include "shared/audio/bytes.h"

#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>

namespace zent::engine {

const uint8_t* MemoryBytes::get(uint64_t offset, uint64_t length, std::vector<uint8_t>&) {
  if (!inRange(offset, length)) return nullptr;
  return data_ + offset;
}

bool FileBytes::open(const std::string& path, int* cause) {
  close();
  // Cleared so that a failed open that sets no error number reports 0, not a stale one.
  errno = 0;
  stream_.open(path, std::ios::binary | std::ios::in);
  if (!stream_.is_open()) {
    if (cause) *cause = errno;
    return false;
  }
  stream_.seekg(0, std::ios::end);
  const std::streamoff end = stream_.tellg();
  size = end > 0 ? static_cast<uint64_t>(end) : 0;
  return true;
}

void FileBytes::close() {
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  size = 0;
}

const uint8_t* FileBytes::get(uint64_t offset, uint64_t length, std::vector<uint8_t>& scratch) {
  if (!inRange(offset, length)) return nullptr;
  if (length > static_cast<uint64_t>(std::numeric_limits<std::streamsize>::max())) return nullptr;
  if (scratch.size() < length) {
    try {
      scratch.resize(length);
    } catch (const std::bad_alloc&) {
      return nullptr;
    } catch (const std::length_error&) {
      return nullptr;
    }
  }
  // An earlier short read leaves the fail bit set, and seekg would then do nothing.
  stream_.clear();
  stream_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  stream_.read(reinterpret_cast<char*>(scratch.data()), static_cast<std::streamsize>(length));
  if (stream_.fail() || static_cast<uint64_t>(stream_.gcount()) != length) return nullptr;
  return scratch.data();
}

}  // namespace zent::engine
