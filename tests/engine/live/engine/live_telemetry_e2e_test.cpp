// A live run on the null device with a telemetry file and a trace ring,
// both read afterwards by the outside reader (telemetry_reader.py).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/engine/live/engine/telemetry_reader.h"
#include "tests/support/run_program.h"

namespace zent::engine::live {
namespace {

using test::at;
using test::number;
using test::readWithPython;

// Runs the real program as a separate process and reads its files only after it has exited.
// Figures that depend on timing, such as blocks and heartbeats, are only required to be above
// zero.
TEST(LiveTelemetry, ARunLeavesItsLoadMetersAndTraceInTheFiles) {
  zent::test::TempDir dir;
  const std::string graph = dir.path("g.json");
  // One track without clips and with a single compressor, which is why exactly two meter sources
  // are expected below.
  zent::test::writeFile(graph, [] {
    const std::string text =
        "{\"version\":3,\"rate\":48000,\"frames\":48000,\"tracks\":[{\"fader\":{\"value\":1},"
        "\"inserts\":[{\"processor\":\"zent-comp\"}]}]}";
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  const std::string telemetry = dir.path("t.telemetry");
  const std::string trace = dir.path("t.trace");
  const zent::test::ProgramResult r = zent::test::runProgram(
      zent::test::programPath("zent-engine"),
      {"live", "--graph", graph, "--seconds", "0.5", "--telemetry", telemetry, "--trace", trace, "--trace-level",
       "debug", "--midi-out", "none", "--no-realtime"},
      {}, {}, 20000);
  // A failed run ends the test here, with the program's output, before its files are read.
  ASSERT_EQ(r.exitStatus, 0) << r.output << r.errors;

  const JsonValue f = readWithPython("telemetry", telemetry);
  EXPECT_EQ(at(f, {"magic"}).text, "ZENTTEL1");
  EXPECT_EQ(number(f, {"version"}), 6);
  EXPECT_EQ(number(f, {"fileSize"}), 10916928);
  EXPECT_GT(number(f, {"load", "blocks"}), 0);
  EXPECT_EQ(number(f, {"load", "rate"}), 48000);
  // Each publish raises the counter by two, so an odd value after the exit would mean a publish
  // left half done.
  EXPECT_EQ(std::fmod(number(f, {"load", "counter"}), 2.0), 0.0);
  EXPECT_GT(number(f, {"heartbeat", "count"}), 0);
  EXPECT_GT(number(f, {"meters", "counter"}), 0);
  // The scope and the compressor.
  const JsonValue& sources = at(f, {"meters", "sourceList"});
  // Fatal, because the next check indexes item 1, the compressor.
  ASSERT_EQ(sources.items.size(), 2u);
  EXPECT_GT(number(sources.items[1], {"written"}), 0);

  const JsonValue t = readWithPython("trace", trace);
  EXPECT_EQ(at(t, {"magic"}).text, "ZENTTRC1");
  EXPECT_EQ(number(t, {"level"}), 0);  // closed at the stop
  bool started = false, stopped = false;
  for (const JsonValue& e : at(t, {"events"}).items) {
    // Plain assignment: if a code came twice, its last event would decide. The start event must
    // also carry 48000 in a.
    if (number(e, {"code"}) == 1) started = number(e, {"level"}) == 3 && number(e, {"origin"}) == 3 && number(e, {"a"}) == 48000;
    if (number(e, {"code"}) == 2) stopped = number(e, {"level"}) == 3 && number(e, {"origin"}) == 3;
  }
  EXPECT_TRUE(started) << r.output;
  EXPECT_TRUE(stopped) << r.output;
}

}  // namespace
}  // namespace zent::engine::live
