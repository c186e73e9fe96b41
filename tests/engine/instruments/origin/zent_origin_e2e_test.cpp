// Runs zent_origin_reference_test.py (numpy references of a sample-playing
// layer, a tone's pitch, slices, pulse steps, grains and repeatability)
// against the built engine.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

TEST(ZentOriginReference, RenderedSound) {
  const std::string script =
      zent::test::sourceDir() + "/tests/engine/instruments/origin/zent_origin_reference_test.py";
  const zent::test::ProgramResult result = zent::test::runProgram(
      "/usr/bin/python3", {script}, {}, {"ZENT_ENGINE=" + zent::test::programPath("zent-engine")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
}

}  // namespace
