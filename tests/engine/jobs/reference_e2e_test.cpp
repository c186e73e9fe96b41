// Runs the job reference tests (jobs_reference_test.py: ffmpeg, BS.1770's
// K-weighting and numpy as references) against the built engine, one test
// class per case.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

class JobReferences : public ::testing::TestWithParam<const char*> {};

TEST_P(JobReferences, Pass) {
  const std::string script = zent::test::sourceDir() + "/tests/engine/jobs/jobs_reference_test.py";
  const zent::test::ProgramResult result =
      zent::test::runProgram("/usr/bin/python3", {script, GetParam()}, {},
                             {"ZENT_ENGINE=" + zent::test::programPath("zent-engine")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
  std::printf("%s", result.output.c_str());
}

INSTANTIATE_TEST_SUITE_P(Classes, JobReferences,
                         ::testing::Values("Measure", "Resample", "FoldAndLevels", "InputChannels"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
