// A live note held across a "graph" swap through zent-engine live on the
// paced null device (the commands' timing is the subject): the note sounds
// on through the swap with no gap and no doubling, and its note-off after
// the swap ends it; judged by held_note_check.py on the capture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/live/session/live_e2e_fixture.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

constexpr int kNoteOn = 0x90 | 60 << 8 | 100 << 16;
constexpr int kNoteOff = 0x80 | 60 << 8;

// The number after `member` in the first line holding `marker`; -1 none.
int64_t numberAfter(const LiveRun& run, const std::string& marker, const char* member) {
  for (const std::string& line : run.lines) {
    if (line.find(marker) == std::string::npos) continue;
    const JsonValue* v = jsonMember(parsed(line), member);
    if (v != nullptr && v->kind == JsonValue::Number) return static_cast<int64_t>(v->number);
  }
  return -1;
}

TEST_F(LiveCommand, AHeldNoteSoundsOnAcrossAGraphSwapUntilItsNoteOff) {
  graph = write("keys.json", R"({"version":4,"rate":48000,"frames":480000,
      "tracks":[{"id":"t","instrument":{"keys":{"id":"k"}}}]})");
  const std::string capture = (folder / "c.wav").string();
  const std::string midi = "{\"cmd\":\"midi\",\"track\":\"t\",\"midi\":";
  const LiveRun run = liveInPieces(
      {"--play", "--block", "128", "--capture", capture, "--capture-seconds", "4", "--seconds", "4.6"},
      {{0, midi + std::to_string(kNoteOn) + "}\n", "\"started\""},
       {1000, "{\"cmd\":\"graph\",\"id\":1,\"file\":\"" + graph + "\"}\n", "\"event\":\"midi\""},
       {2800, midi + std::to_string(kNoteOff) + "}\n", "\"event\":\"graph\""}},
      4800);
  ASSERT_EQ(run.status, 0) << run.output;
  const int64_t on = numberAfter(run, "\"midi\":" + std::to_string(kNoteOn), "frame");
  const int64_t off = numberAfter(run, "\"midi\":" + std::to_string(kNoteOff) + ",", "frame");
  const int64_t at = numberAfter(run, "\"event\":\"graph\"", "atBlock");
  ASSERT_GE(on, 0) << run.output;
  ASSERT_GT(at * 128, on) << run.output;
  ASSERT_GT(off, at * 128) << run.output;
  const test::ProgramResult check = test::runProgram(
      test::toolPath("python3"), {test::sourceDir() + "/tests/engine/live/session/held_note_check.py", capture,
                                  std::to_string(on), std::to_string(at * 128), std::to_string(off)});
  const JsonValue v = parsed(check.output);
  ASSERT_EQ(v.kind, JsonValue::Object) << check.output << check.errors;
  EXPECT_TRUE(jsonMember(v, "coversSwap")->boolean) << check.output << run.output;
  EXPECT_GE(jsonMember(v, "windows")->number, 20) << check.output;
  // The two detuned oscillators beat slowly: neighbouring windows differ by
  // under 10 %; a gap or a second copy of the note would not.
  EXPECT_GT(jsonMember(v, "quietest")->number, 0.01) << check.output;
  EXPECT_GT(jsonMember(v, "minRatio")->number, 0.8) << check.output;
  EXPECT_LT(jsonMember(v, "maxRatio")->number, 1.25) << check.output;
  EXPECT_EQ(jsonMember(v, "soundsBeforeOn")->number, 0) << check.output;
  EXPECT_GT(jsonMember(v, "tailFrames")->number, 0) << check.output;
  EXPECT_EQ(jsonMember(v, "tailNonZero")->number, 0) << check.output;
}

}  // namespace
}  // namespace zent::engine
