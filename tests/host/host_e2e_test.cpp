// Runs the plug-in host's end-to-end tests (host_e2e_test.py and, with the
// test plug-ins, clap_e2e_test.py, vst3_e2e_test.py, ara_e2e_test.py,
// editor_e2e_test.py and au_e2e_test.py, all through the Python frame peer frame_peer.py)
// against the built program, one test per class. A class that cannot run
// here says why ("editor tests skipped: ...") and is reported as skipped.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

// Turns a pair of Python script and unittest class into one GoogleTest case. The case starts
// python3 with the two names, passes the host program's path in ZENT_PLUGIN_HOST and judges the
// run by its exit status. The script's output goes into the failure message, and its error stream
// is searched for the reason of a skip.
struct ScriptClass {
  const char* script;
  const char* name;
};

// GoogleTest finds this by argument-dependent lookup and prints the names with a failure;
// otherwise it would show the struct's raw bytes.
void PrintTo(const ScriptClass& c, std::ostream* os) { *os << c.script << " " << c.name; }

class HostEndToEnd : public ::testing::TestWithParam<ScriptClass> {};

TEST_P(HostEndToEnd, Pass) {
  const std::string script = zent::test::sourceDir() + "/tests/host/" + GetParam().script;
  const zent::test::ProgramResult result =
      zent::test::runProgram("/usr/bin/python3", {script, GetParam().name}, {},
                             {"ZENT_PLUGIN_HOST=" + zent::test::programPath("zent-plugin-host")});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
  const size_t skipped = result.errors.find("editor tests skipped: ");
  // unittest also exits with 0 when tests were skipped, so its summary is checked for "OK
  // (skipped=" too. A failing run stays a failure even if it printed a skip reason.
  if (result.exitStatus == 0 && skipped != std::string::npos && result.errors.find("OK (skipped=") != std::string::npos) {
    // Takes the reason up to the end of its line; with no newline left, `substr` stops at the end
    // of the text.
    GTEST_SKIP() << result.errors.substr(skipped, result.errors.find('\n', skipped) - skipped);
  }
}

// The name is the script's first four characters and the class, such as clapScan and vst3Scan.
// Names in a suite must be unique, and the class alone would give Scan three times.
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
                                           ScriptClass{"vst3_e2e_test.py", "Split"},
                                           ScriptClass{"editor_e2e_test.py", "ClapEditor"},
                                           ScriptClass{"editor_e2e_test.py", "Vst3Editor"},
                                           ScriptClass{"editor_e2e_test.py", "LostDisplay"},
                                           ScriptClass{"editor_e2e_test.py", "FreshDisplay"},
                                           ScriptClass{"editor_e2e_test.py", "NoDisplay"},
                                           ScriptClass{"au_e2e_test.py", "Scan"},
                                           ScriptClass{"au_e2e_test.py", "Load"}),
                         [](const auto& info) { return std::string(info.param.script).substr(0, 4) + info.param.name; });

}  // namespace
