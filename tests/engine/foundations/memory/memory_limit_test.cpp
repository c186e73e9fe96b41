// The memory a process may hold: the machine's memory, the control group's
// limits along its path (v2 and v1 layouts as the kernel lays them out), and
// the address-space limit set in a child.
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

// Files of a case, path relative to the case's folder, and their text.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  uint64_t limit;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MemorySourcesTest : public ::testing::TestWithParam<Case> {};

TEST_P(MemorySourcesTest, TheSmallestLimitSet) {
  zent::test::TempDir dir;
  for (const auto& [path, text] : GetParam().files) {
    std::filesystem::create_directories(std::filesystem::path(dir.path(path)).parent_path());
    std::ofstream(dir.path(path)) << text;
  }
  MemorySources sources;
  sources.meminfo = dir.path("proc/meminfo");
  sources.cgroups = dir.path("proc/cgroup");
  sources.unifiedRoots = {dir.path("v2"), dir.path("hybrid")};
  sources.memoryRoot = dir.path("v1");
  sources.addressSpace = false;
  EXPECT_EQ(memoryLimitFrom(sources), GetParam().limit);
}

const std::pair<std::string, std::string> kMeminfo{"proc/meminfo",
                                                   "MemFree:          100 kB\nMemTotal:       24682116 kB\n"};
constexpr uint64_t kMemTotal = uint64_t{24682116} * 1024;

INSTANTIATE_TEST_SUITE_P(
    Layouts, MemorySourcesTest,
    ::testing::Values(
        Case{"nothing readable", {}, kNone},
        Case{"the machine's memory", {kMeminfo}, kMemTotal},
        Case{"v2 limit of a parent group",
             {kMeminfo,
              {"proc/cgroup", "0::/user.slice/job.scope\n"},
              {"v2/user.slice/job.scope/memory.max", "max\n"},
              {"v2/user.slice/memory.max", "2147483648\n"}},
             2147483648},
        Case{"v2 group under a namespace root",
             {kMeminfo, {"proc/cgroup", "0::/docker/abc\n"}, {"v2/memory.max", "1073741824\n"}},
             1073741824},
        Case{"v2 without a limit", {kMeminfo, {"proc/cgroup", "0::/\n"}, {"v2/memory.max", "max\n"}}, kMemTotal},
        Case{"v1 memory among other controllers",
             {kMeminfo,
              {"proc/cgroup", "5:devices:/a\n4:cpuacct,memory:/a/b\n0::/\n"},
              {"v1/a/b/memory.limit_in_bytes", "9223372036854771712\n"},
              {"v1/a/memory.limit_in_bytes", "536870912\n"}},
             536870912},
        Case{"hybrid: the smaller of both",
             {kMeminfo,
              {"proc/cgroup", "4:memory:/s\n0::/s\n"},
              {"v1/s/memory.limit_in_bytes", "900000000\n"},
              {"hybrid/s/memory.max", "800000000\n"}},
             800000000},
        Case{"a group limit above the machine's memory",
             {kMeminfo, {"proc/cgroup", "0::/big\n"}, {"v2/big/memory.max", "99999999999999\n"}},
             kMemTotal}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

uint64_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// In a child: the limit leaves room for what the process already maps
// (AddressSanitizer maps terabytes of shadow) and little more.
[[noreturn]] void limitAndRead() {
  const uint64_t limit = addressSpaceInUse() + (uint64_t{512} << 20);
  const rlimit set{limit, limit};
  if (::setrlimit(RLIMIT_AS, &set) != 0) ::_exit(2);
  MemorySources sources;
  sources.meminfo = "/nonexistent/meminfo";
  sources.cgroups = "/nonexistent/cgroup";
  ::_exit(memoryLimitFrom(sources) == limit && memoryLimit() <= limit ? 0 : 1);
}

TEST(MemoryLimit, AnAddressSpaceLimitSetInAChild) {
  EXPECT_EXIT(limitAndRead(), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryLimit, TheMachineBoundsTheLimitAndTheOverrideReplacesIt) {
  const uint64_t limit = memoryLimit();
  EXPECT_GT(limit, uint64_t{64} << 20);
  EXPECT_TRUE(fitsInMemory(static_cast<double>(limit)));
  EXPECT_FALSE(fitsInMemory(std::nextafter(static_cast<double>(limit), INFINITY)));
  setMemoryLimitOverride(1000);
  EXPECT_EQ(memoryLimit(), 1000u);
  EXPECT_TRUE(fitsInMemory(1000));
  EXPECT_FALSE(fitsInMemory(1001));
  EXPECT_FALSE(fitsInMemory(NAN));
  setMemoryLimitOverride(0);
  EXPECT_EQ(memoryLimit(), limit);
}

}  // namespace
}  // namespace zent::engine
