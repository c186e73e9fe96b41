// Live sessions in a memory control group of 128 or 512 MiB, over one source
// as large as a share of the group (held as 4-byte floats): a source plays
// held whole only when it fits in the room the process has left, and streams
// otherwise whatever the budget says, so every clip case plays to its end;
// an instrument sample, which must be held whole, that does not fit refuses
// the start or the swap with a line. A source held whole past the group's
// limit gets the session killed by the kernel (status -1 here, 137 in a
// shell) with no line. The telemetry file tells what was held whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>

#include "shared/json/json.h"
#include "tests/engine/live/engine/telemetry_reader.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/memory_group.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

enum class SourceUse {
  clip,        // a clip plays the source
  sample,      // an instrument sample of the first graph
  swapSample,  // an instrument sample of a graph swapped in
};

struct MemoryCase {
  const char* name;
  uint64_t limit;
  double share;        // the source held as floats, as a share of the limit
  const char* budget;  // ZENT_ENGINE_SOURCE_MEMORY, or none
  SourceUse use;
  bool whole;  // plays held whole (clip cases)
};

const MemoryCase kMemoryCases[] = {
    // 21,810,380 frames: an 87 MB 16-bit file, 174 MB as floats.
    {"128 MiB, 1.3 times the group, the default budget", 128 * kMiB, 1.3, nullptr, SourceUse::clip, false},
    {"128 MiB, 1.3 times the group, a budget of 256 MiB", 128 * kMiB, 1.3, "268435456", SourceUse::clip, false},
    {"128 MiB, half the group", 128 * kMiB, 0.5, nullptr, SourceUse::clip, true},
    {"512 MiB, 1.05 times the group", 512 * kMiB, 1.05, nullptr, SourceUse::clip, false},
    {"128 MiB, an instrument sample of 1.3 times the group", 128 * kMiB, 1.3, nullptr, SourceUse::sample, false},
    {"128 MiB, a swap to an instrument sample of 1.3 times the group", 128 * kMiB, 1.3, nullptr, SourceUse::swapSample,
     false},
};

class LiveMemory : public ::testing::Test {
 protected:
  // The silent source of a case's size, made once for the cases that share it.
  std::string source(const MemoryCase& c, uint64_t& frames) {
    frames = static_cast<uint64_t>(c.share * static_cast<double>(c.limit) / 8);
    const std::string path = dir_.path("s" + std::to_string(frames) + ".wav");
    if (!made_[path]) made_[path] = test::writeSilentWav(path, frames);
    EXPECT_TRUE(made_[path]) << path;
    return path;
  }

  std::string graph(const std::string& name, const std::string& file, bool sample) const {
    const std::string body =
        sample ? R"({"instrument":{"engine":{"name":"zent-origin","samples":[{"source":0,"start":0,"end":48000}]}}})"
               : R"({"clips":[{"source":0,"at":0,"length":48000}]})";
    const std::string path = dir_.path(name);
    std::ofstream(path) << R"({"version":5,"rate":48000,"frames":96000,"sources":[")" << file << R"("],"tracks":[)"
                        << body << "]}";
    return path;
  }

  test::TempDir dir_;
  std::map<std::string, bool> made_;
};

TEST_F(LiveMemory, WhatDoesNotFitStreamsOrIsRefusedWithALine) {
  const std::string small = dir_.path("small.wav");
  ASSERT_TRUE(test::writeSilentWav(small, 48000));
  for (const MemoryCase& c : kMemoryCases) {
    SCOPED_TRACE(c.name);
    uint64_t frames = 0;
    const std::string big = source(c, frames);
    const std::string first =
        graph("first.json", c.use == SourceUse::swapSample ? small : big, c.use == SourceUse::sample);
    const std::string swapped = graph("swapped.json", big, true);
    const std::string telemetry = dir_.path("t.telemetry");
    std::vector<std::string> environment;
    if (c.budget) environment.push_back(std::string("ZENT_ENGINE_SOURCE_MEMORY=") + c.budget);
    const std::string input = c.use == SourceUse::swapSample ? R"({"cmd":"graph","id":7,"file":")" + swapped + "\"}\n"
                                                             : std::string();

    test::MemoryGroup group(c.limit);
    if (!group.made()) GTEST_SKIP() << group.why();
    const char* procs = group.procs().c_str();
    const test::ProgramResult r = test::runProgramPrepared(
        test::programPath("zent-engine"),
        {"live", "--graph", first, "--no-realtime", "--midi-out", "none", "--play", "--seconds", "1", "--telemetry",
         telemetry},
        [procs] { return test::joinGroup(procs); }, environment, input, 2500);
    if (r.lines.empty()) {
      ADD_FAILURE() << "no line; exit status " << r.exitStatus << "; " << r.errors;
      continue;
    }
    const std::string need = std::to_string(static_cast<uint64_t>(std::ceil(frames * 8 / 1e6)));
    const std::regex refusal("the graph's sources need " + need + " MB held whole; there are (\\d+) MB");
    // A failure line's sentence names the sample's bytes and a room below
    // the group's limit.
    auto refuses = [&](const std::string& text, const char* event) {
      JsonValue line;
      std::string error;
      if (!parseJson(text.data(), text.size(), line, error)) return false;
      const JsonValue* ok = jsonMember(line, "ok", 2);
      const JsonValue* said = jsonMember(line, "error", 5);
      const JsonValue* named = jsonMember(line, "event", 5);
      std::smatch room;
      return ok && ok->kind == JsonValue::Bool && !ok->boolean && said && (named ? named->text : "") == event &&
             std::regex_match(said->text, room, refusal) && std::stod(room[1]) * 1e6 < static_cast<double>(c.limit);
    };
    if (c.use == SourceUse::sample) {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.lines.size(), 1u) << r.output;  // "started" is never reached
      EXPECT_TRUE(refuses(r.lines.back(), "")) << r.lines.back();
      continue;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.output << r.errors;
    EXPECT_EQ(r.lines.front().rfind(R"({"ok":true,"event":"started")", 0), 0u) << r.lines.front();
    EXPECT_EQ(r.lines.back().rfind(R"({"ok":true,"event":"stopped")", 0), 0u) << r.lines.back();
    if (c.use == SourceUse::swapSample) {
      EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(), [&](const std::string& line) {
        return refuses(line, "graph");
      })) << r.output;
      continue;
    }
    const JsonValue t = live::test::readWithPython("telemetry", telemetry);
    EXPECT_EQ(live::test::number(t, {"loader", "wholeBytes"}), c.whole ? frames * 8.0 : 0.0);
    const double budget = live::test::number(t, {"loader", "budgetBytes"});
    if (c.budget) {
      EXPECT_EQ(budget, std::stod(c.budget));
    } else {
      EXPECT_LT(budget, static_cast<double>(c.limit));  // the room at the start
    }
  }
}

}  // namespace
}  // namespace zent::engine
