// Runs the plug-in host's end-to-end tests (host_e2e_test.py, through the
// Python frame peer frame_peer.py) against the built program, one test per
// class.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

class HostEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(HostEndToEnd, Pass) {
  const std::string script = zent::test::sourceDir() + "/tests/host/host_e2e_test.py";
  const zent::test::ProgramResult result =
      zent::test::runProgram("/usr/bin/python3", {script, GetParam()}, {},
                             {"ZENT_PLUGIN_HOST=" + zent::test::programPath("zent-plugin-host")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
}

INSTANTIATE_TEST_SUITE_P(Classes, HostEndToEnd, ::testing::Values("CommandLine", "Serving", "Exits"));

}  // namespace
