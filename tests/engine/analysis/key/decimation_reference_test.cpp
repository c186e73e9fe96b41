// The key analysis's decimation taps and output against numpy's sinc, Hann
// and convolve (decimation_model.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/analysis/key/decimate.h"
#include "tests/support/run_program.h"
#include "tests/support/raw_values.h"

namespace zent::engine::analysis {
namespace {

TEST(KeyDecimation, AgreesWithNumpy) {
  // 20001 leaves a remainder of 1 for both factors, so the input does not end on a whole output
  // step.
  std::vector<float> x(20001);
  uint32_t seed = 3;
  // Unsigned wrap-around makes the sequence repeatable; the signed view over 2^32 spans -0.5 to
  // 0.5.
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(seed) / 4294967296.0);
  }
  const std::string dir = ::testing::TempDir() + "/zent-key-decimation";
  std::filesystem::create_directories(dir);
  zent::test::writeRawValues(dir + "/x.f32", x);
  // The script is given only the directory, so each file must be written before it starts, with
  // the factor in its name.
  for (const int factor : {2, 4}) {
    zent::test::writeRawValues(dir + "/taps" + std::to_string(factor) + ".f64", keyDecimationTaps(factor));
    zent::test::writeRawValues(dir + "/y" + std::to_string(factor) + ".f32", decimateForKey(x, factor));
  }
  const std::string script = test::sourceDir() + "/tests/engine/analysis/key/decimation_model.py";
  const test::ProgramResult result = test::runProgram("/usr/bin/python3", {script, dir});
  // The script's exit status is the verdict; its output is printed below on a pass too.
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
  std::printf("%s", result.output.c_str());
}

}  // namespace
}  // namespace zent::engine::analysis
