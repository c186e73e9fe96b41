// Runs live_external_e2e_test.py (zent-engine live with a plug-in insert and
// a real zent-plugin-host) against the built programs, one test per class.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

TEST(LiveExternal, Live) {
  const std::string script = zent::test::sourceDir() + "/tests/engine/external/live_external_e2e_test.py";
  const zent::test::ProgramResult result = zent::test::runProgram(
      "/usr/bin/python3", {script, "Live"}, {},
      {"ZENT_ENGINE=" + zent::test::programPath("zent-engine"),
       "ZENT_PLUGIN_HOST=" + zent::test::programPath("zent-plugin-host")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
}

}  // namespace
