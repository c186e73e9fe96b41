// Runs sample_instruments_reference_test.py (numpy references of the
// "zent-loops" and "zent-drums" renders) against the built engine, one test
// per class.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

class SampleInstrumentReferences : public ::testing::TestWithParam<const char*> {};

TEST_P(SampleInstrumentReferences, Pass) {
  const std::string script = zent::test::sourceDir() + "/tests/engine/instruments/sample_instruments_reference_test.py";
  const zent::test::ProgramResult result =
      zent::test::runProgram("/usr/bin/python3", {script, GetParam()}, {},
                             {"ZENT_ENGINE=" + zent::test::programPath("zent-engine")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
}

INSTANTIATE_TEST_SUITE_P(Classes, SampleInstrumentReferences, ::testing::Values("Loops", "Drums"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
