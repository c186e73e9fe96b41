/*
 * Turns raw descriptions of a machine's CPUs into counts and ids of its performance cores, and
 * settles small questions of a real-time request. On the sysfs path, CPUs are first narrowed to
 * the fast ones, by list or by capacity, then each is mapped to a key that its hardware threads
 * share, and the distinct keys are counted. On the record path, a byte buffer is parsed into
 * records, which are then filtered by their highest efficiency class. The functions share no
 * state, and unreadable input shows up as an empty result or a fallback.
 */
#include "shared/realtime/cpu_topology.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

namespace zent::engine::live {

namespace {

// 1 to 9 decimal digits and nothing else.
bool readCpuNumber(const std::string& text, int& value) {
  // Nine digits reach at most 999,999,999, so the sum below cannot overflow an int.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Adds "5" as one CPU and "0-3" as 0, 1, 2, 3. The split is at the first dash, so "-3" fails on
// its empty left part and "1-2-3" on its right part "2-3".
bool addItem(const std::string& item, std::vector<int>& cpus) {
  const size_t dash = item.find('-');
  int first = 0;
  if (dash == std::string::npos) {
    if (!readCpuNumber(item, first)) return false;
    cpus.push_back(first);
    return true;
  }
  int last = 0;
  if (!readCpuNumber(item.substr(0, dash), first) || !readCpuNumber(item.substr(dash + 1), last)) return false;
  // Both ends are non-negative here, so the subtraction cannot overflow. The bound keeps a short
  // text from asking for a huge list: one item adds at most 65,536 entries.
  if (last < first || last - first > 65535) return false;
  for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  return true;
}

// A decimal integer after optional white space and a sign, at least one
// digit; what follows is not read.
bool readInteger(const std::string& text, long long& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  value = std::strtoll(begin, &end, 10);
  return end != begin;
}

bool readIntegerFile(const std::string& path, long long& value) {
  std::string text;
  return readWholeFile(path, text) && readInteger(text, value);
}

std::string cpuDir(const std::string& root, int cpu) { return root + "/system/cpu/cpu" + std::to_string(cpu); }

// Performance CPUs by capacity: those of at least three quarters of the
// largest; empty when any CPU lacks a readable capacity.
std::vector<int> cpusByCapacity(const std::string& root, const std::vector<int>& cpus) {
  std::vector<long long> capacities;
  for (const int cpu : cpus) {
    long long capacity = 0;
    if (!readIntegerFile(cpuDir(root, cpu) + "/cpu_capacity", capacity)) return {};
    capacities.push_back(capacity);
  }
  const long long largest = *std::max_element(capacities.begin(), capacities.end());
  std::vector<int> fast;
  for (size_t i = 0; i < cpus.size(); ++i) {
    // Three quarters in whole numbers: with a largest capacity of 1024 the right side is 3072, so
    // 768 is kept (3072) and 767 is not (3068).
    if (capacities[i] * 4 >= largest * 3) fast.push_back(cpus[i]);
  }
  return fast;
}

// A key that is equal for hardware threads of one core. With sibling lists it is the lowest
// sibling: CPUs 0 and 8 that both list "0,8" give {-1, 0}. Without them it is the package and core
// ids, and failing that {-2, cpu}, which counts the CPU as a core of its own.
std::pair<long long, long long> coreKey(const std::string& root, int cpu) {
  const std::string topology = cpuDir(root, cpu) + "/topology/";
  std::string text;
  if (readWholeFile(topology + "core_cpus_list", text) || readWholeFile(topology + "thread_siblings_list", text)) {
    const std::vector<int> siblings = parseCpuList(text);
    if (!siblings.empty()) return {-1, *std::min_element(siblings.begin(), siblings.end())};
  }
  long long package = 0;
  long long core = 0;
  if (readIntegerFile(topology + "physical_package_id", package) && readIntegerFile(topology + "core_id", core)) {
    return {package, core};
  }
  return {-2, cpu};
}

uint8_t highestClass(const std::vector<CpuSetRecord>& records) {
  uint8_t highest = 0;
  for (const CpuSetRecord& r : records) highest = std::max(highest, r.efficiencyClass);
  return highest;
}

bool classesDiffer(const std::vector<CpuSetRecord>& records) {
  for (const CpuSetRecord& r : records) {
    if (r.efficiencyClass != records.front().efficiencyClass) return true;
  }
  return false;
}

template <typename T>
T readLittle(const uint8_t* p) {
  T value = 0;
  // The inner cast widens the byte before the shift, and the outer one narrows the promoted result
  // back to T. Bytes 34 12 (hex) read as a uint16_t give 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return value;
}

}  // namespace

std::vector<int> parseCpuList(const std::string& text) {
  size_t length = text.size();
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
  std::vector<int> cpus;
  if (length == 0) return cpus;
  const std::string body = text.substr(0, length);
  size_t start = 0;
  while (true) {
    const size_t comma = body.find(',', start);
    const std::string item = body.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const bool lastItem = comma == std::string::npos;
    // Accepts "0-3,": the search restarts at 4, past the comma, and finds nothing. A lone ","
    // still fails, because its first empty item is not the last one.
    if (lastItem && item.empty() && start > 0) break;  // one empty item after the last comma
    // Items parsed so far are dropped too, so a caller gets the full list or none.
    if (!addItem(item, cpus)) return {};
    if (lastItem) break;
    start = comma + 1;
  }
  return cpus;
}

bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  // An empty file gives an empty text and still counts as read; callers see the difference when
  // they parse it.
  out = content.str();
  return true;
}

int linuxPerformanceCoreCount(const std::string& devicesRoot, const std::vector<int>& cpus) {
  if (cpus.empty()) return 0;
  std::vector<int> performance;
  std::string text;
  if (readWholeFile(devicesRoot + "/cpu_core/cpus", text)) performance = parseCpuList(text);
  // Also reached when the "cpu_core" list exists but is empty or malformed.
  if (performance.empty()) performance = cpusByCapacity(devicesRoot, cpus);
  std::vector<int> chosen;
  for (const int cpu : cpus) {
    if (std::find(performance.begin(), performance.end(), cpu) != performance.end()) chosen.push_back(cpu);
  }
  // When none of the given CPUs is a known performance CPU, all of them count, so a non-empty list
  // never gives 0.
  if (chosen.empty()) chosen = cpus;
  std::set<std::pair<long long, long long>> cores;
  // With CPUs 0 to 7, a "cpu_core" list of "0-3" and sibling pairs 0-1 and 2-3, the keys are {-1,
  // 0} and {-1, 2}: 2 cores.
  for (const int cpu : chosen) cores.insert(coreKey(devicesRoot, cpu));
  return static_cast<int>(cores.size());
}

std::vector<CpuSetRecord> parseCpuSetRecords(const uint8_t* data, size_t length) {
  std::vector<CpuSetRecord> records;
  if (data == nullptr || length < 8) return records;
  size_t offset = 0;
  while (offset + 8 <= length) {
    const uint32_t size = readLittle<uint32_t>(data + offset);
    const uint32_t type = readLittle<uint32_t>(data + offset + 4);
    // A size under 8 would not cover its own two fields, and 0 would never advance the loop. The
    // subtraction cannot wrap, as the loop condition keeps offset below length.
    if (size < 8 || size > length - offset) break;
    // Byte 18 is the last one read, hence at least 19 bytes.
    if (size >= 19 && type == 0) {
      const uint8_t* p = data + offset;
      CpuSetRecord record;
      record.id = readLittle<uint32_t>(p + 8);
      record.group = readLittle<uint16_t>(p + 12);
      record.logicalIndex = p[14];
      record.coreIndex = p[15];
      record.efficiencyClass = p[18];
      records.push_back(record);
    }
    offset += size;
  }
  return records;
}

std::vector<uint32_t> performanceCpuSetIds(const std::vector<CpuSetRecord>& records) {
  std::vector<uint32_t> ids;
  if (records.empty() || !classesDiffer(records)) return ids;
  const uint8_t highest = highestClass(records);
  for (const CpuSetRecord& r : records) {
    if (r.efficiencyClass == highest) ids.push_back(r.id);
  }
  return ids;
}

// Unlike performanceCpuSetIds, equal classes do not give an empty answer here: every record is
// then in the highest class and all cores are counted.
int cpuSetPerformanceCoreCount(const std::vector<CpuSetRecord>& records) {
  if (records.empty()) return 0;
  const uint8_t highest = highestClass(records);
  std::set<std::pair<uint16_t, uint8_t>> cores;
  for (const CpuSetRecord& r : records) {
    if (r.efficiencyClass == highest) cores.insert({r.group, r.coreIndex});
  }
  return static_cast<int>(cores.size());
}

RealtimeServiceTarget realtimeServiceTarget(bool portal) {
  if (portal) {
    return {true, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Realtime", "MakeThreadRealtimeWithPID"};
  }
  return {false, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1",
          "MakeThreadRealtime"};
}

bool shouldTryOtherRealtimeService(const std::string& errorText, int attempts) {
  // Stops two absent services from being tried in turn forever.
  if (attempts >= 2) return false;
  static constexpr const char* kAbsent[] = {
      "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
      "org.freedesktop.DBus.Error.TimedOut",       "org.freedesktop.DBus.Error.ServiceUnknown",
      "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.NoServer",
  };
  for (const char* name : kAbsent) {
    // A substring match, so the error name may stand anywhere within a longer message.
    if (errorText.find(name) != std::string::npos) return true;
  }
  return false;
}

int realtimePriority(int ceiling, int level) {
  // Level 70 or more gives the ceiling itself, and each step below 70 lowers it by one: ceiling 80
  // with level 60 gives 70. Ceiling 20 with level 30 gives -20, which becomes 1.
  const int p = ceiling + std::min(level, 70) - 70;
  return p >= 2 ? p : 1;
}

const char* threadClassText(const char* classText, const void*) { return classText; }

std::string realtimeKitElsewhereText() { return "RealtimeKit is Linux's"; }

}  // namespace zent::engine::live
