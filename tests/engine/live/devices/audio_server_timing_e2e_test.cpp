// Dropouts and latency on the PCMs of private JACK and PipeWire servers
// (tests/support/audio_servers.h). Neither plug-in passes an xrun up when a
// cycle of its server goes by without the engine's audio: a session held
// stopped (SIGSTOP) for 150 ms mid-run leaves such a hole, which the device
// counts from its clock. And the latency the device declares once running
// is what the round trip through a loopback of the server measures, within
// one block, with --block equal to the server's period.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/audio_servers.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

using test::AudioServer;

constexpr int kPeriod = 256;
const AudioServer::Kind kServers[] = {AudioServer::kJack, AudioServer::kPipeWire};

JsonValue parsed(const std::string& line) {
  JsonValue value;
  std::string error;
  parseJson(line.data(), line.size(), value, error);
  return value;
}

// The last line holding `needle`, parsed; Null when none.
JsonValue lastLineWith(const test::ProgramResult& run, const std::string& needle) {
  for (auto line = run.lines.rbegin(); line != run.lines.rend(); ++line) {
    if (line->find(needle) != std::string::npos) return parsed(*line);
  }
  return JsonValue();
}

double number(const JsonValue& value, const char* name) {
  const JsonValue* member = jsonMember(value, name);
  return member != nullptr ? member->number : NAN;
}

class AudioServerTiming : public testing::TestWithParam<AudioServer::Kind> {};

// The engine stopped for 150 ms a second in, at the default block of 64:
// the server plays a hole, and `stopped` counts it (an xrun, or periods the
// device's clock shows late) while the session plays on to its end.
TEST_P(AudioServerTiming, AHeldEngineCountsItsDropouts) {
  std::string error;
  const std::unique_ptr<AudioServer> server = AudioServer::start(GetParam(), {48000, kPeriod, 2}, error);
  ASSERT_TRUE(server) << error;
  test::TempDir dir;
  const std::string graph = "{\"version\":3,\"rate\":48000,\"frames\":480000,\"tracks\":[{\"fader\":{\"value\":1}}]}";
  test::writeFile(dir.path("g.json"), {graph.begin(), graph.end()});
  test::InputPiece hold;
  hold.atMs = 1000;
  hold.held = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  const test::ProgramResult run =
      test::runProgramInPieces(test::programPath("zent-engine"),
                               {"live", "--device", "alsa", "--name", server->pcm(), "--graph", dir.path("g.json"),
                                "--play", "--seconds", "2", "--no-realtime", "--midi-out", "none"},
                               {hold}, 4000, server->environment());
  SCOPED_TRACE(server->title() + "\n" + run.output + run.errors);
  EXPECT_EQ(run.exitStatus, 0);
  const JsonValue stopped = lastLineWith(run, "\"event\":\"stopped\"");
  ASSERT_EQ(stopped.kind, JsonValue::Object);
  EXPECT_TRUE(jsonMember(stopped, "ok")->boolean);
  EXPECT_GE(number(stopped, "dropouts") + number(stopped, "late"), 1.0);
}

// Finds the engine's JACK ports as they appear and connects its first
// output to its first input, until `done`.
void loopJackPorts(const AudioServer& server, const std::atomic<bool>& done) {
  while (!done.load()) {
    std::string out, in;
    std::istringstream ports(server.tool("jack_lsp", {}).output);
    for (std::string port; std::getline(ports, port);) {
      if (port.find(".P.") != std::string::npos && port.find(":out_000") != std::string::npos) out = port;
      if (port.find(".C.") != std::string::npos && port.find(":in_000") != std::string::npos) in = port;
    }
    if (!out.empty() && !in.empty() && server.tool("jack_connect", {out, in}).exitStatus == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What one round trip through the server's loopback says; empty when the
// device declared what came back within a block.
std::string roundTrip(const AudioServer& server) {
  std::atomic<bool> done{false};
  std::thread looping;
  if (server.kind() == AudioServer::kJack) looping = std::thread([&] { loopJackPorts(server, done); });
  const test::ProgramResult run = test::runProgram(test::programPath("zent-engine"),
                                                   {"roundtrip", "--device", "alsa", "--name", server.pcm(), "--block",
                                                    std::to_string(kPeriod), "--no-realtime"},
                                                   {}, server.environment());
  done.store(true);
  if (looping.joinable()) looping.join();
  const JsonValue result = run.lines.empty() ? JsonValue() : parsed(run.lines.front());
  const bool heard = result.kind == JsonValue::Object && jsonMember(result, "heard")->boolean;
  if (run.exitStatus == 0 && heard && number(result, "measured") > 0.0 &&
      std::fabs(number(result, "difference")) <= kPeriod) {
    return {};
  }
  return "exit " + std::to_string(run.exitStatus) + ": " + run.output + run.errors;
}

// The round trip through the server's own loopback (on JACK the engine's
// output port connected to its input port; on PipeWire the capture stream
// takes the null sink's monitor) with --block equal to the server's period:
// what the device declares once running is what comes back, within a block.
// A run whose server lost cycles while it measured (a busy machine) shifts
// what comes back: such a run is tried again, up to kTries times.
TEST_P(AudioServerTiming, DeclaresTheRoundTripWithinABlock) {
  constexpr int kTries = 5;
  std::string error;
  const std::unique_ptr<AudioServer> server = AudioServer::start(GetParam(), {48000, kPeriod, 2}, error);
  ASSERT_TRUE(server) << error;
  SCOPED_TRACE(server->title());
  std::string tries;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const std::string failed = roundTrip(*server);
    if (failed.empty()) return;
    tries += "\n" + failed;
  }
  ADD_FAILURE() << kTries << " round trips missed the declared latency by more than a block:" << tries;
}

INSTANTIATE_TEST_SUITE_P(Servers, AudioServerTiming, testing::ValuesIn(kServers),
                         [](const testing::TestParamInfo<AudioServer::Kind>& info) {
                           return std::string(info.param == AudioServer::kJack ? "Jack" : "PipeWire");
                         });

}  // namespace
}  // namespace zent::engine
