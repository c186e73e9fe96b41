// The frame pass's band flux, energies and chroma on a 9 s signal against a
// model of the same sums written with numpy's FFT (tempo_frames_model.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/analysis/onset_frames.h"
#include "tests/support/run_program.h"
#include "tests/support/raw_values.h"

namespace zent::engine::analysis {
namespace {

// Builds a deterministic 9 s signal at each of two sample rates, runs the frame pass on it and
// hands signal and results to a Python script as raw float files. The script's exit status is the
// verdict, and its output is printed even on success. Both rates write to the same file names, so
// the script has to finish with one rate before the next begins.
TEST(TempoFrames, AgreeWithANumpyModel) {
  for (const double rate : {44100.0, 96000.0}) {
    const size_t samples = static_cast<size_t>(9 * rate);
    std::vector<float> mono(samples);
    uint32_t seed = 11;
    for (size_t i = 0; i < samples; ++i) {
      // Unsigned overflow wraps, so the sequence is the same on each run.
      seed = seed * 1664525u + 1013904223u;
      const double noise = static_cast<int32_t>(seed) / 4294967296.0;
      // At 44100 the first 2205 of each 22050 samples are at full level and the rest at a tenth.
      const double pulse = std::fmod(static_cast<double>(i), 0.5 * rate) < 0.05 * rate ? 1.0 : 0.1;
      mono[i] = static_cast<float>(pulse * (0.3 * std::sin(0.031 * static_cast<double>(i)) + noise));
    }
    TempoFrames frames = makeTempoFrames(samples, rate);
    runFramePass(mono, rate, &frames, {});

    const std::string dir = ::testing::TempDir() + "/zent-tempo-frames";
    std::filesystem::create_directories(dir);
    zent::test::writeRawValues(dir + "/mono.f32", mono);
    std::vector<float> bands;
    // Joined without separators: order and lengths alone tell the arrays apart.
    for (const std::vector<float>* v : {&frames.lowFlux, &frames.midFlux, &frames.highFlux, &frames.lowEnergy,
                                        &frames.energy, &frames.chroma})
      bands.insert(bands.end(), v->begin(), v->end());
    zent::test::writeRawValues(dir + "/frames.f32", bands);

    const std::string script = test::sourceDir() + "/tests/engine/analysis/tempo_frames_model.py";
    const test::ProgramResult result = test::runProgram(
        "/usr/bin/python3", {script, dir, std::to_string(static_cast<int>(rate)), std::to_string(frames.frameCount)});
    EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
    std::printf("%s", result.output.c_str());
  }
}

}  // namespace
}  // namespace zent::engine::analysis
