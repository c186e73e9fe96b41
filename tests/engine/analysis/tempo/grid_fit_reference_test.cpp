// fitBeatGrid on onsets with a known period, weights and jitter (no
// outlier, no groove) against numpy's weighted least-squares line
// (grid_fit_model.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/analysis/tempo/grid_fit.h"
#include "tests/support/run_program.h"

namespace zent::engine::analysis {
namespace {

TEST(FitBeatGrid, AgreesWithNumpysWeightedLine) {
  const double period = 0.4873, start = 1.25;
  // Per position of the 8-beat cycle, five onsets with jitter 1, -2, 0, 2,
  // -1 ms (times a factor of the position): median 0, and no slope or offset
  // against the beat index, so the line through them is the true one.
  const double pattern[5] = {1, -2, 0, 2, -1};
  std::vector<WeightedOnset> onsets;
  std::vector<double> beats;
  for (int k = 0; k < 40; ++k) {
    const int position = k % 8, round = k / 8;
    const double jitter = 0.001 * pattern[round] * (1 + 0.25 * position);
    onsets.push_back({start + k * period + jitter, 0.5 + 0.3 * position});
    beats.push_back(start + k * period);
  }
  std::optional<GridFit> fit;
  fitBeatGrid(fit, onsets, beats, std::nullopt, 32, false);
  ASSERT_TRUE(fit);

  const std::string dir = ::testing::TempDir() + "/zent-grid-fit";
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen((dir + "/grid.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "%.17g %.17g %.17g %.17g\n", fit->period, fit->anchor, fit->spread, beats[0]);
  for (const WeightedOnset& o : onsets) std::fprintf(f, "%.17g %.17g\n", o.time, o.weight);
  std::fclose(f);
  const std::string script = test::sourceDir() + "/tests/engine/analysis/tempo/grid_fit_model.py";
  const test::ProgramResult result = test::runProgram("/usr/bin/python3", {script, dir + "/grid.txt"});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
  std::printf("%s", result.output.c_str());
}

}  // namespace
}  // namespace zent::engine::analysis
