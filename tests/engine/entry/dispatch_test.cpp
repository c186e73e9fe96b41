#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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
    "\"aacKbps\":[64,96,128,160,192,256,320],"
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

// A sub-command that reads an environment variable refuses a value it does
// not take before anything else (each call below would otherwise print its
// own line); the other sub-commands, and the empty value, go on as without
// the variable.
TEST_F(EngineProgram, EnvironmentValuesNotTakenAreRefusedFirst) {
  // Each sub-command with arguments that answer at once.
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"render"}, {"decode"}, {"job"}, {"live"}, {"devices", "--no-probe"},
      {"midi-outputs", "--test"}, {"roundtrip", "--bad"}, {"bench", "--blocks", ""}, {"figures", "--bad"}};
  struct Variable {
    std::string name;
    std::string takes;
    std::vector<std::string> readers;
    std::vector<std::string> refused;  // the first is tried on every sub-command
    std::vector<std::string> taken;    // tried on the first reader
  };
  const Variable variables[] = {
      {"ZENT_ENGINE_KERNELS", "generic, avx2 or avx512",
       {"render", "decode", "job", "live", "roundtrip", "bench", "figures"},
       {"AVX2", "generic ", "avx-512", "0"}, {"generic", "avx2", "avx512", ""}},
      {"ZENT_ENGINE_JOB_THREADS", "a whole number from 1 to 1024", {"job"},
       {"0", "1025", "2x", "-1", " 4"}, {"1", "1024", ""}},
      {"ZENT_ENGINE_SOURCE_MEMORY", "a whole number of bytes (0 or more)", {"live"},
       {"-5", "1e9", "12 ", "lots"}, {"0", "1048576", ""}},
  };
  const auto refusal = [](const Variable& v, const std::string& value) {
    return "{\"ok\":false,\"error\":\"" + v.name + " takes " + v.takes + ", not \\\"" + value + "\\\"\"}\n";
  };
  std::map<std::string, test::ProgramResult> plain;  // each sub-command without the variables
  for (const std::vector<std::string>& args : commands) plain[args[0]] = run(args);
  for (const Variable& v : variables) {
    for (const std::vector<std::string>& args : commands) {
      const std::string label = v.name + " for " + args[0];
      const auto given = test::runProgram(path_, args, {}, {v.name + "=" + v.refused[0]});
      if (std::find(v.readers.begin(), v.readers.end(), args[0]) != v.readers.end()) {
        EXPECT_EQ(given.exitStatus, 1) << label;
        EXPECT_EQ(given.output, refusal(v, v.refused[0])) << label;
      } else {
        EXPECT_EQ(given.exitStatus, plain[args[0]].exitStatus) << label;
        EXPECT_EQ(given.output.find(v.name), std::string::npos) << label << ": " << given.output;
      }
    }
    const std::vector<std::string> reader = {v.readers[0]};
    for (const std::string& value : v.refused) {
      const auto given = test::runProgram(path_, reader, {}, {v.name + "=" + value});
      EXPECT_EQ(given.exitStatus, 1) << v.name << "=" << value;
      EXPECT_EQ(given.output, refusal(v, value)) << v.name << "=" << value;
    }
    for (const std::string& value : v.taken) {
      const auto given = test::runProgram(path_, reader, {}, {v.name + "=" + value});
      EXPECT_EQ(given.output, plain[reader[0]].output) << v.name << "=" << value;
    }
  }
}

// On a processor without AVX2 and FMA (an emulated Nehalem) every command
// that computes answers with one line instead of an illegal instruction;
// the version line and the set-up commands still answer.
TEST_F(EngineProgram, ProcessorWithoutAvx2IsToldSo) {
  const std::string qemu = "/usr/bin/qemu-x86_64";
  const auto onOldProcessor = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-cpu", "Nehalem-v1", path_};
    all.insert(all.end(), args.begin(), args.end());
    return test::runProgram(qemu, all);
  };
  for (const char* command : {"render", "decode", "job", "live", "roundtrip", "bench", "figures"}) {
    const auto result = onOldProcessor({command});
    EXPECT_EQ(result.exitStatus, 1) << command;
    EXPECT_EQ(result.output,
              "{\"ok\":false,\"error\":\"this processor has no AVX2 and FMA, which the engine needs\"}\n")
        << command;
  }
  EXPECT_EQ(onOldProcessor({"--version"}).output, kVersionLine + "\n");
  EXPECT_EQ(onOldProcessor({"devices", "--backend", "null"}).exitStatus, 0);
}

}  // namespace
}  // namespace zent::engine
