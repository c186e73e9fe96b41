// The room a process has left: the machine's available memory, each control
// group's limit less its usage plus its reclaimable file pages along its path
// (v2 and v1 layouts as the kernel lays them out), and the address-space
// limit less what is mapped, set in a child.
#include "engine/foundations/memory/memory_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Files of a case, path relative to the case's folder, and their text.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  uint64_t room;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

MemorySources sourcesIn(const zent::test::TempDir& dir) {
  MemorySources sources;
  sources.meminfo = dir.path("proc/meminfo");
  sources.status = dir.path("proc/status");
  sources.cgroups = dir.path("proc/cgroup");
  sources.unifiedRoots = {dir.path("v2"), dir.path("hybrid")};
  sources.memoryRoot = dir.path("v1");
  sources.addressSpace = false;
  return sources;
}

// The case's files written into `dir`, and the sources that read them.
MemorySources writeSources(const zent::test::TempDir& dir, const Case& c) {
  for (const auto& [path, text] : c.files) {
    std::filesystem::create_directories(std::filesystem::path(dir.path(path)).parent_path());
    std::ofstream(dir.path(path)) << text;
  }
  return sourcesIn(dir);
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class MemorySourcesTest : public ::testing::TestWithParam<Case> {};

TEST_P(MemorySourcesTest, TheSmallestRoomLeft) {
  zent::test::TempDir dir;
  EXPECT_EQ(memoryRoomFrom(writeSources(dir, GetParam())), GetParam().room);
}

// MemTotal is far above MemAvailable: only what is available counts.
const std::pair<std::string, std::string> kMeminfo{
    "proc/meminfo", "MemTotal:       24682116 kB\nMemFree:          100 kB\nMemAvailable:    8000000 kB\n"};
constexpr uint64_t kAvailable = uint64_t{8000000} * 1024;

std::pair<std::string, std::string> file(const std::string& path, const std::string& text) { return {path, text}; }

// A v1 memory.stat: the group's own lines come before the hierarchy's totals.
std::string v1Stat(uint64_t own, uint64_t total) {
  return "cache 1\ninactive_file " + std::to_string(own) + "\nactive_file 5\ntotal_cache 2\ntotal_inactive_file " +
         std::to_string(total) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MemorySourcesTest,
    ::testing::Values(
        Case{"nothing readable", {}, kNone},
        Case{"the machine's available memory", {kMeminfo}, kAvailable},
        Case{"no MemAvailable line", {{"proc/meminfo", "MemTotal:       24682116 kB\n"}}, kNone},
        Case{"v2 parent's limit less its usage plus its inactive file pages",
             {kMeminfo,
              file("proc/cgroup", "0::/user.slice/job.scope\n"),
              file("v2/user.slice/job.scope/memory.max", "max\n"),
              file("v2/user.slice/job.scope/memory.current", "100\n"),
              file("v2/user.slice/memory.max", std::to_string(2048 * kMiB) + "\n"),
              file("v2/user.slice/memory.current", std::to_string(1536 * kMiB) + "\n"),
              file("v2/user.slice/memory.stat", "anon 5\nfile 9\nactive_file 7\ninactive_file " +
                                                    std::to_string(100 * kMiB) + "\nslab 3\n")},
             612 * kMiB},
        Case{"v2 child tighter than its parent",
             {kMeminfo,
              file("proc/cgroup", "0::/a/b\n"),
              file("v2/a/memory.max", std::to_string(2048 * kMiB)),
              file("v2/a/memory.current", std::to_string(512 * kMiB)),
              file("v2/a/b/memory.max", std::to_string(512 * kMiB)),
              file("v2/a/b/memory.current", std::to_string(500 * kMiB)),
              file("v2/a/b/memory.stat", "inactive_file 0\n")},
             12 * kMiB},
        Case{"v2 group under a namespace root",
             {kMeminfo, file("proc/cgroup", "0::/docker/abc\n"), file("v2/memory.max", "1073741824\n"),
              file("v2/memory.current", "73741824\n")},
             1000000000},
        Case{"v2 without a limit",
             {kMeminfo, file("proc/cgroup", "0::/\n"), file("v2/memory.max", "max\n"),
              file("v2/memory.current", "5\n")},
             kAvailable},
        Case{"v2 limit without a usage to read",
             {kMeminfo, file("proc/cgroup", "0::/g\n"), file("v2/g/memory.max", "1000\n")},
             kAvailable},
        Case{"v2 without memory.stat",
             {kMeminfo, file("proc/cgroup", "0::/g\n"), file("v2/g/memory.max", "5000\n"),
              file("v2/g/memory.current", "1000\n")},
             4000},
        Case{"v2 usage past the limit and its file pages",
             {kMeminfo, file("proc/cgroup", "0::/g\n"), file("v2/g/memory.max", "5000\n"),
              file("v2/g/memory.current", "7000\n"), file("v2/g/memory.stat", "inactive_file 1000\n")},
             0},
        Case{"v1 memory among other controllers, the hierarchy's inactive file pages",
             {kMeminfo,
              file("proc/cgroup", "5:devices:/a\n4:cpuacct,memory:/a/b\n0::/\n"),
              file("v1/a/b/memory.limit_in_bytes", "9223372036854771712\n"),
              file("v1/a/b/memory.usage_in_bytes", std::to_string(300 * kMiB) + "\n"),
              file("v1/a/memory.limit_in_bytes", std::to_string(512 * kMiB) + "\n"),
              file("v1/a/memory.usage_in_bytes", std::to_string(400 * kMiB) + "\n"),
              file("v1/a/memory.stat", v1Stat(1 * kMiB, 20 * kMiB)),
              file("v1/memory.limit_in_bytes", "9223372036854771712\n"),
              file("v1/memory.usage_in_bytes", std::to_string(9000 * kMiB) + "\n")},
             132 * kMiB},
        Case{"hybrid: the smaller of both",
             {kMeminfo,
              file("proc/cgroup", "4:memory:/s\n0::/s\n"),
              file("v1/s/memory.limit_in_bytes", "900000000\n"),
              file("v1/s/memory.usage_in_bytes", "100000000\n"),
              file("hybrid/s/memory.max", "800000000\n"),
              file("hybrid/s/memory.current", "50000000\n")},
             750000000},
        Case{"a group's room above the machine's",
             {kMeminfo, file("proc/cgroup", "0::/big\n"), file("v2/big/memory.max", "99999999999999\n"),
              file("v2/big/memory.current", "1\n")},
             kAvailable}),
    caseName);

// The machine's room for a step: MemAvailable less the larger of 256 MiB and
// 3 % of MemTotal; control groups and address-space limits play no part.
class MachineRoomTest : public ::testing::TestWithParam<Case> {};

TEST_P(MachineRoomTest, AvailableLessWhatOthersMayTake) {
  zent::test::TempDir dir;
  EXPECT_EQ(machineRoomFrom(writeSources(dir, GetParam())), GetParam().room);
}

std::pair<std::string, std::string> meminfo(const std::string& total, const std::string& available) {
  std::string text = "MemTotal:       " + total + " kB\nMemFree:          100 kB\n";
  if (!available.empty()) text += "MemAvailable:   " + available + " kB\n";
  return {"proc/meminfo", text};
}

// Worked by hand: 24682116 kB is 25274486784 bytes, 3 % of it 758234603.52.
INSTANTIATE_TEST_SUITE_P(
    Meminfo, MachineRoomTest,
    ::testing::Values(
        Case{"24 GB: 3 % of the total", {meminfo("24682116", "21000000")}, 21504000000 - 758234603},
        Case{"4 GB: 256 MiB, above 3 %", {meminfo("4000000", "3000000")}, 3072000000 - 268435456},
        Case{"less available than the margin", {meminfo("4000000", "200000")}, 0},
        Case{"no MemAvailable line", {meminfo("4000000", "")}, kNone},
        Case{"no MemTotal line: 256 MiB", {{"proc/meminfo", "MemAvailable:    1000000 kB\n"}}, 1024000000 - 268435456},
        Case{"a tight group does not enter",
             {meminfo("24682116", "21000000"), file("proc/cgroup", "0::/g\n"), file("v2/g/memory.max", "5000\n"),
              file("v2/g/memory.current", "1000\n")},
             21504000000 - 758234603}),
    caseName);

struct NeedCase {
  double need;
  uint64_t room;
  const char* sentence;  // nullptr: it fits
};

TEST(WholeNeed, TheSentenceNamesTheSumAndTheRoom) {
  const NeedCase cases[] = {
      // 100,000 one-second stereo sources at 48 kHz held as floats.
      {100000.0 * 48000 * 2 * 4, 21000000000, "the graph's sources need 38400 MB held whole; there are 21000 MB"},
      {1000000000, 1000000000, nullptr},
      // The need rounds up, the room down.
      {100000001, 100000000, "the graph's sources need 101 MB held whole; there are 100 MB"},
      {1500001, 999999, "the graph's sources need 2 MB held whole; there are 0 MB"},
      {0, 0, nullptr},
  };
  for (const NeedCase& c : cases) {
    SCOPED_TRACE(c.need);
    std::string error = "untouched";
    EXPECT_EQ(wholeNeedFits(c.need, c.room, "the graph's sources", error), c.sentence == nullptr);
    EXPECT_EQ(error, c.sentence ? c.sentence : "untouched");
  }
}

TEST(MachineRoom, TheOverrideReplacesTheMachinesFigure) {
  setMachineRoomOverride(12345);
  EXPECT_EQ(machineRoom(), 12345u);
  setMachineRoomOverride(0);
  EXPECT_NE(machineRoom(), 12345u);
}

uint64_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// In a child: the limit leaves room for what the process already maps
// (AddressSanitizer maps terabytes of shadow) and a little more. The room is
// the limit less the VmSize the status file gives (the limit when it gives
// none), and on the system's own sources at most what is left.
[[noreturn]] void limitAndRead() {
  const uint64_t limit = addressSpaceInUse() + 512 * kMiB;
  const rlimit set{limit, limit};
  if (::setrlimit(RLIMIT_AS, &set) != 0) ::_exit(2);
  zent::test::TempDir dir;
  std::ofstream(dir.path("status")) << "Name:\tzent\nVmPeak:\t  999 kB\nVmSize:\t  300000 kB\nVmRSS:\t 5 kB\n";
  MemorySources sources;
  sources.meminfo = "/nonexistent/meminfo";
  sources.cgroups = "/nonexistent/cgroup";
  sources.status = dir.path("status");
  const bool faked = memoryRoomFrom(sources) == limit - uint64_t{300000} * 1024;
  sources.status = "/nonexistent/status";
  const bool unmapped = memoryRoomFrom(sources) == limit;
  const bool own = memoryRoom() <= 512 * kMiB;
  ::_exit(faked && unmapped && own ? 0 : 1);
}

TEST(MemoryRoom, AnAddressSpaceLimitSetInAChild) {
  EXPECT_EXIT(limitAndRead(), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryRoom, TheMachineBoundsTheRoomAndTheOverrideReplacesIt) {
  uint64_t available = kNone;
  {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string name; meminfo >> name;) {
      uint64_t kib = 0;
      if (name == "MemAvailable:" && meminfo >> kib) available = kib * 1024;
    }
  }
  const uint64_t room = memoryRoom();
  EXPECT_GT(room, 64 * kMiB);
  // The machine's figure moves between two reads; allow for that.
  EXPECT_LE(room, available + 256 * kMiB);
  setMemoryRoomOverride(1000);
  EXPECT_EQ(memoryRoom(), 1000u);
  EXPECT_TRUE(fitsInMemory(1000));
  EXPECT_FALSE(fitsInMemory(1001));
  EXPECT_FALSE(fitsInMemory(NAN));
  EXPECT_FALSE(fitsInMemory(INFINITY));
  setMemoryRoomOverride(0);
  EXPECT_GT(memoryRoom(), 64 * kMiB);
}

}  // namespace
}  // namespace zent::engine
