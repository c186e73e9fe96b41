#include "engine/foundations/memory/memory_limit.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace zent::engine {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kReserve = uint64_t{16} << 20;
constexpr uint64_t kMachineMargin = uint64_t{256} << 20;

std::atomic<uint64_t> roomOverride{0};
std::atomic<uint64_t> machineOverride{0};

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

// The number after the line's first field `name` in a file of "name value"
// lines, times `unit`; kNone when there is no such line.
uint64_t namedValue(const std::string& path, const std::string& name, uint64_t unit) {
  std::ifstream in(path);
  std::string field;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    uint64_t value = 0;
    if (fields >> field && field == name && fields >> value) return value <= kNone / unit ? value * unit : kNone;
  }
  return kNone;
}

// The files of one control group layout.
struct GroupFiles {
  const char* limit;
  const char* usage;
  const char* inactive;  // the memory.stat line of reclaimable file pages
};

constexpr GroupFiles kUnified{"memory.max", "memory.current", "inactive_file"};
constexpr GroupFiles kMemoryController{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// A group's limit less its usage plus its inactive file pages; kNone when it
// has no limit or no usage to read.
uint64_t groupRoom(const std::string& folder, const GroupFiles& files) {
  const uint64_t limit = bytesIn(firstLine(folder + "/" + files.limit));
  const uint64_t usage = bytesIn(firstLine(folder + "/" + files.usage));
  if (limit == kNone || usage == kNone) return kNone;
  uint64_t inactive = namedValue(folder + "/memory.stat", files.inactive, 1);
  if (inactive == kNone) inactive = 0;
  const uint64_t reclaimable = inactive <= kNone - limit ? limit + inactive : kNone;
  return reclaimable > usage ? reclaimable - usage : 0;
}

// The smallest room of the group at `path` and its ancestors under `root`.
uint64_t pathRoom(const std::string& root, std::string path, const GroupFiles& files) {
  uint64_t smallest = kNone;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    smallest = std::min(smallest, groupRoom(root + path, files));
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
uint64_t controlGroupRoom(const MemorySources& s) {
  std::ifstream in(s.cgroups);
  uint64_t smallest = kNone;
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      for (const std::string& root : s.unifiedRoots) smallest = std::min(smallest, pathRoom(root, path, kUnified));
    } else if (namesMemory(controllers)) {
      smallest = std::min(smallest, pathRoom(s.memoryRoot, path, kMemoryController));
    }
  }
  return smallest;
}

// RLIMIT_AS less the address space mapped now.
uint64_t addressSpaceRoom(const std::string& status) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNone;
  const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
  const uint64_t mapped = namedValue(status, "VmSize:", 1024);
  if (mapped == kNone) return cap;
  return cap > mapped ? cap - mapped : 0;
}

}  // namespace

uint64_t memoryRoomFrom(const MemorySources& sources) {
  uint64_t smallest = std::min(namedValue(sources.meminfo, "MemAvailable:", 1024), controlGroupRoom(sources));
  if (sources.addressSpace) smallest = std::min(smallest, addressSpaceRoom(sources.status));
  return smallest;
}

uint64_t memoryRoom() {
  const uint64_t forced = roomOverride.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  const uint64_t room = memoryRoomFrom(MemorySources{});
  return room > kReserve ? room - kReserve : 0;
}

bool fitsInMemory(double bytes) {
  if (bytes <= static_cast<double>(memoryRoom())) return true;
  // Freed blocks stay in the heap, charged to the process, until the heap
  // hands their pages back; with them back the room may do.
  return ::malloc_trim(0) != 0 && bytes <= static_cast<double>(memoryRoom());
}

void setMemoryRoomOverride(uint64_t bytes) { roomOverride.store(bytes, std::memory_order_relaxed); }

uint64_t machineRoomFrom(const MemorySources& sources) {
  const uint64_t available = namedValue(sources.meminfo, "MemAvailable:", 1024);
  if (available == kNone) return kNone;
  const uint64_t total = namedValue(sources.meminfo, "MemTotal:", 1024);
  const uint64_t share = total == kNone ? 0 : total / 100 * 3 + total % 100 * 3 / 100;
  const uint64_t margin = std::max(kMachineMargin, share);
  return available > margin ? available - margin : 0;
}

uint64_t machineRoom() {
  const uint64_t forced = machineOverride.load(std::memory_order_relaxed);
  return forced != 0 ? forced : machineRoomFrom(MemorySources{});
}

void setMachineRoomOverride(uint64_t bytes) { machineOverride.store(bytes, std::memory_order_relaxed); }

bool wholeNeedFits(double bytes, uint64_t room, const std::string& what, std::string& error) {
  if (bytes <= static_cast<double>(room)) return true;
  error = what + " need " + neededMegabytes(bytes) + " MB held whole; there are " + roomMegabytes(room) + " MB";
  return false;
}

std::string neededMegabytes(double bytes) {
  char need[32];
  std::snprintf(need, sizeof need, "%.0f", std::ceil(bytes / 1e6));
  return need;
}

std::string roomMegabytes(uint64_t bytes) { return std::to_string(bytes / 1000000); }

}  // namespace zent::engine
