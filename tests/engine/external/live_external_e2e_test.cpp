// Runs live_external_e2e_test.py (zent-engine live and render with a
// plug-in insert and a real zent-plugin-host) against the built programs,
// one test per class.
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
}

INSTANTIATE_TEST_SUITE_P(Classes, ExternalEndToEnd, ::testing::Values("Live", "Render"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
