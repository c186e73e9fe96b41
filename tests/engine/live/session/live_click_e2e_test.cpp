// The metronome through zent-engine live on the null device: the capture
// against the beeps written out in click_reference.py, beat by beat, and
// exactly 0 between them; the "click" command switching beats on and off on
// the grid; a four-beat "countin" ending where the transport starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/live/session/live_e2e_fixture.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

struct Check {
  int64_t frames = 0;
  int64_t first = -1;
  std::vector<int64_t> onsets;
  double error = 1.0;
  int64_t stray = -1;
};

class LiveClick : public LiveCommand {
 protected:
  // A graph of one empty track with this "click" member.
  std::string clickGraph(const std::string& click) const {
    return write("click.json", "{\"version\":4,\"rate\":48000,\"frames\":480000,\"tracks\":[{}],\"click\":" + click + "}");
  }

  std::string capture() const { return (folder / "c.wav").string(); }

  // click_reference.py on the capture with these arguments.
  Check check(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {test::sourceDir() + "/tests/engine/live/session/click_reference.py", capture()};
    all.insert(all.end(), args.begin(), args.end());
    const test::ProgramResult run = test::runProgram(test::toolPath("python3"), all);
    Check c;
    const JsonValue v = parsed(run.output);
    EXPECT_EQ(v.kind, JsonValue::Object) << run.output << run.errors;
    if (v.kind != JsonValue::Object) return c;
    c.frames = static_cast<int64_t>(jsonMember(v, "frames")->number);
    c.first = static_cast<int64_t>(jsonMember(v, "first")->number);
    for (const JsonValue& o : jsonMember(v, "onsets")->items) c.onsets.push_back(static_cast<int64_t>(o.number));
    c.error = jsonMember(v, "error")->number;
    c.stray = static_cast<int64_t>(jsonMember(v, "stray")->number);
    return c;
  }
};

TEST_F(LiveClick, SegmentsSoundOnTheirBeatFramesAndNothingElse) {
  // 0.5 s beats in 4, then from 1 s 0.25 s beats in 3 starting on the
  // bar's second beat (phase 1): accents at 0 s, then at 1.5 s (k = 2).
  graph = clickGraph(
      R"({"beat":0.5,"numerator":4,"segments":[{"time":0,"beat":0.5,"numerator":4,"phase":0},)"
      R"({"time":1,"beat":0.25,"numerator":3,"phase":1}]})");
  const LiveRun run = live({"--play", "--free", "--capture", capture(), "--capture-seconds", "2", "--block", "100"});
  ASSERT_EQ(run.status, 0) << run.output;
  const Check c = check({"beats", "0:1,24000:0,48000:0,60000:0,72000:1,84000:0"});
  EXPECT_EQ(c.frames, 96000);
  EXPECT_EQ(c.onsets, (std::vector<int64_t>{0, 24000, 48000, 60000, 72000, 84000}));
  EXPECT_LT(c.error, 1e-5);
  EXPECT_EQ(c.stray, 0);
}

TEST_F(LiveClick, OffTheClickIsSilent) {
  graph = clickGraph(R"({"beat":0.5,"numerator":4,"on":false})");
  const LiveRun run = live({"--play", "--free", "--capture", capture(), "--capture-seconds", "1"});
  ASSERT_EQ(run.status, 0) << run.output;
  const Check c = check({"beats"});
  EXPECT_TRUE(c.onsets.empty());
  EXPECT_EQ(c.stray, 0);
}

// Paced, since the commands' timing is the subject: whenever they land,
// every beep starts on a beat and sounds whole, the beats heard are
// consecutive, and some are left out at both ends.
TEST_F(LiveClick, TheClickCommandSwitchesWholeBeatsOnAndOff) {
  graph = clickGraph(R"({"beat":0.25,"numerator":4,"on":false})");
  const LiveRun run = liveInPieces({"--play", "--capture", capture(), "--capture-seconds", "3", "--seconds", "3.4"},
                                   {{700, "{\"cmd\":\"click\",\"on\":true}\n", "\"started\""},
                                    {1900, "{\"cmd\":\"click\",\"on\":false}\n", ""}},
                                   3600);
  ASSERT_EQ(run.status, 0) << run.output;
  const Check c = check({"grid", "12000", "4"});
  ASSERT_GE(c.onsets.size(), 2u) << run.output;
  for (size_t i = 0; i < c.onsets.size(); ++i) {
    EXPECT_EQ(c.onsets[i] % 12000, 0) << c.onsets[i];
    if (i > 0) {
      EXPECT_EQ(c.onsets[i] - c.onsets[i - 1], 12000);
    }
  }
  EXPECT_GT(c.onsets.front(), 0);
  EXPECT_LT(c.onsets.back(), 144000 - 12000);
  EXPECT_LT(c.error, 1e-5);
  EXPECT_EQ(c.stray, 0);
}

// Four count-in beats of 0.5 s from a block start, then the transport
// starts with the metronome's accented first beat exactly 0.5 s after the
// last of them. Paced, so that the command lands early in the capture.
TEST_F(LiveClick, ACountInSoundsItsBeatsBeforeTheTransportStarts) {
  graph = clickGraph(R"({"beat":0.25,"numerator":3})");
  const LiveRun run = liveInPieces({"--capture", capture(), "--capture-seconds", "4", "--seconds", "4.4"},
                                   {{0, "{\"cmd\":\"countin\",\"beats\":4,\"beat\":0.5,\"numerator\":4}\n",
                                     "\"started\""}},
                                   4600);
  ASSERT_EQ(run.status, 0) << run.output;
  // Count-in: accent on its first beat only; then the metronome from
  // position 0 in 0.25 s beats, 3 to the bar.
  std::string beats = "0:1,24000:0,48000:0,72000:0";
  for (int k = 0; k < 16; ++k) beats += "," + std::to_string(96000 + 12000 * k) + ":" + (k % 3 == 0 ? "1" : "0");
  const Check c = check({"beats", "from-first", beats});
  ASSERT_GE(c.first, 0) << run.output;
  EXPECT_EQ(c.first % 64, 0);
  ASSERT_GE(c.onsets.size(), 5u) << run.output;
  EXPECT_EQ(c.onsets[4] - c.onsets[0], 96000);
  EXPECT_LT(c.error, 1e-5);
  EXPECT_EQ(c.stray, 0);
}

}  // namespace
}  // namespace zent::engine
