// The bench's comma lists, its result line and the timed device client.
#include "engine/bench/bench_runs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/live_engine.h"
#include "engine/live/synthetic/synthetic.h"
#include "shared/json/json.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

// Tests the bench's building blocks in process. The number readers hold what parses to a range and
// refuse the rest, leaving the caller's value as it was. The result printer runs with stdout
// captured, and its JSON is read back. The timed host is called by hand around a real one-thread
// engine, which shows without a sound device which blocks are stored and that the callback does
// not allocate.
TEST(ReadNumberList, HoldsNumbersToTheRangeAndRefusesText) {
  struct Case {
    const char* text;
    bool read;
    std::vector<int32_t> want;
  };
  // Empty entries are skipped, but a list with no number at all is refused. Space before a number
  // is accepted, after it not. Numbers too long for 64 bits are held to the nearer end, and
  // duplicates stay.
  const Case cases[] = {
      {"64,,128, 256", true, {64, 128, 256}},
      {"0,2000000", true, {1, 1048576}},
      {"1,1048576,1048577", true, {1, 1048576, 1048576}},
      {"32,32", true, {32, 32}},
      {"-4,+5", true, {1, 5}},
      {"\t8", true, {8}},
      {"99999999999999999999,-99999999999999999999", true, {1048576, 1}},
      {"64,abc", false, {}},
      {"12x", false, {}},
      {"7 ", false, {}},
      {"", false, {}},
      {",", false, {}},
  };
  for (const Case& c : cases) {
    // The 99 shows that success replaces the list instead of adding to it, and that a refusal
    // leaves it alone.
    std::vector<int32_t> out = {99};
    EXPECT_EQ(readNumberList(c.text, 1, 1048576, out), c.read) << c.text;
    EXPECT_EQ(out, c.read ? c.want : std::vector<int32_t>{99}) << c.text;
  }
}

TEST(ReadHeld, NumbersAreHeldToTheirRangeAndTextRefused) {
  int64_t whole = 7;
  EXPECT_TRUE(readHeldInteger("0", 1, 64, whole));
  EXPECT_EQ(whole, 1);
  EXPECT_TRUE(readHeldInteger("65", 1, 64, whole));
  EXPECT_EQ(whole, 64);
  EXPECT_FALSE(readHeldInteger("abc", 1, 64, whole));
  EXPECT_FALSE(readHeldInteger("3.5", 1, 64, whole));
  EXPECT_FALSE(readHeldInteger("", 1, 64, whole));
  // Still the value from "65": the three refusals wrote nothing.
  EXPECT_EQ(whole, 64);
  double decimal = 0;
  EXPECT_TRUE(readHeldDecimal("0.01", 0.1, 600, decimal));
  EXPECT_EQ(decimal, 0.1);
  EXPECT_TRUE(readHeldDecimal("1e9", 0.1, 600, decimal));
  EXPECT_EQ(decimal, 600);
  EXPECT_TRUE(readHeldDecimal("2.5", 0.1, 600, decimal));
  EXPECT_EQ(decimal, 2.5);
  // NaN has no place in a range, and comparisons would let it slip through the limits, so it is
  // refused as text is.
  EXPECT_FALSE(readHeldDecimal("nan", 0.1, 600, decimal));
  EXPECT_FALSE(readHeldDecimal("2s", 0.1, 600, decimal));
  EXPECT_EQ(decimal, 2.5);
}

// Thread count, wall time and CPU time are fixed at 3, 12.25 and 20. extra goes into the JSON
// object as it is, so it needs its own leading comma.
JsonValue captureResult(const std::vector<double>& times, int32_t block, double rate, const std::string& extra) {
  testing::internal::CaptureStdout();
  printBenchResult("live", block, 3, times, 12.25, 20.0, rate, extra);
  const std::string out = testing::internal::GetCapturedStdout();
  JsonValue v;
  std::string error;
  EXPECT_TRUE(parseJson(out.data(), out.size(), v, error)) << out << error;
  return v;
}

