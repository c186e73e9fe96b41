// Runs smooth_reference_test.py (scipy's short-time Fourier transform at
// the smoother's frame size) against the built engine.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

TEST(SmoothReference, Reduction) {
  const std::string script = zent::test::sourceDir() + "/tests/engine/processors/enhancers/smooth_reference_test.py";
  const zent::test::ProgramResult result =
      zent::test::runProgram("/usr/bin/python3", {script, "Reduction"}, {},
                             {"ZENT_ENGINE=" + zent::test::programPath("zent-engine")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
}

}  // namespace
