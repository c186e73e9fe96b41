// The factorisation against numpy (factorisation_reference.py) on the band
// spectrogram of a synthetic drum loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/jobs/kit/kit_factorise.h"
#include "engine/jobs/kit/kit_geometry.h"
#include "engine/jobs/kit/kit_templates.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/support/run_program.h"
#include "tests/support/raw_values.h"

namespace zent::engine::jobs {
namespace {

// Runs the split's own steps in order (geometry, band analysis, templates, first activations,
// factorisation) on three seconds of synthetic mono, and writes the inputs and results as raw
// files. A Python script then gets the directory and array sizes, and its exit status decides the
// test.
TEST(KitFactorisation, AgreesWithNumpy) {
  const size_t length = 44100 * 3;
  std::vector<float> x(length);
  for (size_t i = 0; i < length; ++i) {
    // Time restarts every 11025 samples, a quarter of a second, which gives 12 hits in the three
    // seconds. The 7919 Hz tone takes its phase from i instead, so only its envelope restarts.
    const double t = static_cast<double>(i % 11025) / 44100;
    x[i] = static_cast<float>(std::sin(2 * M_PI * 60 * t) * std::exp(-t / 0.1) +
                              0.2 * std::sin(2 * M_PI * 7919 * static_cast<double>(i) / 44100) * std::exp(-t / 0.02));
  }
  const KitGeometry g = makeKitGeometry(44100, 1, length, 2);
  const size_t k = g.bands.size(), j = g.slots, frames = g.frames;
  std::vector<float> v(frames * k);
  analyseKitFrames(g, {x}, 0, frames, v);
  std::vector<double> w0, onset, h0;
  prepareKitTemplates(g, w0, onset);
  initialKitActivations(v, frames, k, onset, h0);

  const std::string dir = ::testing::TempDir() + "/zent-kit-factorisation";
  std::filesystem::create_directories(dir);
  zent::test::writeRawValues(dir + "/v.f32", v);
  zent::test::writeRawValues(dir + "/w0.f64", w0);
  zent::test::writeRawValues(dir + "/onset.f64", onset);
  zent::test::writeRawValues(dir + "/h0.f64", h0);
  const Job job = test::makeJob("stemvane-kit", 44100);
  for (const int last : {1, 40}) {
    // factoriseKit changes w and h in place, so each run needs fresh copies; otherwise the run to
    // 40 would start from the result of the run to 1.
    std::vector<double> w = w0, h = h0;
    factoriseKit(v, frames, k, j, w, w0, h, 2, job, last);
    zent::test::writeRawValues(dir + "/w" + std::to_string(last) + ".f64", w);
    zent::test::writeRawValues(dir + "/h" + std::to_string(last) + ".f64", h);
  }
  const std::string script = zent::test::sourceDir() + "/tests/engine/jobs/kit/factorisation_reference.py";
  const zent::test::ProgramResult result = zent::test::runProgram(
      "/usr/bin/python3", {script, dir, std::to_string(frames), std::to_string(k), std::to_string(j)});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
  // Printed on success too, so the script's figures show in the log.
  std::printf("%s", result.output.c_str());
}

}  // namespace
}  // namespace zent::engine::jobs