// The figures tested here are not negative, so -1 for a missing member fails the comparison.
double member(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  return m != nullptr ? m->number : -1.0;
}

TEST(PrintBenchResult, PicksTheSortedEntries) {
  // 1000 times, stored in reverse: entry k of the sorted copy is k + 0.5.
  std::vector<double> times;
  // Reverse order shows that the printer sorts: the median is entry 500 and the 99th percentile
  // entry 989.
  for (int k = 999; k >= 0; --k) times.push_back(k + 0.5);
  const JsonValue v = captureResult(times, 256, 48000, ",\"skipped\":4");
  EXPECT_EQ(member(v, "p50Us"), 500.5);
  EXPECT_EQ(member(v, "p99Us"), 989.5);
  EXPECT_EQ(member(v, "maxUs"), 999.5);
  EXPECT_EQ(member(v, "meanUs"), 500.0);
  EXPECT_EQ(member(v, "periodUs"), 5333.3);
  EXPECT_EQ(member(v, "load"), 0.094);  // 500 / 5333.33
  EXPECT_EQ(member(v, "wallUsPerBlock"), 12.2);  // %.1f of 12.25 rounds to even
  EXPECT_EQ(member(v, "cpuUsPerBlock"), 20.0);
  EXPECT_EQ(member(v, "threads"), 3);
  EXPECT_EQ(member(v, "skipped"), 4);
}

// An empty list has no mean or median to print, so there is no line at all. With one time, both
// percentiles are that entry.
TEST(PrintBenchResult, NothingWithoutTimes) {
  testing::internal::CaptureStdout();
  printBenchResult("offline", 64, 1, {}, 0, 0, 48000, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const JsonValue one = captureResult({7.0}, 64, 48000, "");
  EXPECT_EQ(member(one, "p50Us"), 7.0);
  EXPECT_EQ(member(one, "p99Us"), 7.0);
}

TEST(TimedHost, StoresTimesAfterWarmUpWithoutAllocating) {
  SyntheticOptions o;
  o.tracks = 6;
  o.seconds = 1.0;
  LiveGraph session;
  buildSyntheticGraph(o, session);
  const std::vector<Source> views = makeSourceViews(session.sources);
  std::unique_ptr<live::LiveEngine> engine;
  live::makeLiveEngine(engine, 64);
  live::LiveEngineOptions options;
  options.block = 128;
  options.threads = 1;
  options.ahead = 0;
  options.initialTransport.playing = 1;
  std::string error;
  ASSERT_TRUE(engine->prepare(session.graph, &views, session.trackLive, options, error)) << error;
  ASSERT_TRUE(engine->start(error)) << error;
  // -1 marks an entry that was not written, as a measured time is at least 0.
  std::vector<double> times(5, -1.0);
  live::TimedHost host(engine.get(), 3, &times, 128);
  // Filled with 9 so that a channel the host leaves untouched is noticed; the third must come back
  // silent.
  std::vector<float> left(128, 9.0f), right(128, 9.0f), third(128, 9.0f);
  float* outs[3] = {left.data(), right.data(), third.data()};
  host.process(nullptr, 0, outs, 3, 128);  // first block may settle the engine
  {
    // Counts from the second block on, and takes in the dropout call as well.
    zent::test::CountAllocations count;
    for (int i = 0; i < 11; ++i) host.process(nullptr, 0, outs, 3, 128);
    host.dropout();
    EXPECT_EQ(count.count(), 0);
  }
  engine->stop();
  // One block before the count and 11 inside it; warm-up blocks are included.
  EXPECT_EQ(host.played(), 12);
  for (double t : times) EXPECT_GE(t, 0.0);  // blocks 3 to 7 timed, later ones not stored
  EXPECT_EQ(engine->dropouts.load(), 1u);
  EXPECT_EQ(third, std::vector<float>(128, 0.0f));
  bool sound = false;
  for (float v : left) sound = sound || v != 0.0f;
  EXPECT_TRUE(sound);
}

}  // namespace
}  // namespace zent::engine
