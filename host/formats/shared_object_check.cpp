#include "host/formats/shared_object_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace zent::host {

namespace {

struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Shdr = Elf32_Shdr;
};

struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Shdr = Elf64_Shdr;
};

// Reads exactly `size` bytes at `offset`.
bool readAt(int fd, uint64_t offset, void* out, size_t size) {
  auto* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The furthest byte the headers describe, saturating where a field's sum
// would overflow.
struct Extent {
  uint64_t end = 0;
  void reach(uint64_t offset, uint64_t size) {
    uint64_t last = 0;
    if (__builtin_add_overflow(offset, size, &last)) last = std::numeric_limits<uint64_t>::max();
    if (last > end) end = last;
  }
};

// A header table of `count` entries of type T at `offset`, read when it lies
// inside the file; `extent` takes its end either way.
template <typename T>
bool readTable(int fd, uint64_t fileSize, uint64_t offset, uint64_t count, Extent& extent, std::vector<T>& out) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, uint64_t(sizeof(T)), &bytes)) bytes = std::numeric_limits<uint64_t>::max();
  extent.reach(offset, bytes);
  if (extent.end > fileSize) return false;
  out.resize(count);
  return count == 0 || readAt(fd, offset, out.data(), bytes);
}

// The end of what the headers of one ELF class describe; 0 when the file is
// left to the loader (headers of another size, unreadable).
template <typename E>
uint64_t describedEnd(int fd, uint64_t fileSize) {
  typename E::Ehdr head;
  if (fileSize < sizeof head || !readAt(fd, 0, &head, sizeof head)) return 0;
  if (head.e_phentsize != sizeof(typename E::Phdr)) return 0;
  Extent extent;
  std::vector<typename E::Phdr> segments;
  if (!readTable(fd, fileSize, head.e_phoff, head.e_phnum, extent, segments)) return extent.end;
  for (const auto& segment : segments) {
    if (segment.p_filesz > 0) extent.reach(segment.p_offset, segment.p_filesz);
  }
  if (head.e_shoff == 0 || head.e_shentsize != sizeof(typename E::Shdr)) return extent.end;
  uint64_t count = head.e_shnum;
  if (count == 0) {
    // Past 65,279 sections the count is kept in the first section header.
    typename E::Shdr first;
    extent.reach(head.e_shoff, sizeof first);
    if (extent.end > fileSize || !readAt(fd, head.e_shoff, &first, sizeof first)) return extent.end;
    count = first.sh_size;
  }
  std::vector<typename E::Shdr> sections;
  if (!readTable(fd, fileSize, head.e_shoff, count, extent, sections)) return extent.end;
  for (const auto& section : sections) {
    if (section.sh_type != SHT_NOBITS && section.sh_size > 0) extent.reach(section.sh_offset, section.sh_size);
  }
  return extent.end;
}

}  // namespace

bool sharedObjectIsWhole(const std::string& path, std::string& reason) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat info;
  unsigned char ident[EI_NIDENT];
  uint64_t end = 0, size = 0;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && readAt(fd, 0, ident, sizeof ident) &&
      std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_DATA] == ELFDATA2LSB) {
    size = static_cast<uint64_t>(info.st_size);
    if (ident[EI_CLASS] == ELFCLASS64) end = describedEnd<Elf64>(fd, size);
    if (ident[EI_CLASS] == ELFCLASS32) end = describedEnd<Elf32>(fd, size);
  }
  close(fd);
  if (end <= size) return true;
  reason = path + " is cut short: it holds " + std::to_string(size) + " bytes of the " + std::to_string(end) +
           " its ELF headers describe";
  return false;
}

}  // namespace zent::host
