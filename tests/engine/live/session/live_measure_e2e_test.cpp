// "measure", "record" and "capture" through zent-engine live on the null
// device's loopback: the measured round trip is the device's (periods + 1)
// x block plus any undeclared delay, the refusals come in their order, and
// takes start, stop and capture from the input history.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/live/session/live_e2e_fixture.h"

namespace zent::engine {
namespace {

// The reply lines of one event, as raw text and in the order printed. The closing quote is part of
// the search, so "record" does not pick up "record-stop". The result is empty when there is none,
// so callers check the size before indexing.
std::vector<std::string> eventLines(const LiveRun& run, const std::string& event) {
  std::vector<std::string> found;
  for (const std::string& line : run.lines) {
    if (line.find("\"event\":\"" + event + "\"") != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST_F(LiveCommand, MeasureFindsTheLoopbackRoundTrip) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int measured;
  };
  // 192 is (2 periods + 1) x 64 frames. The undeclared 100 frames come on top, while the reply's
  // inputLatency and outputLatency stay at 64 and 128: the measurement finds what the device does
  // not declare.
  const Case cases[] = {
      {"the device's own delay", {}, 192},
      {"an undeclared delay of 100 frames", {"--test-undeclared-delay", "100"}, 292},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--free", "--inputs", "2", "--input-signal", "loopback", "--block", "64"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // "quit" stands right behind "measure", and the full result must still be printed before the
    // session ends.
    const LiveRun run = live(args, "{\"cmd\":\"measure\"}\n{\"cmd\":\"quit\"}\n", 20000);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> replies = eventLines(run, "measure");
    ASSERT_EQ(replies.size(), 1u) << run.output;
    // The loopback returns the clicks unaltered, so spread 0, correlation 1 and all four clicks
    // heard are expected exactly. Only the rest of deviceInfo is left open.
    EXPECT_TRUE(std::regex_match(
        replies[0],
        std::regex("\\{\"ok\":true,\"event\":\"measure\",\"heard\":true,\"measured\":" + std::to_string(c.measured) +
                   ",\"channel\":0,\"inverted\":false,\"spread\":0,\"correlation\":1\\.0000,\"clicks\":4,"
                   "\"heardClicks\":4,\"inputLatency\":64,\"outputLatency\":128,\"period\":64,\"block\":64,"
                   "\"rate\":48000,\"deviceInfo\":\\{\"backend\":\"null\",.*\\}\\}")))
        << replies[0];
  }
}

TEST_F(LiveCommand, MeasureRefusals) {
  const std::string usage =
      R"({"ok":false,"event":"measure","error":"measure takes clicks from 1 to 16, a spacing from 0.1 to 2 s, a lead from 0.05 to 2 s, a level from 0.01 to 1, and a ping's out (2 to 63) and in (0 to 63) together"})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string command;
    std::string reply;
  };
  // The four usage cases run with inputs and a transport at rest, so only the command's own values
  // can cause the refusal.
  const std::vector<std::string> loop = {"--inputs", "2", "--input-signal", "loopback"};
  // A take that records while the transport stands.
  const std::string record = R"({"cmd":"record","project":")" + (folder / "project").string() +
                             R"(","session":"session-1","files":[{"id":"file-0001","name":"Vox 1","trackId":"t",)"
                             R"("trackName":"T","description":"d","input":0}]})";
  // In the last case the ping's in of 2 is within the allowed 0 to 63, but two inputs are only 0
  // and 1; the interface refuses it, not the usage check. In the case of the take, "record" goes
  // first in the same input, and its own reply is filtered out below.
  const Case cases[] = {
      {"clicks 2.5", loop, R"({"cmd":"measure","clicks":2.5})", usage},
      {"an out without an in", loop, R"({"cmd":"measure","out":2})", usage},
      {"a level of 0", loop, R"({"cmd":"measure","level":0})", usage},
      {"a spacing as text", loop, R"({"cmd":"measure","spacing":"1"})", usage},
      {"no inputs", {}, R"({"cmd":"measure"})",
       R"x({"ok":false,"event":"measure","error":"the engine has no inputs (--inputs)"})x"},
      {"playing", {"--inputs", "2", "--play"}, R"({"cmd":"measure"})",
       R"({"ok":false,"event":"measure","error":"Stop the transport before measuring."})"},
      {"a take with the transport stopped", {"--inputs", "2"}, record + "\n" + R"({"cmd":"measure"})",
       R"({"ok":false,"event":"measure","error":"Stop the take before measuring."})"},
      {"a ping past the inputs", loop, R"({"cmd":"measure","out":2,"in":2})",
       R"({"ok":false,"event":"measure","error":"the interface has no such output or input for this ping"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--free"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const LiveRun run = live(args, c.command + "\n{\"cmd\":\"quit\"}\n", 20000);
    const std::vector<std::string> replies = eventLines(run, "measure");
    ASSERT_EQ(replies.size(), 1u) << run.output;
    EXPECT_EQ(replies[0], c.reply);
  }
}

// One session goes through a take, a measurement and a capture, each step sent when the output
// shows that the step before has taken effect.
TEST_F(LiveCommand, TakesStartStopAndCaptureOnTheLoopback) {
  const std::string project = (folder / "project").string();
  std::filesystem::create_directories(project);
  const std::string files = R"(,"files":[{"id":"file-0001","name":"Vox 1","trackId":"t","trackName":"T","description":"d","input":0}])";
  const std::string head = R"("project":")" + project + R"(","session":"session-1")";
  // The measure goes out when the first piece of the take is written, so it meets a running
  // transport. "stop" waits for the finished take, the second measure for the stopped transport,
  // and the capture for the measure's result. The last "record" has no project or files and must
  // be refused.
  const LiveRun run = liveInPieces(
      {"--inputs", "2", "--input-signal", "loopback", "--history", "10", "--history-inputs", "2", "--play", "--seconds",
       "6"},
      {{0, "{\"cmd\":\"record\"," + head + files + "}\n", "\"started\""},
       {0, "{\"cmd\":\"measure\"}\n{\"cmd\":\"record-stop\"}\n", "\"take-piece\""},
       {0, "{\"cmd\":\"stop\"}\n", "\"take-finished\""},
       {0, "{\"cmd\":\"measure\"}\n", "\"playing\":false"},
       {0,
        "{\"cmd\":\"capture\"," + head + std::regex_replace(files, std::regex("Vox 1"), "Cap 1") +
            "}\n{\"cmd\":\"record\"}\n{\"cmd\":\"quit\"}\n",
        "\"heard\":true"}},
      8000);
  EXPECT_EQ(run.status, 0) << run.output;
  const std::vector<std::string> records = eventLines(run, "record");
  ASSERT_EQ(records.size(), 2u) << run.output;
  EXPECT_EQ(records[0], R"({"ok":true,"event":"record"})");
  // rfind from position 0 tests for a prefix; the wording of the error is left open.
  EXPECT_EQ(records[1].rfind(R"({"ok":false,"event":"record","error":)", 0), 0u) << records[1];
  const std::vector<std::string> measures = eventLines(run, "measure");
  ASSERT_EQ(measures.size(), 2u) << run.output;
  // While the take is written the measure is refused; afterwards it plays.
  EXPECT_EQ(measures[0], R"({"ok":false,"event":"measure","error":"Stop the transport before measuring."})");
  // No --block is given here, and the round trip is again the 192 frames of two periods and one
  // more at 64.
  EXPECT_NE(measures[1].find("\"measured\":192"), std::string::npos) << measures[1];
  // The transport's last pass is what the capture takes from the history.
  const std::vector<std::string> captures = eventLines(run, "capture");
  ASSERT_EQ(captures.size(), 1u) << run.output;
  EXPECT_EQ(captures[0], R"({"ok":true,"event":"capture","mode":"pass"})");
  EXPECT_TRUE(std::filesystem::exists(project + "/Recordings/Vox 1.wav")) << run.output;
  EXPECT_TRUE(std::filesystem::exists(project + "/Recordings/Cap 1.wav")) << run.output;
}

// A take recording while the transport plays ends where the transport
// stops, by a "stop" or at its stop-at point, without a "record-stop": its
// take-finished comes, and its stop is the device frame of the transport's
// stopped line.
TEST_F(LiveCommand, ATransportStopEndsTheTakeAtTheStop) {
  const std::string project = (folder / "project").string();
  const std::string record = R"({"cmd":"record","project":")" + project +
                             R"(","session":"session-1","files":[{"id":"file-0001","name":"Vox 1","trackId":"t",)"
                             R"("trackName":"T","description":"d","input":0}]})"
                             "\n";
  // The stop-at point of 72000 frames is 1.5 seconds in at 48000 Hz.
  const struct {
    const char* name;
    std::string stop;  // sent once the take has written a piece
  } cases[] = {
      {"stop", "{\"cmd\":\"stop\"}\n"},
      {"stop-at", "{\"cmd\":\"stop-at\",\"frame\":72000}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the first case's "Vox 1.wav" would satisfy the file check of the second.
    std::filesystem::remove_all(project);
    std::filesystem::create_directories(project);
    // No "record-stop" is sent, and "quit" waits for "take-finished", so that line can come only
    // from the transport's stop.
    const LiveRun run = liveInPieces(
        {"--inputs", "1", "--play"},
        {{0, record, "\"started\""}, {0, c.stop, "\"take-piece\""}, {0, "{\"cmd\":\"quit\"}\n", "\"take-finished\""}},
        8000);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> finished = eventLines(run, "take-finished");
    ASSERT_EQ(finished.size(), 1u) << run.output;
    // The last line with "playing" false gives the frame, and -1 stays if the transport never
    // reported a stop, which the check below turns into a failure.
    int64_t stoppedAt = -1;
    for (const std::string& line : eventLines(run, "transport")) {
      const JsonValue t = parsed(line);
      if (!jsonMember(t, "playing")->boolean) stoppedAt = static_cast<int64_t>(jsonMember(t, "frame")->number);
    }
    ASSERT_GT(stoppedAt, 0) << run.output;
    const JsonValue take = parsed(finished[0]);
    EXPECT_EQ(jsonMember(take, "stop")->number, static_cast<double>(stoppedAt)) << finished[0];
    ASSERT_EQ(jsonMember(take, "files")->items.size(), 1u) << finished[0];
    EXPECT_TRUE(std::filesystem::exists(project + "/Recordings/Vox 1.wav"));
  }
}

// A take name longer than the file system takes: the record command's
// reply names the cause and the limit, not a failed write.
TEST_F(LiveCommand, ATakeNameTooLongForTheFileSystemIsTheNamedCause) {
  const std::string project = (folder / "project").string();
  std::filesystem::create_directories(project);
  const std::string name(252, 'n');  // 256 bytes with ".wav"
  const std::string command = R"({"cmd":"record","project":")" + project +
                              R"(","session":"session-1","files":[{"id":"file-0001","name":")" + name +
                              R"(","trackId":"t","trackName":"T","description":"d","input":0}]})";
  // The refusal belongs to the command alone: the session still ends with status 0.
  const LiveRun run = live({"--inputs", "2", "--free"}, command + "\n", 300);
  EXPECT_EQ(run.status, 0) << run.output;
  // Comparing the whole list checks at once that there is a single reply and that its text is
  // exact.
  EXPECT_EQ(eventLines(run, "record"),
            std::vector<std::string>{R"({"ok":false,"event":"record","error":"Recordings/)" + name +
                                     R"(.wav: The file name is too long for the file system (at most 255 bytes)."})"})
      << run.output;
}

