// The fixture of the live command's end-to-end tests: a folder per test with
// a one-track graph, and runs of zent-engine live on the null device with no
// MIDI system and a normal thread class (this machine is shared).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio.h"
#include "shared/json/json.h"
#include "tests/support/run_program.h"

namespace zent::engine {

struct LiveRun {
  int status = -1;
  int signal = 0;                  // the signal that ended the process, 0 when it exited
  std::vector<std::string> lines;  // without the empty piece after the last newline
  std::string output;
};

class LiveCommand : public testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("zent-live-e2e-" + std::to_string(getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    graph = write("g.json", "{\"version\":3,\"rate\":48000,\"frames\":48000,\"tracks\":[{\"fader\":{\"value\":1}}]}");
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = (folder / name).string();
    std::ofstream(path) << text;
    return path;
  }

  // Runs live with the graph (unless the arguments name their own) and the
  // options; the input is written, then held open for holdMs.
  LiveRun live(std::vector<std::string> args, const std::string& input = {}, int holdMs = 0,
               bool withGraph = true) const {
    return liveInPieces(std::move(args), {test::InputPiece{0, input, {}}}, holdMs, withGraph);
  }

  // The same with the input written in timed pieces.
  LiveRun liveInPieces(std::vector<std::string> args, const std::vector<test::InputPiece>& pieces, int holdMs = 0,
                       bool withGraph = true) const {
    args.insert(args.begin(), "live");
    if (withGraph) {
      args.push_back("--graph");
      args.push_back(graph);
    }
    if (midiOut.empty()) {
      args.push_back("--midi-out");
      args.push_back("none");
    }
    args.push_back("--no-realtime");
    const test::ProgramResult result =
        test::runProgramInPieces(test::programPath("zent-engine"), args, pieces, holdMs);
    LiveRun run;
    run.status = result.exitStatus;
    run.signal = result.signal;
    run.output = result.output;
    for (const std::string& line : result.lines) {
      if (!line.empty()) run.lines.push_back(line);
    }
    return run;
  }

  // Writes mono audio at 48 kHz as a 32-bit float WAV in the test's folder;
  // returns its path.
  std::string writeFloatWav(const std::string& name, const std::vector<double>& samples) const {
    Audio audio;
    audio.rate = 48000;
    audio.channels.push_back(samples);
    const std::string path = (folder / name).string();
    std::string error;
    EXPECT_TRUE(writeWav(path, audio, kWavFloat32, kNoDither, 0, error)) << error;
    return path;
  }

  std::filesystem::path folder;
  std::string graph;
  std::string midiOut;  // empty: --midi-out none is added
};

// Noise in -0.4..0.4 from a linear congruential generator, each sample
// exactly a float.
inline std::vector<double> floatNoise(size_t frames, uint32_t seed) {
  std::vector<double> samples(frames);
  for (double& x : samples) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>((static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.8);
  }
  return samples;
}

inline JsonValue parsed(const std::string& line) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(parseJson(line.data(), line.size(), value, error)) << error << ": " << line;
  return value;
}

inline std::string textOf(const JsonValue& object, const char* name) {
  const JsonValue* member = jsonMember(object, name);
  return member && member->kind == JsonValue::String ? member->text : std::string("<none>");
}

}  // namespace zent::engine
