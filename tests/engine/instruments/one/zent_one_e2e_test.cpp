// Runs zent_one_reference_test.py (numpy references of sine notes, a chord,
// the arpeggiator's onsets and the echo's repeat) against the built engine.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

TEST(ZentOneReference, RenderedSound) {
  const std::string script = zent::test::sourceDir() + "/tests/engine/instruments/one/zent_one_reference_test.py";
  const zent::test::ProgramResult result = zent::test::runProgram(
      "/usr/bin/python3", {script}, {}, {"ZENT_ENGINE=" + zent::test::programPath("zent-engine")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
}

}  // namespace
