// CPU lists, performance cores from fake sysfs trees, Windows CPU-set
// records and the real-time request rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shared/realtime/cpu_topology.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::live {
namespace {

// One bad item empties the whole result rather than ending it early: "0,,1" gives nothing although
// 0 is valid. Order and duplicates stay as written, and white space may follow the list but not
// precede it or stand between items.
TEST(CpuList, Parsing) {
  struct Case {
    const char* text;
    std::vector<int> cpus;
  };
  const Case cases[] = {
      {"0-3,8\n", {0, 1, 2, 3, 8}},
      {"0-3,", {0, 1, 2, 3}},  // one empty item after the last comma is ignored
      {"5,2,2\r\n ", {5, 2, 2}},
      {"", {}},
      {"\n", {}},
      {" 0-3", {}},
      {"3-1", {}},
      {"0-70000", {}},
      {"0-65535", {}},  // checked below by size
      {"a", {}},
      {"0,,1", {}},
      {",", {}},
      {"0-3,,", {}},
      {"-1", {}},
      {"+1", {}},
      {"1234567890", {}},
      {"0 ,1", {}},
  };
  for (const Case& c : cases) {
    // This row's empty list is only a placeholder; the size check after the loop covers it.
    if (std::string(c.text) == "0-65535") continue;
    EXPECT_EQ(parseCpuList(c.text), c.cpus) << '"' << c.text << '"';
  }
  EXPECT_EQ(parseCpuList("0-65535").size(), 65536u);
  EXPECT_EQ(parseCpuList("123456789").size(), 1u);
}

// A sysfs devices folder made of the files a case names.
class FakeSysfs {
 public:
  // Replaces a file that already exists, which lets a case change one value between two counts.
  void file(const std::string& path, const std::string& text) {
    const std::filesystem::path full = dir.path(path);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
  void cpu(int n, const std::string& name, const std::string& text) {
    file("system/cpu/cpu" + std::to_string(n) + "/" + name, text);
  }
  std::string root() const { return dir.path("."); }

 private:
  test::TempDir dir;
};

std::vector<int> range(int first, int last) {
  std::vector<int> cpus;
  for (int n = first; n <= last; ++n) cpus.push_back(n);
  return cpus;
}

// The cpu_core list names performance CPUs, but the result counts cores: CPUs 0-7 share four
// sibling lists and give 4. With only 8-15 allowed, none of the listed CPUs is left, and the eight
// single-thread cores count instead.
TEST(PerformanceCores, HybridListWithHyperThreads) {
  FakeSysfs sys;
  sys.file("cpu_core/cpus", "0-7\n");
  for (int n = 0; n < 16; ++n) {
    // Both threads of a pair get the same text: for n = 5, core is 5 / 2 * 2 = 4 and the file
    // reads 4-5.
    const int core = n < 8 ? n / 2 * 2 : n;  // P-cores 0-7 as four pairs; E-cores 8-15 alone
    sys.cpu(n, "topology/core_cpus_list", n < 8 ? std::to_string(core) + "-" + std::to_string(core + 1) + "\n"
                                                 : std::to_string(n) + "\n");
  }
  EXPECT_EQ(linuxPerformanceCoreCount(sys.root(), range(0, 15)), 4);
  EXPECT_EQ(linuxPerformanceCoreCount(sys.root(), range(8, 15)), 8) << "no performance CPU allowed: all count";
  EXPECT_EQ(linuxPerformanceCoreCount(sys.root(), {}), 0);
}

// Without a cpu_core list the capacities decide, measured against the largest: 446 is under three
// quarters of 1024, so two CPUs count. The tree has no topology files, so each CPU stands as its
// own core.
TEST(PerformanceCores, Capacities) {
  FakeSysfs sys;
  const char* capacities[] = {"1024\n", "1024\n", "446\n", "446\n"};
  for (int n = 0; n < 4; ++n) sys.cpu(n, "cpu_capacity", capacities[n]);
  EXPECT_EQ(linuxPerformanceCoreCount(sys.root(), range(0, 3)), 2);
  sys.cpu(2, "cpu_capacity", "768");  // three quarters of 1024 counts
  EXPECT_EQ(linuxPerformanceCoreCount(sys.root(), range(0, 3)), 3);
  sys.cpu(3, "cpu_capacity", "fast");  // a capacity that does not parse: every CPU counts
  EXPECT_EQ(linuxPerformanceCoreCount(sys.root(), range(0, 3)), 4);
}

// CPU 3 has no capacity file, and that one gap drops the comparison; by the other three files
// alone, only CPU 0 would count.
TEST(PerformanceCores, MissingCapacityCountsEveryCpu) {
  FakeSysfs sys;
  sys.cpu(0, "cpu_capacity", "1024");
  sys.cpu(1, "cpu_capacity", "512");
  sys.cpu(2, "cpu_capacity", "512");
  EXPECT_EQ(linuxPerformanceCoreCount(sys.root(), range(0, 3)), 4);
}

TEST(PerformanceCores, TopologyKeys) {
  FakeSysfs sys;
  // CPUs 0 and 1: siblings through the older file name.
  sys.cpu(0, "topology/thread_siblings_list", "0-1");
  sys.cpu(1, "topology/thread_siblings_list", "0-1");
  // CPUs 2 and 3: the same package and core.
  for (int n : {2, 3}) {
    sys.cpu(n, "topology/physical_package_id", "0\n");
    // The count of 4 below needs this text read as an id despite the space and plus sign, which
    // parseCpuList refuses; otherwise CPUs 2 and 3 would be two cores.
    sys.cpu(n, "topology/core_id", " +7\n");
  }
  // CPU 4: a sibling list that does not parse and no ids; CPU 5: nothing.
  sys.cpu(4, "topology/core_cpus_list", "x");
  EXPECT_EQ(linuxPerformanceCoreCount(sys.root(), range(0, 5)), 4);
  // The same core number in another package is another core.
  sys.cpu(6, "topology/physical_package_id", "1");
  sys.cpu(6, "topology/core_id", "7");
  // With the package left out of the key, CPU 6 would merge with CPUs 2 and 3 and the count would
  // stay 4.
  EXPECT_EQ(linuxPerformanceCoreCount(sys.root(), range(0, 6)), 5);
}

TEST(PerformanceCores, ThisMachinesFirstCpuIsOneCore) {
  EXPECT_EQ(linuxPerformanceCoreCount("/sys/devices", {0}), 1);
}

// Builds one record in the layout of Windows' SYSTEM_CPU_SET_INFORMATION. The logical index is the
// low byte of the id, so id 257 gets index 1.
std::vector<uint8_t> record(uint32_t size, uint32_t type, uint32_t id, uint16_t group, uint8_t core, uint8_t cls) {
  std::vector<uint8_t> r(size < 8 ? 8 : size, 0);
  auto put = [&](size_t at, uint64_t v, int bytes) {
    // Low byte first; bytes past the end are dropped, so an 18-byte record has no efficiency
    // class, which belongs at offset 18.
    for (int i = 0; i < bytes && at + i < r.size(); ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, size, 4);
  put(4, type, 4);
  put(8, id, 4);
  put(12, group, 2);
  put(14, id & 0xFF, 1);
  put(15, core, 1);
  put(18, cls, 1);
  return r;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> all;
  for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

TEST(CpuSets, Records) {
  // Ids 256 and 257 have the higher efficiency class and share core 0: two performance ids, one
  // performance core.
  const std::vector<uint8_t> hybrid = joined({record(32, 0, 256, 0, 0, 1), record(32, 0, 257, 0, 0, 1),
                                              record(32, 0, 258, 0, 1, 0), record(32, 0, 259, 0, 2, 0)});
  const std::vector<CpuSetRecord> records = parseCpuSetRecords(hybrid.data(), hybrid.size());
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].id, 257u);
  EXPECT_EQ(records[1].logicalIndex, 1);
  EXPECT_EQ(performanceCpuSetIds(records), (std::vector<uint32_t>{256, 257}));
  EXPECT_EQ(cpuSetPerformanceCoreCount(records), 1);

  // A single class leaves no performance subset, so the id list is empty while every core counts.
  // Core 1 of group 0 and core 1 of group 1 are different cores, hence 3.
  const std::vector<uint8_t> flat = joined({record(24, 0, 1, 0, 0, 0), record(24, 0, 2, 0, 1, 0),
                                            record(24, 0, 3, 1, 1, 0)});
  const std::vector<CpuSetRecord> same = parseCpuSetRecords(flat.data(), flat.size());
  EXPECT_TRUE(performanceCpuSetIds(same).empty());
  EXPECT_EQ(cpuSetPerformanceCoreCount(same), 3);

  // The first record ends before its class byte and the second has another type; both are stepped
  // over by their size, so the walk still reaches id 3.
  const std::vector<uint8_t> skipped = joined({record(18, 0, 1, 0, 0, 0), record(24, 1, 2, 0, 0, 0),
                                               record(24, 0, 3, 0, 0, 0)});
  const std::vector<CpuSetRecord> kept = parseCpuSetRecords(skipped.data(), skipped.size());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, 3u);

