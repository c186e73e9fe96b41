// zent-engine live ended by a signal, as an application stops its child
// (SIGTERM), a terminal closes (SIGHUP) or a person presses Ctrl-C
// (SIGINT): the session ends as "quit" ends it, with the take finished,
// its journal closed, the capture written and "stopped" last; a second
// signal ends the process at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/audio/audio_read.h"
#include "tests/engine/live/session/live_e2e_fixture.h"

namespace zent::engine {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool hasEvent(const LiveRun& run, const std::string& event) {
  for (const std::string& line : run.lines) {
    if (line.find("\"event\":\"" + event + "\"") != std::string::npos) return true;
  }
  return false;
}

// A record command for one file of the given channels from input 0.
std::string recordLine(const std::string& project, int channels) {
  return R"({"cmd":"record","project":")" + project +
         R"(","session":"session-0001","files":[{"id":"take-0001","name":"Take 1","trackId":"t","trackName":"T",)"
         R"("description":"d","channels":)" + std::to_string(channels) + R"(,"input":0}]})" "\n";
}

test::InputPiece signalAfter(const std::string& output, int sig) {
  return {0, "", output, [sig](int pid) { kill(pid, sig); }};
}

// A take recorded while the transport plays, and SIGTERM once its first
// piece is written (the input held open, so only the signal ends it).
TEST_F(LiveCommand, SigtermDuringATakeEndsItAsQuitDoes) {
  const std::string project = (folder / "project").string();
  const std::string capture = (folder / "capture.wav").string();
  const std::string record = recordLine(project, 2);
  const LiveRun run = liveInPieces(
      {"--inputs", "2", "--input-signal", "counter", "--play", "--capture", capture, "--capture-seconds", "1"},
      {{0, record, "\"event\":\"started\""}, signalAfter("\"event\":\"take-piece\"", SIGTERM)}, 20000);
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back().rfind(R"({"ok":true,"event":"stopped",)", 0), 0u) << run.output;
  EXPECT_TRUE(hasEvent(run, "take-finished")) << run.output;
  // The journal is closed: every file finished, none left "recording".
  const JsonValue journal = parsed(readText(project + "/ProjectData/Recovery/takes/session-0001.json"));
  const JsonValue* files = jsonMember(journal, "files");
  ASSERT_TRUE(files && files->kind == JsonValue::Array && files->items.size() == 1u) << run.output;
  EXPECT_EQ(textOf(files->items[0], "state"), "finished");
  Audio take, captured;
  std::string error;
  ASSERT_TRUE(readAudioFile(project + "/Recordings/Take 1.wav", take, error)) << error;
  EXPECT_EQ(take.channels.size(), 2u);
  EXPECT_GT(take.frames(), 0u);
  ASSERT_TRUE(readAudioFile(capture, captured, error)) << error;
  EXPECT_EQ(captured.channels.size(), 2u);
  EXPECT_GT(captured.frames(), 0u);
}

// A session with nothing to finish: each signal ends it with "stopped"
// last and status 0, as "quit" does.
TEST_F(LiveCommand, SigintAndSighupEndAPlainSession) {
  for (const int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const LiveRun run = liveInPieces({"--play"}, {signalAfter("\"event\":\"started\"", sig)}, 20000);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.signal, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back().rfind(R"({"ok":true,"event":"stopped",)", 0), 0u) << run.output;
  }
}

// Started with SIGHUP ignored (nohup, a background job), the session keeps
// it ignored: it answers a command written after the signal and ends at its
// "quit".
TEST_F(LiveCommand, ASignalIgnoredAtTheStartStaysIgnored) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &before);
  const LiveRun run = liveInPieces({},
                                   {{0, "{\"cmd\":\"speakers\",\"map\":[]}\n{\"cmd\":\"quit\"}\n",
                                     "\"event\":\"started\"", [](int pid) { kill(pid, SIGHUP); }}},
                                   20000);
  sigaction(SIGHUP, &before, nullptr);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(hasEvent(run, "speakers")) << run.output;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back().rfind(R"({"ok":true,"event":"stopped",)", 0), 0u) << run.output;
}

// The take's writer held for 5 s at its first piece, so the stop would wait
// for it: a second signal ends the process there, without "stopped".
TEST_F(LiveCommand, ASecondSignalEndsTheProcessAtOnce) {
  const std::string project = (folder / "project").string();
  const std::string record = recordLine(project, 1);
  const LiveRun run = liveInPieces(
      {"--inputs", "1", "--play", "--record-wait", "1:5000"},
      {{0, record, "\"event\":\"started\""},
       {0, "", R"({"ok":true,"event":"record"})", [](int pid) {
          kill(pid, SIGINT);
          kill(pid, SIGTERM);
        }}},
      20000);
  EXPECT_EQ(run.status, -1) << run.output;
  EXPECT_TRUE(run.signal == SIGINT || run.signal == SIGTERM) << run.signal;
  EXPECT_FALSE(hasEvent(run, "stopped")) << run.output;
}

}  // namespace
}  // namespace zent::engine
