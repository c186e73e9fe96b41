#include "engine/foundations/memory/memory_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace zent::engine {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t> limitOverride{0};

// A whole number of bytes from the start of `text`; kNone for anything else
// ("max", an empty or unreadable file).
uint64_t bytesIn(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return kNone;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 ? static_cast<uint64_t>(value) : kNone;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

uint64_t physicalMemory(const std::string& meminfo) {
  std::ifstream in(meminfo);
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    uint64_t kib = 0;
    if (fields >> name && name == "MemTotal:" && fields >> kib) return kib <= kNone / 1024 ? kib * 1024 : kNone;
  }
  return kNone;
}

// The smallest value of `file` in the group at `path` and its ancestors under `root`.
uint64_t groupLimit(const std::string& root, std::string path, const char* file) {
  uint64_t smallest = kNone;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    smallest = std::min(smallest, bytesIn(firstLine(root + path + "/" + file)));
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) return smallest;
    path.resize(slash);
  }
}

bool namesMemory(const std::string& controllers) {
  std::istringstream list(controllers);
  for (std::string one; std::getline(list, one, ',');)
    if (one == "memory") return true;
  return false;
}

// Lines "id:controllers:path": v2 has id 0 and no controllers, v1 names them.
uint64_t controlGroupLimit(const MemorySources& s) {
  std::ifstream in(s.cgroups);
  uint64_t smallest = kNone;
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      for (const std::string& root : s.unifiedRoots) smallest = std::min(smallest, groupLimit(root, path, "memory.max"));
    } else if (namesMemory(controllers)) {
      smallest = std::min(smallest, groupLimit(s.memoryRoot, path, "memory.limit_in_bytes"));
    }
  }
  return smallest;
}

uint64_t addressSpaceLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNone;
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

uint64_t memoryLimitFrom(const MemorySources& sources) {
  uint64_t smallest = std::min(physicalMemory(sources.meminfo), controlGroupLimit(sources));
  if (sources.addressSpace) smallest = std::min(smallest, addressSpaceLimit());
  return smallest;
}

uint64_t memoryLimit() {
  const uint64_t forced = limitOverride.load(std::memory_order_relaxed);
  return forced != 0 ? forced : memoryLimitFrom(MemorySources{});
}

bool fitsInMemory(double bytes) { return bytes <= static_cast<double>(memoryLimit()); }

void setMemoryLimitOverride(uint64_t bytes) { limitOverride.store(bytes, std::memory_order_relaxed); }

}  // namespace zent::engine
