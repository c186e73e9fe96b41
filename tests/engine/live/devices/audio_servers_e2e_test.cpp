// Live sessions on the ALSA plug-ins of the audio servers desktops run:
// private JACK and PipeWire servers (tests/support/audio_servers.h), the
// engine on their PCMs, what the servers receive read back by a recorder of
// their own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio.h"
#include "shared/audio/audio_read.h"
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
// everything after it a period late): such a run is tried again, up to
// three times.
TEST(AudioServers, PlaysTheRenderBitForBit) {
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
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string differed = playAgainstRender(*server, graph, render);
      if (differed.empty()) break;
      tries += "\n" + differed;
      if (attempt == 2) ADD_FAILURE() << "three runs differed from the render:" << tries;
    }
  }
}

}  // namespace
}  // namespace zent::engine
