// Graphs of heavy inserts in a memory control group of 256 MiB: linear-phase
// equalisers (5 MB each prepared) and long reverbs (3 MB each). A graph
// whose inserts need 1.5 or 3 times the group is refused with the count's
// sentence by `render` and by `live` before "started", and a live `graph`
// swap to one answers "ok":false while the old graph plays on to "stopped";
// a mix of eight tracks that fits renders and plays. Counting each
// processor as a small fixed allowance let such graphs through to be
// killed by the kernel with no line.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/memory_group.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

constexpr uint64_t kGroup = uint64_t{256} << 20;

// A linear-phase equaliser at its finest resolution with eight bands on.
std::string eqLinear() {
  std::string params = R"("lres":2)";
  for (int i = 0; i < 8; ++i) {
    const std::string b = "\"b" + std::to_string(i);
    params += "," + b + "on\":1," + b + "f\":" + std::to_string(60 << i) + "," + b + "g\":" + (i % 2 ? "-6" : "6");
  }
  return R"({"processor":"zent-eq-lin","params":{)" + params + "}}";
}

const std::string kVerb = R"({"processor":"zent-verb","params":{"engine":5,"size":2.5,"decay":30}})";

std::string writeGraph(const test::TempDir& dir, const std::string& name, int tracks, const std::string& inserts) {
  std::string list;
  for (int i = 0; i < tracks; ++i) list += std::string(i ? "," : "") + R"({"inserts":[)" + inserts + "]}";
  const std::string path = dir.path(name);
  std::ofstream(path) << R"({"version":5,"rate":48000,"frames":48000,"sources":[],"tracks":[)" << list << "]}";
  return path;
}

struct HeavyGraph {
  const char* name;
  int tracks;
  bool mix;  // an equaliser and a reverb on each track, else an equaliser
  bool fits;
};

// 78 and 155 equalisers need about 1.5 and 3 times the group.
const HeavyGraph kHeavyGraphs[] = {
    {"1.5 times the group", 78, false, false},
    {"3 times the group", 155, false, false},
    {"eight tracks of an equaliser and a reverb", 8, true, true},
};

test::ProgramResult inGroup(const std::vector<std::string>& args, const std::string& input = "") {
  test::MemoryGroup group(kGroup);
  if (!group.made()) return {};
  const char* procs = group.procs().c_str();
  return test::runProgramPrepared(
      test::programPath("zent-engine"), args, [procs] { return test::joinGroup(procs); }, {}, input,
      input.empty() ? 0 : 1500);
}

const std::regex kRefusal(R"(.*"ok":false.*"error":"the graph's (\d+) tracks need (\d+) MB; there are (\d+) MB".*)");

TEST(InsertsMemory, AGraphThatDoesNotFitIsRefusedWithTheSentence) {
  if (!test::MemoryGroup(kGroup).made()) GTEST_SKIP() << test::MemoryGroup(kGroup).why();
  test::TempDir dir;
  for (const HeavyGraph& run : kHeavyGraphs) {
    SCOPED_TRACE(run.name);
    const std::string graph = writeGraph(dir, "g.json", run.tracks, run.mix ? eqLinear() + "," + kVerb : eqLinear());
    const test::ProgramResult render = inGroup({"render", graph, dir.path("out.wav")});
    const test::ProgramResult live =
        inGroup({"live", "--graph", graph, "--no-realtime", "--midi-out", "none", "--play", "--seconds", "0.3"});
    ASSERT_FALSE(render.lines.empty()) << "render: no line; exit status " << render.exitStatus;
    ASSERT_FALSE(live.lines.empty()) << "live: no line; exit status " << live.exitStatus;
    std::smatch said;
    if (run.fits) {
      EXPECT_EQ(render.exitStatus, 0) << render.output;
      EXPECT_EQ(live.exitStatus, 0) << live.output;
      EXPECT_EQ(live.lines.back().rfind(R"({"ok":true,"event":"stopped")", 0), 0u) << live.lines.back();
      continue;
    }
    EXPECT_EQ(render.exitStatus, 1);
    EXPECT_TRUE(std::regex_match(render.lines.back(), said, kRefusal)) << render.lines.back();
    EXPECT_EQ(said[1], std::to_string(run.tracks));
    EXPECT_EQ(live.exitStatus, 1);
    ASSERT_EQ(live.lines.size(), 1u) << live.output;  // never "started"
    EXPECT_TRUE(std::regex_match(live.lines[0], said, kRefusal)) << live.lines[0];
    EXPECT_NE(live.lines[0].find(R"("code":"session")"), std::string::npos) << live.lines[0];
  }
}

TEST(InsertsMemory, ASwapThatDoesNotFitIsRefusedAndTheOldGraphPlaysOn) {
  if (!test::MemoryGroup(kGroup).made()) GTEST_SKIP() << test::MemoryGroup(kGroup).why();
  test::TempDir dir;
  const std::string small = writeGraph(dir, "small.json", 1, eqLinear());
  // 130 reverbs need about 1.5 times the group.
  const std::string big = writeGraph(dir, "big.json", 130, kVerb);
  const test::ProgramResult r =
      inGroup({"live", "--graph", small, "--no-realtime", "--midi-out", "none", "--play", "--seconds", "1"},
              R"({"cmd":"graph","id":7,"file":")" + big + "\"}\n");
  ASSERT_FALSE(r.lines.empty()) << "no line; exit status " << r.exitStatus;
  EXPECT_EQ(r.exitStatus, 0) << r.output << r.errors;
  EXPECT_EQ(r.lines.front().rfind(R"({"ok":true,"event":"started")", 0), 0u) << r.lines.front();
  EXPECT_EQ(r.lines.back().rfind(R"({"ok":true,"event":"stopped")", 0), 0u) << r.lines.back();
  bool refused = false;
  for (const std::string& line : r.lines) {
    std::smatch said;
    refused = refused || (line.rfind(R"({"ok":false,"event":"graph","id":7,)", 0) == 0 &&
                          std::regex_match(line, said, kRefusal) && said[1] == "130");
  }
  EXPECT_TRUE(refused) << r.output;
}

}  // namespace
}  // namespace zent::engine
