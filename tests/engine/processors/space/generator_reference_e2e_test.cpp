// Runs generator_reference_test.py (scipy's Welch spectrum and analytic
// signal) against the built engine, one test class per case.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

class GeneratorReferences : public ::testing::TestWithParam<const char*> {};

TEST_P(GeneratorReferences, Pass) {
  const std::string script = zent::test::sourceDir() + "/tests/engine/processors/space/generator_reference_test.py";
  const zent::test::ProgramResult result =
      zent::test::runProgram("/usr/bin/python3", {script, GetParam()}, {},
                             {"ZENT_ENGINE=" + zent::test::programPath("zent-engine")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
}

INSTANTIATE_TEST_SUITE_P(Classes, GeneratorReferences, ::testing::Values("Pink", "Sweep"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
