// Runs the plug-in host's end-to-end tests (host_e2e_test.py and, with the
// test plug-ins, clap_e2e_test.py and vst3_e2e_test.py, both through the Python frame peer
// frame_peer.py) against the built program, one test per class.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

struct ScriptClass {
  const char* script;
  const char* name;
};

void PrintTo(const ScriptClass& c, std::ostream* os) { *os << c.script << " " << c.name; }

class HostEndToEnd : public ::testing::TestWithParam<ScriptClass> {};

TEST_P(HostEndToEnd, Pass) {
  const std::string script = zent::test::sourceDir() + "/tests/host/" + GetParam().script;
  const zent::test::ProgramResult result =
      zent::test::runProgram("/usr/bin/python3", {script, GetParam().name}, {},
                             {"ZENT_PLUGIN_HOST=" + zent::test::programPath("zent-plugin-host")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
}

INSTANTIATE_TEST_SUITE_P(Classes, HostEndToEnd,
                         ::testing::Values(ScriptClass{"host_e2e_test.py", "CommandLine"},
                                           ScriptClass{"host_e2e_test.py", "Serving"},
                                           ScriptClass{"host_e2e_test.py", "Exits"},
                                           ScriptClass{"clap_e2e_test.py", "Scan"},
                                           ScriptClass{"clap_e2e_test.py", "Loaded"},
                                           ScriptClass{"clap_e2e_test.py", "Faults"},
                                           ScriptClass{"clap_e2e_test.py", "Lanes"},
                                           ScriptClass{"ara_e2e_test.py", "Ara"},
                                           ScriptClass{"vst3_e2e_test.py", "Scan"},
                                           ScriptClass{"vst3_e2e_test.py", "Loaded"},
                                           ScriptClass{"vst3_e2e_test.py", "Split"}),
                         [](const auto& info) { return std::string(info.param.script).substr(0, 4) + info.param.name; });

}  // namespace
