/*
 * Runs the built zent-engine program as a child process and holds its command line to an exact
 * contract: exit status, standard output and, for the version line, an empty error stream. One
 * test calls usageLine() directly; the others go through the fixture, which finds the program and
 * passes it argument lists. The tables cover choosing the sub-command, refusing options, help,
 * environment variables and a processor without AVX2. Answers are single JSON lines compared
 * mostly byte for byte, so a change of wording in the engine needs the same change here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine/entry/dispatch.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

// Compared as a whole, so adding, removing or reordering a decoder, job, format or feature in the
// engine fails VersionLine until this text follows. It has no newline; the program's output adds
// one.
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

// Both the direct call to usageLine() and the program's answer to an unknown command are held to
// this one text.
const std::string kUsageLine =
    "{\"ok\":false,\"error\":\"usage: zent-engine --version | zent-engine render <graph.json> <out.wav> [options] | "
    "zent-engine decode <in> <out.wav> [options] | zent-engine job <job.json> <blob.bin> <out.wav> [options] | "
    "zent-engine live [options] | zent-engine devices [options] | zent-engine midi-outputs [--test] | "
    "zent-engine roundtrip [options] | zent-engine bench [options] | zent-engine figures [--quick]\"}";

class EngineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looked up before each test, because gtest builds a new fixture object for each one.
    path_ = test::programPath("zent-engine");
  }
  test::ProgramResult run(const std::vector<std::string>& args) { return test::runProgram(path_, args); }
  std::string path_;
};

TEST(Dispatch, UsageTextIsTheFixedSentence) {
  const std::string line = usageLine();
  const size_t start = line.find("usage:");
  ASSERT_NE(start, std::string::npos);
  // Pins the length of the sentence separately, so an edit made alike in the engine and in
  // kUsageLine still fails here unless the length stays the same.
  EXPECT_EQ(line.size() - start - 2, 381u);  // the text without its closing quote and brace
  EXPECT_EQ(line, kUsageLine);
}

TEST_F(EngineProgram, VersionLine) {
  // The second list shows that --version as the first word decides the answer: what follows is
  // ignored, even the name of a sub-command.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "render", "x"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, kVersionLine + "\n");
    EXPECT_TRUE(result.errors.empty());
  }
}

TEST_F(EngineProgram, UnknownOrMissingSubCommandPrintsUsage) {
  // Names are matched exactly. A change of case, a space before or after, a prefix such as "rend"
  // and a longer word such as "renderx" all count as unknown, as do an empty word and no word at
  // all.
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"Render"}, {"render "}, {" render"}, {"renderx"}, {"rend"}, {"help"},
      {"--Version"}, {"--version="}, {"figures2"}, {"decode=1"},
  };
  for (const auto& args : cases) {
    const auto result = run(args);
    // The label reads args[0] only when there is one, since the first case is an empty list.
    EXPECT_EQ(result.exitStatus, 1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(result.output, kUsageLine + "\n") << (args.empty() ? "(none)" : args[0]);
  }
}

TEST_F(EngineProgram, EverySubCommandIsReached) {
  // Each sub-command answers for itself: never with the usage line.
  for (const char* name :
       {"render", "decode", "job", "live", "devices", "midi-outputs", "roundtrip", "bench", "figures"}) {
    // bench with no block sizes and figures with a bad argument answer with
    // their refusal, not minutes of runs.
    const std::string command = name;
    // A bare bench or figures would start real measurements. The other commands get their name
    // alone.
    const auto result = command == "bench"     ? run({name, "--blocks", ""})
                        : command == "figures" ? run({name, "--bad"})
                                               : run({name});
    EXPECT_NE(result.output, kUsageLine + "\n") << name;
    ASSERT_FALSE(result.lines.empty()) << name;
    // rfind with position 0 can match only at the start, so this tests that the last line opens a
    // JSON object. The last line is used because a command may print others before it.
    EXPECT_EQ(result.lines.back().rfind("{", 0), 0u) << name;
  }
}

// Every sub-command refuses in one voice, with exit status 1: a word it
// does not take, an option given last without its value, and a value it
// cannot read.
TEST_F(EngineProgram, CommandLinesAreRefusedInOneVoice) {
  // Each row ends in the word that is refused or in the option that lacks its value, and the
  // expected text names what the option takes. The rows for live and bench first give enough valid
  // options to reach the one being tested.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"render", "g.json", "o.wav", "--loud"}, "unknown option --loud"},
      {{"render", "g.json", "o.wav", "--precision"}, "--precision takes 32 or 64"},
      {{"render", "g.json", "o.wav", "--rate"}, "--rate takes a whole number of hertz from 3000 to 768000"},
      {{"render", "g.json", "o.wav", "--tags"}, "--tags takes a file"},
      {{"render", "g.json", "o.wav", "--host-wait"}, "--host-wait takes a number of seconds from 0.1 to 3600"},
      {{"decode", "in.wav", "out.wav", "--rate"}, "--rate takes a whole number of hertz from 3000 to 768000"},
      {{"decode", "in.wav", "out.wav", "-r"}, "unknown option -r"},
      {{"job", "j.json", "b.bin", "o.wav", "--quiet"}, "unknown option --quiet"},
      {{"live", "--synthetic", "2", "--seconds", "abc"}, "--seconds takes a number of seconds"},
      {{"live", "--synthetic", "2", "--name"}, "--name takes a device's id"},
      {{"live", "--synthetic", "2", "--rate"}, "--rate takes a rate in Hz"},
      {{"devices", "--backend"}, "--backend takes a backend's name"},
      {{"devices", "--backend", "foo"}, "no audio backend called foo on this system"},
      {{"devices", "--session-rate", "fast"}, "--session-rate takes a rate in Hz"},
      {{"midi-outputs", "extra"}, "unknown option extra"},
      {{"midi-outputs", "--test", "--all"}, "unknown option --all"},
      {{"roundtrip", "--name"}, "--name takes a device's id"},
      {{"roundtrip", "--level", "loud"}, "--level takes a level from 0.001 to 1"},
      {{"roundtrip", "--block"}, "--block takes 1 to 8192 frames"},
      {{"roundtrip", "--device", "null", "--loopback", "--free", "--out", "99"},
       "--out takes an output channel from 0 to 63: the device has 64"},
      {{"bench", "--blocks", "abc"}, "--blocks takes block sizes, such as 64,128,256"},
      {{"bench", "--threads", "1,x"}, "--threads takes thread counts, such as 1,2,4"},
      {{"bench", "--tracks"}, "--tracks takes a track count, 1 to 100000"},
      {{"bench", "--seconds", "long"}, "--seconds takes a number of seconds, 0.1 to 86400"},
      {{"bench", "--precision", "double"}, "--precision takes 32 or 64"},
      {{"bench", "--fast"}, "unknown option --fast"},
      {{"bench", "--dawbench", "--max", "abc"}, "--max takes an instance count from 1"},
      {{"bench", "--dawbench", "--plugin"}, "--plugin takes a processor's name"},
      {{"bench", "--hosts", "1", "--spin", "x"}, "--spin takes microseconds"},
      {{"bench", "--hosts", "x"}, "--hosts takes counts, such as 1,8,32"},
      {{"figures", "--slow"}, "unknown option --slow"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.exitStatus, 1) << c.args[0] << " " << c.args.back();
    // The whole output is compared, so a command that printed progress or a second message before
    // refusing would fail.
    EXPECT_EQ(result.output, "{\"ok\":false,\"error\":\"" + c.error + "\"}\n") << c.args[0] << " " << c.args.back();
  }
}

// --help right after a sub-command's name prints its usage as a success.
TEST_F(EngineProgram, HelpAfterASubCommandPrintsItsUsage) {
  // Only the start of each usage is held here, so the list of options behind it can grow without
  // touching this table.
  const struct {
    const char* name;
    std::string usage;  // the start of the text
  } cases[] = {
      {"render", "usage: zent-engine render <graph.json> <out.wav> [--bits 16|24|32f|64f]"},
      {"decode", "usage: zent-engine decode <in> <out.wav> [--rate <hz>] [--progress]"},
      {"job", "usage: zent-engine job <job.json> <blob.bin> <out.wav> [--progress]"},
      {"live", "usage: zent-engine live [options]"},
      {"devices", "usage: zent-engine devices [options]"},
      {"midi-outputs", "usage: zent-engine midi-outputs [--test]"},
      {"roundtrip", "usage: zent-engine roundtrip [options]"},
      {"bench", "usage: zent-engine bench [options]"},
      {"figures", "usage: zent-engine figures [--quick]"},
  };
  for (const auto& c : cases) {
    const auto result = run({c.name, "--help"});
    EXPECT_EQ(result.exitStatus, 0) << c.name;
    // Help must be one line, even for a command with many options. ASSERT also protects the
    // lines[0] below from an empty result.
    ASSERT_EQ(result.lines.size(), 1u) << c.name;
    EXPECT_EQ(result.lines[0].rfind("{\"ok\":true,\"usage\":\"" + c.usage, 0), 0u) << result.lines[0];
  }
  // The render usage is the one its failure line gives.
  EXPECT_EQ(run({"render", "--help"}).output, "{\"ok\":true,\"usage\"" + run({"render"}).output.substr(19));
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
  // One row describes a variable: the phrase its refusal uses, the sub-commands that read it, and
  // values on both sides of the rule. The first reader must also stand in `commands` without
  // further arguments, since its output is compared with the run recorded there.
  struct Variable {
    std::string name;
    std::string takes;
    std::vector<std::string> readers;
    std::vector<std::string> refused;  // the first is tried on every sub-command
    std::vector<std::string> taken;    // tried on the first reader
  };
  // The refused values sit close to valid ones: wrong case, a space at either end, a number just
  // past a limit (0 and 1025 for 1 to 1024), or a form such as 1e9. The empty string is among the
  // taken values because it counts as not set.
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
    // The program escapes the quotes around the value inside its JSON string, so the expected line
    // contains a backslash before each of them.
    return "{\"ok\":false,\"error\":\"" + v.name + " takes " + v.takes + ", not \\\"" + value + "\\\"\"}\n";
  };
  std::map<std::string, test::ProgramResult> plain;  // each sub-command without the variables
  // These runs are the baseline for the comparisons below, stored under the sub-command's name, so
  // a name may stand in `commands` only once.
  for (const std::vector<std::string>& args : commands) plain[args[0]] = run(args);
  for (const Variable& v : variables) {
    for (const std::vector<std::string>& args : commands) {
      const std::string label = v.name + " for " + args[0];
      const auto given = test::runProgram(path_, args, {}, {v.name + "=" + v.refused[0]});
      // A command that reads the variable must refuse it before looking at its own arguments. For
      // the others the exit status must equal the baseline's and the variable's name must not
      // appear in the output.
      if (std::find(v.readers.begin(), v.readers.end(), args[0]) != v.readers.end()) {
        EXPECT_EQ(given.exitStatus, 1) << label;
        EXPECT_EQ(given.output, refusal(v, v.refused[0])) << label;
      } else {
        EXPECT_EQ(given.exitStatus, plain[args[0]].exitStatus) << label;
        EXPECT_EQ(given.output.find(v.name), std::string::npos) << label << ": " << given.output;
      }
    }
    // The name alone is enough: a refused value answers before the missing arguments are noticed.
    const std::vector<std::string> reader = {v.readers[0]};
    for (const std::string& value : v.refused) {
      const auto given = test::runProgram(path_, reader, {}, {v.name + "=" + value});
      EXPECT_EQ(given.exitStatus, 1) << v.name << "=" << value;
      EXPECT_EQ(given.output, refusal(v, value)) << v.name << "=" << value;
    }
    for (const std::string& value : v.taken) {
      const auto given = test::runProgram(path_, reader, {}, {v.name + "=" + value});
      // Acceptance shows as the same output as without the variable. For render that is its usual
      // complaint about missing arguments, so success here does not mean exit status 0.
      EXPECT_EQ(given.output, plain[reader[0]].output) << v.name << "=" << value;
    }
  }
}

// On a processor without AVX2 and FMA (an emulated Nehalem) every command
// that computes answers with one line instead of an illegal instruction;
// the version line and the set-up commands still answer.
TEST_F(EngineProgram, ProcessorWithoutAvx2IsToldSo) {
  // The emulator has to be installed at this path, as the engine runs under it as a user-mode
  // program.
  const std::string qemu = "/usr/bin/qemu-x86_64";
  const auto onOldProcessor = [&](const std::vector<std::string>& args) {
    // The emulator's own options come first, then the program's path; everything after the path
    // goes to the engine.
    std::vector<std::string> all = {"-cpu", "Nehalem-v1", path_};
    all.insert(all.end(), args.begin(), args.end());
    return test::runProgram(qemu, all);
  };
  // These commands are given no arguments, which would normally draw a usage refusal. Getting the
  // processor message instead shows that the check comes before the arguments are read.
  for (const char* command : {"render", "decode", "job", "live", "roundtrip", "bench", "figures"}) {
    const auto result = onOldProcessor({command});
    EXPECT_EQ(result.exitStatus, 1) << command;
    EXPECT_EQ(result.output,
              "{\"ok\":false,\"error\":\"this processor has no AVX2 and FMA, which the engine needs\"}\n")
        << command;
  }
  EXPECT_EQ(onOldProcessor({"--version"}).output, kVersionLine + "\n");
  // The null backend lets devices answer without real audio hardware, so the status depends only
  // on the command running on this processor.
  EXPECT_EQ(onOldProcessor({"devices", "--backend", "null"}).exitStatus, 0);
}

}  // namespace
}  // namespace zent::engine