// A hardware insert sending on output 2 and returning from input 2, which
// the null device loops back (periods + 1) x block = 192 frames later: the
// track plays its clip delayed by exactly that much.
TEST_F(LiveCommand, AHardwareInsertReturnsItsSendThroughTheLoopback) {
  writeFloatWav("n.wav", floatNoise(96000, 99));
  std::string error;
  // Renders one second of the same clip with the given inserts. The text of the inserts brings its
  // own leading comma, so an empty string still gives valid JSON. Each call overwrites g.json and
  // c.wav, and the audio is in memory before the next one. Four inputs and outputs are needed for
  // channel 2 to exist at both ends.
  auto capture = [&](const std::string& inserts) {
    const std::string g = write("g.json", R"({"version":3,"rate":48000,"frames":96000,"sources":["n.wav"],)"
                                          R"("tracks":[{"clips":[{"source":0,"at":0,"length":96000}])" +
                                              inserts + "}]}");
    const std::string path = (folder / "c.wav").string();
    const LiveRun run = live({"--graph", g, "--free", "--play", "--inputs", "4", "--outputs", "4", "--input-signal",
                              "loopback", "--capture", path, "--capture-seconds", "1"},
                             "", 20000, false);
    EXPECT_EQ(run.status, 0) << run.output;
    Audio audio;
    EXPECT_TRUE(readAudioFile(path, audio, error)) << error;
    return audio;
  };
  // The dry run is the measure for the other two: one hears only the hardware's return, the other
  // has the insert in place but mixed out.
  const Audio dry = capture("");
  const Audio returned = capture(R"(,"inserts":[{"hardware":{"out":2,"in":2,"send":1,"return":1}}])");
  const Audio mixedOut = capture(R"(,"inserts":[{"hardware":{"out":2,"in":2,"mix":0}}])");
  // The loop below indexes 48000 frames of both captures, so their lengths must be certain first.
  ASSERT_EQ(dry.frames(), 48000u);
  ASSERT_EQ(returned.frames(), 48000u);
  for (size_t ch = 0; ch < 2; ++ch) {
    size_t differing = 0;
    for (size_t i = 0; i < 48000; ++i) {
      // Nothing has come back during the first 192 frames, so they are silent; frame 192 then
      // holds the dry frame 0, and frame 1000 the dry frame 808. With send and return at 1 the
      // samples must be equal, not just close.
      const double expected = i < 192 ? 0.0 : dry.channels[ch][i - 192];
      differing += returned.channels[ch][i] != expected;
    }
    EXPECT_EQ(differing, 0u) << "channel " << ch;
    // With mix 0 the track hears only its own signal, undelayed.
    EXPECT_EQ(mixedOut.channels[ch], dry.channels[ch]) << "channel " << ch;
  }
}

}  // namespace
}  // namespace zent::engine