  std::vector<uint8_t> stops = joined({record(24, 0, 1, 0, 0, 0), record(24, 0, 2, 0, 0, 0)});
  stops[24] = 4;  // the second record claims 4 bytes: the walk stops
  EXPECT_EQ(parseCpuSetRecords(stops.data(), stops.size()).size(), 1u);
  EXPECT_EQ(parseCpuSetRecords(stops.data(), 30).size(), 1u) << "a record past the end stops the walk";
  EXPECT_TRUE(parseCpuSetRecords(nullptr, 100).empty());
  EXPECT_TRUE(parseCpuSetRecords(stops.data(), 7).empty());
  EXPECT_EQ(cpuSetPerformanceCoreCount({}), 0);
}

TEST(RealtimeRequests, ServicesAndPriority) {
  const RealtimeServiceTarget kit = realtimeServiceTarget(false);
  EXPECT_FALSE(kit.portal);
  EXPECT_STREQ(kit.service, "org.freedesktop.RealtimeKit1");
  EXPECT_STREQ(kit.method, "MakeThreadRealtime");
  const RealtimeServiceTarget portal = realtimeServiceTarget(true);
  EXPECT_STREQ(portal.objectPath, "/org/freedesktop/portal/desktop");
  EXPECT_STREQ(portal.interface, "org.freedesktop.portal.Realtime");
  EXPECT_STREQ(portal.method, "MakeThreadRealtimeWithPID");

  // The error name is found inside longer text. A missing service allows the other one while the
  // second argument is 0, but not at 2; a denial does not allow it even at 0.
  const std::string unknown = "error: org.freedesktop.DBus.Error.ServiceUnknown: nobody";
  EXPECT_TRUE(shouldTryOtherRealtimeService(unknown, 0));
  EXPECT_TRUE(shouldTryOtherRealtimeService("org.freedesktop.DBus.Error.NoReply", 1));
  EXPECT_FALSE(shouldTryOtherRealtimeService(unknown, 2));
  EXPECT_FALSE(shouldTryOtherRealtimeService("org.freedesktop.DBus.Error.AccessDenied", 0));

  struct Case {
    int ceiling, level, want;
  };
  // The results fit ceiling - (70 - level), held between 1 and ceiling: 20 and 60 give 10, 20 and
  // 0 reach -50 and become 1, 20 and 90 reach 40 and become 20.
  for (const Case& c : {Case{20, 70, 20}, Case{20, 60, 10}, Case{20, 0, 1}, Case{20, 90, 20}, Case{80, 70, 80},
                        Case{3, 69, 2}, Case{2, 69, 1}}) {
    EXPECT_EQ(realtimePriority(c.ceiling, c.level), c.want) << c.ceiling << " " << c.level;
  }
  int detail = 0;
  EXPECT_STREQ(threadClassText("normal", &detail), "normal");
  EXPECT_EQ(realtimeKitElsewhereText(), "RealtimeKit is Linux's");
}

}  // namespace
}  // namespace zent::engine::live
