// zent-engine live on the paced null device, looping: one transport line per
// wrap of the loop, at the device frame where the loop end is reached and
// with the loop's start as its position, however short the loop, besides
// the lines of the transport's own changes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/live/session/live_e2e_fixture.h"

namespace zent::engine {
namespace {

struct TransportLine {
  int64_t frame = 0;
  int64_t position = 0;
  bool playing = false;
};

std::vector<TransportLine> transportLines(const LiveRun& run) {
  std::vector<TransportLine> lines;
  for (const std::string& text : run.lines) {
    if (text.find("\"event\":\"transport\"") == std::string::npos) continue;
    const JsonValue line = parsed(text);
    lines.push_back({static_cast<int64_t>(jsonMember(line, "frame")->number),
                     static_cast<int64_t>(jsonMember(line, "position")->number), jsonMember(line, "playing")->boolean});
  }
  return lines;
}

// The blocks the session played, from its last line.
int64_t blocksPlayed(const LiveRun& run) {
  EXPECT_FALSE(run.lines.empty());
  if (run.lines.empty()) return 0;
  const JsonValue last = parsed(run.lines.back());
  EXPECT_EQ(textOf(last, "event"), "stopped") << run.output;
  const JsonValue* blocks = jsonMember(last, "blocks");
  return blocks ? static_cast<int64_t>(blocks->number) : 0;
}

// The wraps of a transport that plays from `position` at device frame
// `from`, looping over [start, end), before device frame `until`: the first
// where the position reaches the end, then one a loop later each.
std::vector<int64_t> wrapsOf(int64_t from, int64_t position, int64_t start, int64_t end, int64_t until) {
  std::vector<int64_t> frames;
  if (position >= end) return frames;  // a transport past its loop plays on
  for (int64_t f = from + (end - position); f < until; f += end - start) frames.push_back(f);
  return frames;
}

// Loops set at the start: no change is reported, so every transport line is
// a wrap. A loop of one block wraps 750 times a second, three times as
// often as the engine's report ring holds.
TEST_F(LiveCommand, EveryWrapOfALoopSetAtTheStartPrintsALine) {
  const struct {
    int block;
    int64_t at, start, end;
  } cases[] = {{64, 0, 0, 640}, {64, 0, 0, 64}, {32, 1000, 900, 1300}, {64, 5000, 0, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.block) + " at " + std::to_string(c.at) + " loop " +
                 std::to_string(c.start) + ":" + std::to_string(c.end));
    const LiveRun run = live({"--block", std::to_string(c.block), "--at", std::to_string(c.at), "--loop",
                              std::to_string(c.start) + ":" + std::to_string(c.end), "--play"},
                             "", 300);
    ASSERT_EQ(run.status, 0) << run.output;
    const int64_t until = blocksPlayed(run) * c.block;
    std::vector<int64_t> frames;
    for (const TransportLine& line : transportLines(run)) {
      EXPECT_EQ(line.position, c.start);
      EXPECT_TRUE(line.playing);
      frames.push_back(line.frame);
    }
    EXPECT_EQ(frames, wrapsOf(0, c.at, c.start, c.end, until));
    if (c.at < c.end) {
      EXPECT_GT(frames.size(), 10u);
    }
  }
}

// A loop of 200 frames (not a whole number of blocks) set while stopped,
// then a locate into it, then a play; once it has wrapped, a locate to 250
// inside it. Each change line starts a stretch whose wraps the test works
// out; no change moves the position to the loop's start, so a line at the
// loop's start is a wrap.
TEST_F(LiveCommand, WrapsFollowTheChangesOfTheTransport) {
  const LiveRun run =
      liveInPieces({},
                   {{0,
                     "{\"cmd\":\"loop\",\"on\":true,\"start\":100,\"end\":300}\n{\"cmd\":\"locate\",\"frame\":150}\n"
                     "{\"cmd\":\"play\"}\n",
                     "\"event\":\"started\""},
                    {0, "{\"cmd\":\"locate\",\"frame\":250}\n", "\"position\":100,\"playing\":true}"}},
                   400);
  ASSERT_EQ(run.status, 0) << run.output;
  const int64_t until = blocksPlayed(run) * 64;
  std::vector<TransportLine> changes;
  std::vector<int64_t> wraps;
  for (const TransportLine& line : transportLines(run)) {
    if (line.position == 100) {
      EXPECT_TRUE(line.playing);
      wraps.push_back(line.frame);
    } else {
      changes.push_back(line);
    }
  }
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().position, 250) << run.output;
  std::vector<int64_t> expected;
  for (size_t i = 0; i < changes.size(); ++i) {
    const TransportLine& c = changes[i];
    if (!c.playing) continue;
    const int64_t next = i + 1 < changes.size() ? changes[i + 1].frame : until;
    for (int64_t f : wrapsOf(c.frame, c.position, 100, 300, next)) expected.push_back(f);
  }
  EXPECT_EQ(wraps, expected) << run.output;
  EXPECT_GT(wraps.size(), 20u);
}

}  // namespace
}  // namespace zent::engine
