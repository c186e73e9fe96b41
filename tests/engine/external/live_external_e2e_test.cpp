// Runs live_external_e2e_test.py (zent-engine live and render with a
// plug-in insert and a real zent-plugin-host, and the audio threads' system
// calls under strace) against the built programs, one test per class.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

class ExternalEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(ExternalEndToEnd, Pass) {
  const std::string script = zent::test::sourceDir() + "/tests/engine/external/live_external_e2e_test.py";
  const zent::test::ProgramResult result = zent::test::runProgram(
      "/usr/bin/python3", {script, GetParam()}, {},
      {"ZENT_ENGINE=" + zent::test::programPath("zent-engine"),
       "ZENT_PLUGIN_HOST=" + zent::test::programPath("zent-plugin-host")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
  // A class whose tool is missing here says why, and counts as skipped.
  const size_t skipped = result.errors.find("skipped '");
  if (skipped != std::string::npos) {
    GTEST_SKIP() << result.errors.substr(skipped, result.errors.find('\n', skipped) - skipped);
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, ExternalEndToEnd, ::testing::Values("Live", "Render", "Trace"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
