// Live sessions on the ALSA plug-ins of the audio servers desktops run:
// private JACK and PipeWire servers (tests/support/audio_servers.h), the
// engine on their PCMs, what the servers receive read back by a recorder of
// their own.

#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio.h"
#include "shared/audio/audio_read.h"
#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/audio_servers.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

using test::AudioServer;

const AudioServer::Kind kServers[] = {AudioServer::kJack, AudioServer::kPipeWire};

// Noise in -0.4..0.4, each sample exactly a float.
std::vector<double> noise(size_t frames, uint32_t seed) {
  std::vector<double> samples(frames);
  for (double& x : samples) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>((static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.8);
  }
  return samples;
}

// A one-track graph at 48 kHz in 32-bit precision playing `frames` of a
// stereo noise source from frame 0.
std::string writeGraph(const test::TempDir& dir, int frames) {
  Audio source;
  source.rate = 48000;
  source.channels = {noise(frames, 7), noise(frames, 11)};
  std::string error;
  EXPECT_TRUE(writeWav(dir.path("noise.wav"), source, kWavFloat32, kNoDither, 0, error)) << error;
  const std::string graph = "{\"version\":3,\"rate\":48000,\"frames\":" + std::to_string(frames) +
                            ",\"precision\":32,\"sources\":[\"" + dir.path("noise.wav") +
                            "\"],\"tracks\":[{\"fader\":{\"value\":0.7},\"clips\":[{\"source\":0,\"at\":0,"
                            "\"length\":" +
                            std::to_string(frames) + "}]}]}";
  test::writeFile(dir.path("g.json"), {graph.begin(), graph.end()});
  return dir.path("g.json");
}

// The first frame of interleaved stereo samples that is not silent; the
// size in frames when there is none.
size_t firstSound(const std::vector<float>& samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != 0.0f) return i / 2;
  }
  return samples.size() / 2;
}

// Plays the graph from its start on the server's PCM and compares what the
// server received with the render; empty when every frame is equal, else
// what differed.
std::string playAgainstRender(AudioServer& server, const std::string& graph, const Audio& render) {
  std::string error;
  if (!server.startRecording(error)) return error;
  const test::ProgramResult run =
      test::runProgram(test::programPath("zent-engine"),
                       {"live", "--device", "alsa", "--name", server.pcm(), "--graph", graph, "--block", "256",
                        "--play", "--seconds", "1.5", "--no-realtime", "--midi-out", "none"},
                       {}, server.environment(), 3000);
  const std::vector<float> heard = server.stopRecording(error);
  const size_t stopped = run.output.find("{\"ok\":true,\"event\":\"stopped\"");
  if (run.exitStatus != 0 || stopped == std::string::npos) return "the session failed: " + run.output + run.errors;
  const std::string summary = run.output.substr(stopped);
  if (heard.empty()) return error;

  const size_t frames = render.channels[0].size();
  size_t renderStart = 0;
  while (renderStart < frames && render.channels[0][renderStart] == 0.0 && render.channels[1][renderStart] == 0.0) {
    ++renderStart;
  }
  const size_t start = firstSound(heard);
  const size_t length = frames - renderStart;
  if (heard.size() / 2 < start + length) {
    return "the server received " + std::to_string(heard.size() / 2) + " frames, sound from " + std::to_string(start) +
           "; " + summary;
  }
  for (size_t f = 0; f < length; ++f) {
    for (size_t c = 0; c < 2; ++c) {
      const float expected = static_cast<float>(render.channels[c][renderStart + f]);
      const float got = heard[2 * (start + f) + c];
      if (got != expected) {
        return "frame " + std::to_string(f) + " channel " + std::to_string(c) + ": " + std::to_string(got) +
               " against " + std::to_string(expected) + "; " + summary;
      }
    }
  }
  return {};
}

// What the server receives from a session that plays the graph from its
// start equals the offline render bit for bit: the server passes float32
// through, and the engine's blocks of 256 give what the render's give. A
// run on a busy machine may lose a period to the server's clock (a hole, or
// everything after it a period late; under load, also in the first half
// second, before the device counts late periods): such a run is tried
// again, up to kTries times.
TEST(AudioServers, PlaysTheRenderBitForBit) {
  constexpr int kTries = 5;
  for (const AudioServer::Kind kind : kServers) {
    test::TempDir dir;
    const int frames = 48000;
    const std::string graph = writeGraph(dir, frames);
    const test::ProgramResult rendered =
        test::runProgram(test::programPath("zent-engine"), {"render", graph, dir.path("render.wav"), "--bits", "32f"});
    ASSERT_EQ(rendered.exitStatus, 0) << rendered.output;
    Audio render;
    std::string error;
    ASSERT_TRUE(readAudioFile(dir.path("render.wav"), render, error)) << error;
    ASSERT_EQ(render.channels.size(), 2u);
    ASSERT_EQ(render.channels[0].size(), static_cast<size_t>(frames));

    const std::unique_ptr<AudioServer> server = AudioServer::start(kind, {48000, 256, 2}, error);
    ASSERT_TRUE(server) << error;
    SCOPED_TRACE(server->title());
    std::string tries;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      const std::string differed = playAgainstRender(*server, graph, render);
      if (differed.empty()) break;
      tries += "\n" + differed;
      if (attempt == kTries - 1) ADD_FAILURE() << kTries << " runs differed from the render:" << tries;
    }
  }
}

// The device `devices` lists under the id, as its JSON text (a device's
// object holds no other object); empty when it is not listed.
std::string listedDevice(const std::string& line, const std::string& id) {
  JsonValue json;
  std::string error;
  EXPECT_TRUE(parseJson(line.data(), line.size(), json, error)) << error << ": " << line;
  const std::string key = "{\"backend\":\"alsa\",\"id\":\"" + id + "\",";
  const size_t at = line.find(key);
  return at == std::string::npos ? std::string() : line.substr(at, line.find('}', at) + 1 - at);
}

