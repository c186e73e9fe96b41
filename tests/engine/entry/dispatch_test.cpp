#include <gtest/gtest.h>

#include "engine/entry/dispatch.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

const std::string kVersionLine =
    "{\"ok\":true,\"version\":\"1.0.1\",\"engine\":\"zent-engine\",\"milestone\":1,"
    "\"decoders\":[\"wav\",\"aiff\",\"w64\",\"caf\",\"flac\",\"mp3\",\"aac\",\"alac\",\"vorbis\",\"opus\"],"
    "\"jobs\":[\"measure\",\"src\",\"varispeed\",\"stretch\",\"tune-render\",\"mix-clips\",\"pre-print\","
    "\"analyse\",\"key\",\"pitch\",\"thirds\",\"match-eq\",\"analyse-mix\",\"codec-measure\",\"transcode\","
    "\"fold\",\"levels\",\"stemvane\",\"stemvane-model\",\"stemvane-kit\",\"hits\",\"repair\",\"voxolve\","
    "\"spectral\",\"vocal-fix\"],"
    "\"formats\":[\"wav\",\"bwf\",\"aiff\",\"flac\",\"mp3\",\"aac\",\"adm\"],"
    "\"aacKbps\":[128,160,192,256,320],"
    "\"features\":[\"deliveries\",\"slices\"]}";

const std::string kUsageLine =
    "{\"ok\":false,\"error\":\"usage: zent-engine --version | zent-engine render <graph.json> <out.wav> [options] | "
    "zent-engine decode <in> <out.wav> [options] | zent-engine job <job.json> <blob.bin> <out.wav> [options] | "
    "zent-engine live [options] | zent-engine devices [options] | zent-engine midi-outputs [--test] | "
    "zent-engine roundtrip [options] | zent-engine bench [options] | zent-engine figures [--quick]\"}";

class EngineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = test::programPath("zent-engine");
  }
  test::ProgramResult run(const std::vector<std::string>& args) { return test::runProgram(path_, args); }
  std::string path_;
};

TEST(Dispatch, UsageTextIsTheFixedSentence) {
  const std::string line = usageLine();
  const size_t start = line.find("usage:");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(line.size() - start - 2, 381u);  // the text without its closing quote and brace
  EXPECT_EQ(line, kUsageLine);
}

TEST_F(EngineProgram, VersionLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "render", "x"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, kVersionLine + "\n");
    EXPECT_TRUE(result.errors.empty());
  }
}

TEST_F(EngineProgram, UnknownOrMissingSubCommandPrintsUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"Render"}, {"render "}, {" render"}, {"renderx"}, {"rend"}, {"help"},
      {"--Version"}, {"--version="}, {"figures2"}, {"decode=1"},
  };
  for (const auto& args : cases) {
    const auto result = run(args);
    EXPECT_EQ(result.exitStatus, 1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(result.output, kUsageLine + "\n") << (args.empty() ? "(none)" : args[0]);
  }
}

TEST_F(EngineProgram, EverySubCommandIsReached) {
  // Each sub-command answers for itself: never with the usage line.
  for (const char* name :
       {"render", "decode", "job", "live", "devices", "midi-outputs", "roundtrip", "bench", "figures"}) {
    // bench with no block sizes prints only its header, and figures its
    // error line for a bad argument, not minutes of runs.
    const std::string command = name;
    const auto result = command == "bench"     ? run({name, "--blocks", ""})
                        : command == "figures" ? run({name, "--bad"})
                                               : run({name});
    EXPECT_NE(result.output, kUsageLine + "\n") << name;
    ASSERT_FALSE(result.lines.empty()) << name;
    EXPECT_EQ(result.lines.back().rfind("{", 0), 0u) << name;
  }
}

}  // namespace
}  // namespace zent::engine
