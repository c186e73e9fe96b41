// A live session whose audio server goes away: private JACK and PipeWire
// servers (tests/support/audio_servers.h) killed with SIGKILL and with
// SIGTERM while the engine plays, records a take and captures its output on
// their PCM. Each run ends as a lost device ends a session: the device line
// with its reason, `stopped` with "ok" false, exit status 3, the capture
// written and the take finished, within 3 s of the kill; and neither the
// take nor the capture holds more frames than the wall time the session ran.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/audio/audio.h"
#include "shared/audio/audio_read.h"
#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/audio_servers.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

using test::AudioServer;
using Clock = std::chrono::steady_clock;

constexpr int kKillMs = 4000;
constexpr int kRate = 48000;

// A graph of one silent track, long enough for the session.
std::string writeGraph(const test::TempDir& dir) {
  const std::string graph = "{\"version\":3,\"rate\":48000,\"frames\":960000,\"tracks\":[{\"fader\":{\"value\":1}}]}";
  test::writeFile(dir.path("g.json"), {graph.begin(), graph.end()});
  return dir.path("g.json");
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line holding `needle`, parsed; Null when none.
JsonValue lineWith(const test::ProgramResult& run, const std::string& needle) {
  JsonValue value;
  std::string error;
  for (const std::string& line : run.lines) {
    if (line.find(needle) != std::string::npos && parseJson(line.data(), line.size(), value, error)) return value;
  }
  return JsonValue();
}

int64_t framesOf(const std::string& path) {
  Audio audio;
  std::string error;
  if (!readAudioFile(path, audio, error) || audio.channels.empty()) return -1;
  return static_cast<int64_t>(audio.channels[0].size());
}

struct Case {
  AudioServer::Kind kind;
  int signal;
  const char* reason;  // how the device line's reason starts, after the PCM's name
};

class AudioServerLoss : public testing::TestWithParam<Case> {};

TEST_P(AudioServerLoss, EndsTheSessionAsALostDevice) {
  const Case c = GetParam();
  std::string error;
  const std::unique_ptr<AudioServer> server = AudioServer::start(c.kind, {kRate, 256, 2}, error);
  ASSERT_TRUE(server) << error;
  test::TempDir dir;
  const std::string project = dir.path("project");
  const std::string record =
      "{\"cmd\":\"record\",\"project\":\"" + project +
      "\",\"session\":\"session-0001\",\"bits\":24,\"files\":[{\"id\":\"take-0001\",\"name\":\"In 1\","
      "\"trackId\":\"t\",\"trackName\":\"T\",\"description\":\"d\",\"channels\":1,\"input\":0}]}\n";
  Clock::time_point killed{};
  const std::vector<test::InputPiece> pieces = {
      {500, "{\"cmd\":\"play\"}\n", "\"event\":\"started\""},
      {1000, record, ""},
      {kKillMs, "", "",
       [&](int) {
         killed = Clock::now();
         server->kill(c.signal);
       }},
  };
  const Clock::time_point begun = Clock::now();
  const test::ProgramResult run = test::runProgramInPieces(
      test::programPath("zent-engine"),
      {"live", "--device", "alsa", "--name", server->pcm(), "--graph", writeGraph(dir), "--inputs", "2", "--seconds",
       "15", "--capture", dir.path("c.wav"), "--no-realtime", "--midi-out", "none"},
      pieces, 15000, server->environment());
  const Clock::time_point ended = Clock::now();
  SCOPED_TRACE(server->title() + (c.signal == SIGKILL ? " killed" : " terminated") + "\n" + run.output + run.errors);
  ASSERT_NE(killed, Clock::time_point{}) << "the server was never killed";
  EXPECT_LT(std::chrono::duration<double>(ended - killed).count(), 3.0);
  EXPECT_EQ(run.exitStatus, 3);

  const JsonValue device = lineWith(run, "\"event\":\"device\"");
  ASSERT_EQ(device.kind, JsonValue::Object);
  EXPECT_TRUE(jsonMember(device, "lost")->boolean);
  const std::string reason = jsonMember(device, "reason")->text;
  EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  const JsonValue stopped = lineWith(run, "\"event\":\"stopped\"");
  ASSERT_EQ(stopped.kind, JsonValue::Object);
  EXPECT_FALSE(jsonMember(stopped, "ok")->boolean);
  EXPECT_EQ(run.lines.back().rfind("{\"ok\":false,\"event\":\"stopped\"", 0), 0u) << run.lines.back();

  // Neither file holds more than the wall time it covers: the capture the
  // whole run, the take from its start a second in.
  const double wall = std::chrono::duration<double>(ended - begun).count();
  const int64_t captured = framesOf(dir.path("c.wav"));
  EXPECT_GT(captured, 0);
  EXPECT_LE(captured, static_cast<int64_t>(wall * kRate));
  const JsonValue finished = lineWith(run, "\"event\":\"take-finished\"");
  ASSERT_EQ(finished.kind, JsonValue::Object);
  const JsonValue& file = jsonMember(finished, "files")->items.at(0);
  const int64_t taken = static_cast<int64_t>(jsonMember(file, "frames")->number);
  EXPECT_GT(taken, 0);
  EXPECT_LE(taken, static_cast<int64_t>((wall - 1.0) * kRate));
  EXPECT_EQ(framesOf(project + "/" + jsonMember(file, "relativePath")->text), taken);
  const std::string journal = readText(project + "/ProjectData/Recovery/takes/session-0001.json");
  EXPECT_NE(journal.find("\"state\":\"finished\""), std::string::npos) << journal;
}

// A JACK server that goes leaves its PCM waiting for good; a PipeWire
// server's PCM fails every restart at once.
INSTANTIATE_TEST_SUITE_P(
    Servers, AudioServerLoss,
    testing::Values(Case{AudioServer::kJack, SIGKILL, " stopped moving audio: no period for 0.5 s"},
                    Case{AudioServer::kJack, SIGTERM, " stopped moving audio: no period for 0.5 s"},
                    Case{AudioServer::kPipeWire, SIGKILL, " keeps failing: 3 xruns in a row with no audio moved"},
                    Case{AudioServer::kPipeWire, SIGTERM, " keeps failing: 3 xruns in a row with no audio moved"}),
    [](const testing::TestParamInfo<Case>& info) {
      return std::string(info.param.kind == AudioServer::kJack ? "Jack" : "PipeWire") +
             (info.param.signal == SIGKILL ? "Killed" : "Terminated");
    });

}  // namespace
}  // namespace zent::engine