// What `devices` can know of a server through its plug-in: JACK's runs at
// the server's rate and periods from the server's up, which it lists as
// its current rate; PipeWire's opens at any rate, format and up to 64
// channels, and the listing says that these are the plug-in's limits and
// that PipeWire converts what it is given (here at 44.1 kHz, where a 48 kHz
// session plays resampled). Probing a JACK PCM whose server does not run
// prints nothing on standard error.
TEST(AudioServers, DevicesListWhatThePlugInsTell) {
  const std::string every = "[8000,11025,16000,22050,32000,44100,48000,88200,96000,176400,192000,352800,384000]";
  const struct {
    AudioServer::Kind kind;
    int rate;
    std::string listed;
  } cases[] = {
      {AudioServer::kJack, 48000,
       "{\"backend\":\"alsa\",\"id\":\"zent_jack\",\"name\":\"Zent test JACK\",\"inputs\":2,\"outputs\":2,"
       "\"defaultInput\":false,\"defaultOutput\":false,\"rates\":[48000],\"currentRate\":48000,\"minBlock\":256,"
       "\"maxBlock\":8192,\"blocks\":[256,512,1024,2048,4096,8192],\"modes\":[],\"formats\":[\"float32\"]}"},
      {AudioServer::kJack, 44100,
       "{\"backend\":\"alsa\",\"id\":\"zent_jack\",\"name\":\"Zent test JACK\",\"inputs\":2,\"outputs\":2,"
       "\"defaultInput\":false,\"defaultOutput\":false,\"rates\":[44100],\"currentRate\":44100,\"minBlock\":256,"
       "\"maxBlock\":8192,\"blocks\":[256,512,1024,2048,4096,8192],\"modes\":[],\"formats\":[\"float32\"]}"},
      {AudioServer::kPipeWire, 44100,
       "{\"backend\":\"alsa\",\"id\":\"zent_pipewire\",\"name\":\"Zent test PipeWire\",\"inputs\":64,"
       "\"outputs\":64,\"defaultInput\":false,\"defaultOutput\":false,\"rates\":" +
           every +
           ",\"currentRate\":0,\"minBlock\":1,\"maxBlock\":8192,\"blocks\":[1,16,32,64,128,256,512,1024,2048,"
           "4096,8192],\"modes\":[],\"formats\":[\"float32\",\"int32\",\"int24\",\"int16\"],\"note\":\"PipeWire's "
           "plug-in: its limits, not the server's; the server converts a stream at another rate to its own, which "
           "ALSA does not tell\"}"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::unique_ptr<AudioServer> server = AudioServer::start(c.kind, {c.rate, 256, 2}, error);
    ASSERT_TRUE(server) << error;
    SCOPED_TRACE(server->title() + " at " + std::to_string(c.rate));
    // A JACK PCM next to the server's own: on PipeWire, on a JACK server
    // nobody runs.
    test::TempDir dir;
    const std::string nobody =
        "pcm.zent_nobody {\n  type jack\n  playback_ports { 0 \"system:playback_1\" }\n"
        "  hint { show on description \"Zent nobody\" }\n}\n";
    test::writeFile(dir.path("nobody.conf"), {nobody.begin(), nobody.end()});
    std::vector<std::string> environment = server->environment();
    for (std::string& entry : environment) {
      if (entry.rfind("ALSA_CONFIG_PATH=", 0) == 0) entry += ":" + dir.path("nobody.conf");
    }
    if (c.kind == AudioServer::kPipeWire) environment.push_back("JACK_DEFAULT_SERVER=zent-nobody");
    const test::ProgramResult run =
        test::runProgram(test::programPath("zent-engine"), {"devices", "--backend", "alsa"}, {}, environment);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    EXPECT_EQ(listedDevice(run.lines[0], server->pcm()), c.listed);
    if (c.kind == AudioServer::kPipeWire) {
      EXPECT_EQ(listedDevice(run.lines[0], "zent_nobody"), "") << "a server that does not run is not listed";
    }
    EXPECT_EQ(run.errors, "") << "nothing on standard error";
  }
}

// A server that does not run: the PCM is missing on both (PipeWire's
// plug-in answers -EHOSTDOWN, JACK's -ENOENT), and the session says so.
TEST(AudioServers, AServerThatDoesNotRunIsMissing) {
  const struct {
    AudioServer::Kind kind;
    std::string line;
  } cases[] = {
      {AudioServer::kJack,
       "{\"ok\":false,\"error\":\"ALSA: cannot open Zent test JACK for playback (No such file or directory)\","
       "\"code\":\"missing\"}"},
      {AudioServer::kPipeWire,
       "{\"ok\":false,\"error\":\"ALSA: cannot open Zent test PipeWire for playback (Host is down: its sound "
       "server is not running)\",\"code\":\"missing\"}"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::unique_ptr<AudioServer> server = AudioServer::start(c.kind, {48000, 256, 2}, error);
    ASSERT_TRUE(server) << error;
    SCOPED_TRACE(server->title());
    test::TempDir dir;
    const std::string graph = writeGraph(dir, 4800);
    server->kill(SIGTERM);  // a clean end: a killed jackd leaves its entry in JACK's registry
    ASSERT_TRUE(server->ended(5000));
    const test::ProgramResult run = test::runProgram(test::programPath("zent-engine"),
                                                     {"live", "--device", "alsa", "--name", server->pcm(), "--graph",
                                                      graph, "--no-realtime", "--midi-out", "none"},
                                                     {}, server->environment());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, c.line + "\n");
  }
}

}  // namespace
}  // namespace zent::engine
