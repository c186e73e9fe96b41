// Graphs of many one-clip tracks, each run in a child in a memory control
// group of its own (v1 or v2): a render or a live session whose tracks the
// engine cannot hold ends with the sentence that names what they need and
// the room, and exit status 1, never a kill (status -1 here, 137 in a shell,
// with no line); one that fits renders or starts. And preparing a live
// graph of 10,000 tracks takes at most 12 times as long as one of 1,000:
// each starts three times, in turn, and the medians of the times to their
// "started" lines are compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/memory_group.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

class GraphTracks : public ::testing::Test {
 protected:
  // One source, and graphs of 1,000, 10,000 and 100,000 tracks of one
  // 4,800-frame clip each, 9,600 frames long.
  static void SetUpTestSuite() {
    dir_ = new zent::test::TempDir;
    zent::test::writeFile(dir_->path("one.wav"), zent::test::cutShortFile(false, 2, 4800, 4800));
    for (int tracks : {1000, 10000, 100000}) {
      std::ofstream out(graphPath(tracks));
      out << R"({"version":5,"rate":48000,"frames":9600,"sources":["one.wav"],"tracks":[)";
      for (int i = 0; i < tracks; ++i) out << (i > 0 ? "," : "") << R"({"clips":[{"source":0,"at":0,"length":4800}]})";
      out << "]}";
    }
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string graphPath(int tracks) { return dir_->path("tracks-" + std::to_string(tracks) + ".json"); }

  // The command with its graph; a live session is told to quit once it has
  // started, and `started` (when given) gets the milliseconds from the
  // call to its "started" line.
  static zent::test::ProgramResult run(const std::string& command, int tracks, const zent::test::MemoryGroup& group,
                                       double* started = nullptr) {
    const char* procs = group.procs().c_str();
    auto join = [procs] { return zent::test::joinGroup(procs); };
    const std::string engine = zent::test::programPath("zent-engine");
    if (command == "render")
      return zent::test::runProgramPrepared(engine, {"render", graphPath(tracks), dir_->path("out.wav")}, join);
    const auto began = std::chrono::steady_clock::now();
    zent::test::InputPiece quit{
        0, "{\"cmd\":\"quit\"}\n", "\"event\":\"started\"", [&](int) {
          if (started) {
            *started = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
          }
        }};
    // Normal threads: real-time workers that spin on a machine of two cores
    // can hold the main thread off for a second, whatever the graph.
    return zent::test::runProgramPreparedInPieces(engine, {"live", "--graph", graphPath(tracks), "--no-realtime"},
                                                  {quit}, join);
  }

  static zent::test::TempDir* dir_;
};

zent::test::TempDir* GraphTracks::dir_ = nullptr;

TEST_F(GraphTracks, TracksThatCannotBeHeldAreRefusedWithTheirNeed) {
  struct Case {
    const char* name;
    const char* command;
    int tracks;
    uint64_t limit;
    bool fits;
  };
  // A live track takes about 130 kB, a rendered one about 15 kB.
  const Case cases[] = {
      {"a live session of 100,000 tracks in 1 GiB", "live", 100000, 1024 * kMiB, false},
      {"a live session of 10,000 tracks in 1 GiB", "live", 10000, 1024 * kMiB, false},
      {"a live session of 1,000 tracks in 1 GiB", "live", 1000, 1024 * kMiB, true},
      {"a render of 100,000 tracks in 1 GiB", "render", 100000, 1024 * kMiB, false},
      {"a render of 1,000 tracks in 1 GiB", "render", 1000, 1024 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zent::test::MemoryGroup group(c.limit);
    if (!group.made()) GTEST_SKIP() << group.why();
    const zent::test::ProgramResult r = run(c.command, c.tracks, group);
    if (r.lines.empty()) {
      ADD_FAILURE() << "no line; exit status " << r.exitStatus << ", signal " << r.signal << "; " << r.errors;
      continue;
    }
    JsonValue first;
    std::string error;
    ASSERT_TRUE(parseJson(r.lines.front().data(), r.lines.front().size(), first, error)) << r.lines.front();
    const JsonValue* ok = jsonMember(first, "ok");
    ASSERT_TRUE(ok != nullptr && ok->kind == JsonValue::Bool) << r.lines.front();
    EXPECT_EQ(ok->boolean, c.fits) << r.lines.front();
    if (c.fits) {
      EXPECT_EQ(r.exitStatus, 0);
      if (std::string(c.command) == "live") {
        EXPECT_NE(r.lines.front().find("\"event\":\"started\""), std::string::npos);
      }
      continue;
    }
    EXPECT_EQ(r.exitStatus, 1);
    const JsonValue* sentence = jsonMember(first, "error");
    ASSERT_TRUE(sentence != nullptr && sentence->kind == JsonValue::String) << r.lines.front();
    std::smatch m;
    const std::regex form("the graph's " + std::to_string(c.tracks) +
                          " tracks need ([0-9]+) MB; there are ([0-9]+) MB");
    ASSERT_TRUE(std::regex_match(sentence->text, m, form)) << sentence->text;
    EXPECT_GT(std::stoll(m[1]), std::stoll(m[2])) << sentence->text;
    EXPECT_LE(std::stoull(m[2]) * 1000000, c.limit) << sentence->text;
    if (std::string(c.command) == "live") {
      EXPECT_NE(r.lines.front().find("\"code\":\"session\""), std::string::npos);
    }
  }
}

TEST_F(GraphTracks, TenTimesTheTracksStartInAtMostTwelveTimesTheTime) {
  zent::test::MemoryGroup group(3072 * kMiB);
  if (!group.made()) GTEST_SKIP() << group.why();
  std::vector<double> small, large;
  for (int round = 0; round < 3; ++round) {
    for (int tracks : {1000, 10000}) {
      double started = -1.0;
      const zent::test::ProgramResult r = run("live", tracks, group, &started);
      ASSERT_GE(started, 0.0) << tracks << " tracks did not start; exit status " << r.exitStatus << ", signal "
                              << r.signal << "; " << (r.lines.empty() ? r.errors : r.lines.front());
      (tracks == 1000 ? small : large).push_back(started);
    }
  }
  std::sort(small.begin(), small.end());
  std::sort(large.begin(), large.end());
  std::printf("started after %.0f ms (1,000 tracks) and %.0f ms (10,000 tracks), medians of three: %.2f times\n",
              small[1], large[1], large[1] / small[1]);
  EXPECT_LE(large[1], 12.0 * small[1]);
}

}  // namespace
}  // namespace zent::engine
