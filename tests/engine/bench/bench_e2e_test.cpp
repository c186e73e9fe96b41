// The bench sub-command run as a program: its header, result lines and
// error lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "shared/json/json.h"
#include "tests/engine/live/engine/telemetry_reader.h"
#include "tests/support/run_program.h"

namespace zent::test {
namespace {

// Runs the engine program's bench and figures commands and checks the exit status and the JSON
// lines they print. bench() keeps each non-blank line twice at the same index, as text in lines
// for exact matches and parsed in json for reading values. Timings depend on the machine, so the
// tests check fixed settings, the order of events and relations between figures instead of speeds.
// The dawbench test goes further: it works out the verdicts again from the printed counts and
// holds the output against the trace file.
struct BenchRun {
  int status = -1;
  std::vector<std::string> lines;
  std::vector<JsonValue> json;
};

BenchRun bench(std::vector<std::string> args) {
  args.insert(args.begin(), "bench");
  const ProgramResult r = runProgram(programPath("zent-engine"), args);
  BenchRun run;
  run.status = r.exitStatus;
  for (const std::string& line : r.lines) {
    // Skipped for both lists, so lines[i] and json[i] stay the same line.
    if (line.empty()) continue;
    run.lines.push_back(line);
    JsonValue v;
    std::string error;
    // EXPECT, since a fatal assertion cannot be used in a function that returns a value. A line
    // that fails to parse still gets an entry, which keeps the indexes in step.
    EXPECT_TRUE(parseJson(line.data(), line.size(), v, error)) << line;
    run.json.push_back(std::move(v));
  }
  return run;
}

// A missing member is reported by name and gives NAN, which compares false with everything, so the
// caller's own check fails too. The member's kind is not checked.
double number(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  EXPECT_NE(m, nullptr) << name;
  return m != nullptr ? m->number : NAN;
}

// Gives an empty text for a missing member and for one of another kind, without a failure, so
// loops can probe a line's event freely.
std::string text(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  return m != nullptr && m->kind == JsonValue::String ? m->text : "";
}

// The statistics' own consistency, within the printing's rounding.
void expectConsistent(const JsonValue& r, double rate) {
  EXPECT_EQ(text(r, "event"), "result");
  EXPECT_LE(number(r, "p50Us"), number(r, "p99Us"));
  EXPECT_LE(number(r, "p99Us"), number(r, "maxUs"));
  // Microseconds the device takes to play one block: 128 frames at 48000 last 2666.67.
  const double period = number(r, "block") * 1e6 / rate;
  EXPECT_NEAR(number(r, "periodUs"), period, 0.05);
  // meanUs is printed to one decimal, so it is off by up to 0.05, which the division scales by the
  // period. The 0.0005 is the rounding of load itself, printed to three decimals.
  EXPECT_NEAR(number(r, "load"), number(r, "meanUs") / period, 0.05 / period + 0.0005);
}

// One block size with two thread counts gives two results after the header, in the order of the
// list.
TEST(BenchCommand, SyntheticLiveRunsPerThreadCount) {
  const BenchRun run = bench({"--tracks", "20", "--blocks", "128", "--threads", "2,4", "--seconds", "0.2"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 3u);
  // rfind from position 0 is a prefix test. It stops before the core count, which varies by
  // machine. The tracks figure is not the --tracks value: asking for 20 gives 30 here, and asking
  // for 0 gives 11 in the offline test.
  EXPECT_EQ(run.lines[0].rfind("{\"event\":\"bench\",\"tracks\":30,\"jobs\":41,\"cores\":", 0), 0u) << run.lines[0];
  EXPECT_NE(run.lines[0].find(",\"precision\":64,\"ahead\":0,\"sparse\":false,\"seconds\":0.20}"), std::string::npos);
  for (size_t i = 1; i < 3; ++i) {
    expectConsistent(run.json[i], 48000);
    EXPECT_EQ(text(run.json[i], "mode"), "live");
    EXPECT_EQ(number(run.json[i], "block"), 128);
    EXPECT_EQ(number(run.json[i], "threads"), i == 1 ? 2 : 4);
    EXPECT_GE(number(run.json[i], "skipped"), 0);
    EXPECT_GE(number(run.json[i], "cutStrips"), 0);
  }
}

// Offline runs do not multiply by the thread list: two block sizes and two thread counts give two
// results, not four, both reporting one thread.
TEST(BenchCommand, OfflineRunsOnOneThreadPerBlock) {
  const BenchRun run = bench({"--tracks", "0", "--blocks", "64,256", "--threads", "3,4", "--seconds", "0.1", "--offline",
                         "--precision", "32"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(number(run.json[0], "tracks"), 11);
  EXPECT_EQ(number(run.json[0], "precision"), 32);
  const double blocks[] = {64, 256};
  for (size_t i = 1; i < 3; ++i) {
    expectConsistent(run.json[i], 48000);
    EXPECT_EQ(text(run.json[i], "mode"), "offline");
    EXPECT_EQ(number(run.json[i], "block"), blocks[i - 1]);
    EXPECT_EQ(number(run.json[i], "threads"), 1);
    // The live runs carry this member; an offline line has to leave it out altogether, not print
    // it as 0.
    EXPECT_EQ(run.lines[i].find("skipped"), std::string::npos);
  }
}

TEST(BenchCommand, PacedRunsCarryTheDeviceFigures) {
  const BenchRun run = bench({"--tracks", "4", "--blocks", "256", "--threads", "1,2", "--seconds", "0.2", "--paced",
                         "--warmup", "4"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    const JsonValue& r = run.json[i];
    expectConsistent(r, 48000);
    EXPECT_EQ(text(r, "mode"), "live paced");
    EXPECT_GE(number(r, "late"), 0);
    EXPECT_GE(number(r, "dropouts"), 0);
    EXPECT_FALSE(text(r, "deviceThread").empty());
    // With one thread the text must be exactly "no workers", and with two it must be something
    // else, so both directions are checked at once.
    EXPECT_EQ(text(r, "workerThreads") == "no workers", i == 1);
    EXPECT_GE(number(r, "cutStrips"), 0);
  }
}

TEST(BenchCommand, StagedHeader) {
  const BenchRun run = bench({"--staged", "--bare", "--blocks", "512", "--threads", "1", "--seconds", "0.1", "--warmup",
                         "2"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0].rfind("{\"event\":\"bench\",\"session\":\"staged without stages\",\"tracks\":6,\"cores\":", 0),
            0u)
      << run.lines[0];
  EXPECT_NE(run.lines[0].find(",\"precision\":64,\"ahead\":0,\"mode\":\"live\",\"seconds\":0.10,\"warmup\":2}"),
            std::string::npos);
  expectConsistent(run.json[1], 48000);
}

// At 48 kHz 0.1 s is 4800 frames, less than one block of 8192 or 9600. No block is timed, so no
// result line follows, yet the command still succeeds. The 9600 case runs offline because the live
// engine refuses blocks above 8192.
TEST(BenchCommand, NothingToRunEndsAfterTheHeader) {
  struct Case {
    std::vector<std::string> args;
    size_t lines;
  };
  const Case cases[] = {
      {{"--tracks", "2", "--blocks", "8192", "--threads", "1", "--seconds", "0.05"}, 1},  // 0.1 s < 1 block
      {{"--tracks", "2", "--blocks", "9600", "--threads", "1", "--seconds", "0.1", "--offline"}, 1},
  };
  for (const Case& c : cases) {
    const BenchRun run = bench(c.args);
    // args[3] is the block size, which tells the cases apart in a failure message.
    EXPECT_EQ(run.status, 0) << c.args[3];
    EXPECT_EQ(run.lines.size(), c.lines) << c.args[3];
  }
}

// Block sizes out of range are held to it, as every bench number: 0 plays
// blocks of 1 frame, and 2,000,000 is held to 1,048,576, longer than the
// 0.1 s to play.
TEST(BenchCommand, BlockSizesAreHeldToTheirRange) {
  const BenchRun run = bench({"--tracks", "2", "--blocks", "0,2000000", "--threads", "1", "--seconds", "0.1", "--offline"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(number(run.json[1], "block"), 1);
}

// These mistakes are found while the options are read, so the error is the sole line and no header
// comes before it. An option missing its value gets the same message as one with a bad value, and
// one bad entry refuses a whole block list.
TEST(BenchCommand, ErrorLines) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--cut", "sometimes"}, "--cut takes off, measured or always"},
      {{"--cut"}, "--cut takes off, measured or always"},
      {{"--bare"}, "--bare goes with --staged"},
      {{"--offline", "--paced"}, "--paced is for the live graph, not --offline"},
      {{"--tracks", "2", "--blocks", "abc,0"}, "--blocks takes block sizes, such as 64,128,256"},
      {{"--blocks"}, "--blocks takes block sizes, such as 64,128,256"},
      {{"--warmup", "some"}, "--warmup takes 0 to 1048576 blocks"},
  };
  for (const Case& c : cases) {
    const BenchRun run = bench(c.args);
    EXPECT_EQ(run.status, 1) << c.error;
    ASSERT_EQ(run.lines.size(), 1u) << c.error;
    EXPECT_EQ(run.lines[0], std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}");
  }
}

TEST(BenchCommand, EngineRefusalsFollowTheHeaderAndEarlierResults) {
  // The live engine refuses what the option readers let through: the line
  // comes after the header and after the results of the blocks before it.
  struct Case {
    std::vector<std::string> args;
    // Result lines expected between the header and the error.
    size_t results;
    const char* error;
  };
  const std::vector<std::string> quick = {"--tracks", "2", "--seconds", "0.1"};
  const Case cases[] = {
      {{"--blocks", "16384", "--threads", "1"}, 0, "the block must be from 1 to 8192 frames"},
      {{"--blocks", "64,16384", "--threads", "1"}, 1, "the block must be from 1 to 8192 frames"},
      {{"--blocks", "16384", "--threads", "1", "--paced"}, 0, "the block must be from 1 to 8192 frames"},
      {{"--blocks", "64", "--threads", "1,100"}, 1, "threads must be from 1 to 64"},
      {{"--blocks", "16384", "--threads", "1", "--staged"}, 0, "the block must be from 1 to 8192 frames"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Appended at the end, so args[1] and args[3] of the case remain the block list and the thread
    // list that the trace message names.
    args.insert(args.end(), quick.begin(), quick.end());
    const BenchRun run = bench(args);
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    EXPECT_EQ(run.status, 1);
    // The header and the error line are the 2. Blocks "64,16384" give three lines: the header, the
    // result for 64 and the refusal of 16384.
    ASSERT_EQ(run.lines.size(), c.results + 2);
    EXPECT_EQ(text(run.json[0], "event"), "bench");
    for (size_t i = 1; i <= c.results; ++i) EXPECT_EQ(text(run.json[i], "event"), "result");
    EXPECT_EQ(run.lines.back(), std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}");
  }
}


// A missing member reads as false, so EXPECT_FALSE on this also passes when the member is absent.
bool boolean(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  return m != nullptr && m->kind == JsonValue::Bool && m->boolean;
}

// Follows the printed trials first, then reads the trace of the same run and matches the two. A
// slow machine may fail a trial early, so the expected outcome is derived from what was printed.
TEST(Dawbench, TrialsFollowTheirVerdictsUpToTheLimit) {
  TempDir dir;
  const std::string trace = dir.path("t.trace");
  const BenchRun run = bench({"--dawbench", "--max", "16", "--blocks", "256", "--seconds", "0.5", "--threads", "1",
                              "--warmup", "5", "--trace", trace});
  EXPECT_EQ(run.status, 0);
  ASSERT_GE(run.json.size(), 3u);
  EXPECT_EQ(text(run.json[0], "event"), "dawbench");
  EXPECT_EQ(text(run.json[0], "plugin"), "zent-comp");
  EXPECT_EQ(number(run.json[0], "perTrack"), 8);
  EXPECT_EQ(text(run.json[0], "cut"), "measured");
  // Doubling from one track while trials pass, stopping at 16 instances.
  int32_t lastPassed = 0;
  size_t i = 1;
  // While trials pass, the track count doubles: 1, then 2, which at 8 instances a track is the
  // limit of 16.
  for (int32_t k = 1; i < run.json.size() && text(run.json[i], "event") == "trial"; ++i, k *= 2) {
    const JsonValue& t = run.json[i];
    EXPECT_EQ(number(t, "tracks"), k);
    EXPECT_EQ(number(t, "instances"), 8 * k);
    // One late period or dropout per thousand blocks, but at least one: 93 blocks give
    // floor(0.093) = 0, raised to 1.
    const double allowance = std::max(1.0, std::floor(number(t, "blocks") / 1000));
    const bool kept = number(t, "latePeriods") <= allowance && number(t, "dropouts") <= allowance;
    // Every late block loses at least one period.
    EXPECT_GE(number(t, "latePeriods"), number(t, "maxUs") > number(t, "periodUs") ? 1 : 0);
    EXPECT_EQ(boolean(t, "passed"), kept);
    // 24000 frames / 256 = 93.75, cut to whole blocks.
    EXPECT_EQ(number(t, "blocks"), 93);  // 0.5 s of 256-frame blocks
    EXPECT_GE(number(t, "minorFaults"), 0);
    // After a failure the search no longer doubles, so the expected k would be wrong for later
    // trials.
    if (!kept) break;
    lastPassed = k;
  }
  // Holds on both ways out of the loop: i is at the failed trial or at the first line that is not
  // a trial.
  ASSERT_LT(i, run.json.size());
  // The trace brackets each trial's timed span: 14 {instances, block,
  // threads}, then 15 {instances, blocks}; every late block has both of its
  // events.
  namespace reader = zent::engine::live::test;
  // Instance counts in trace order, from the opening and the closing events.
  std::vector<double> opened, closed;
  size_t late = 0, lastNodes = 0;
  const JsonValue t = reader::readWithPython("trace", trace);
  const JsonValue& events = reader::at(t, {"events"});
  for (size_t e = 0; e < events.items.size(); ++e) {
    const JsonValue& v = events.items[e];
    const double code = reader::number(v, {"code"});
    if (code == 14) {
      opened.push_back(reader::number(v, {"a"}));
      EXPECT_EQ(reader::number(v, {"b"}), 256);
      EXPECT_EQ(reader::number(v, {"c"}), 1);
    } else if (code == 15) {
      closed.push_back(reader::number(v, {"a"}));
      EXPECT_EQ(reader::number(v, {"b"}), 93);
    } else {
      late += code == 11 ? 1 : 0;
      lastNodes += code == 13 ? 1 : 0;
    }
  }
  // Equal totals over the whole trace; the two events are not matched block by block.
  EXPECT_EQ(late, lastNodes);
  std::vector<double> instances;
  for (size_t k = 1; k < run.json.size(); ++k) {
    if (text(run.json[k], "event") == "trial") instances.push_back(number(run.json[k], "instances"));
  }
  // A trial that failed ran twice.
  EXPECT_EQ(opened, closed);
  // The trace may hold one span more than there are trial lines: lines for 8 and 16 instances go
  // with spans 8, 16 or 8, 16, 16.
  EXPECT_GE(opened.size(), instances.size());
  EXPECT_LE(opened.size(), instances.size() + 1);
  const JsonValue& c = run.json.back();
  EXPECT_EQ(text(c, "event"), "capacity");
  // Passing at 2 tracks means the limit ended the search, so the capacity is marked as capped.
  // Otherwise a failed trial ended it, and the capacity is the last count that passed, 0 if the
  // first one failed.
  if (lastPassed == 2) {
    EXPECT_EQ(number(c, "tracks"), 2);
    EXPECT_EQ(number(c, "instances"), 16);
    EXPECT_TRUE(boolean(c, "capped"));
  } else {
    EXPECT_FALSE(boolean(c, "capped"));
    EXPECT_EQ(number(c, "tracks"), lastPassed);
  }
}

// With --strip the header gives 0 per track, and a one-track trial counts as one instance. The
// settings mix a number and a text to show that both kinds are accepted.
TEST(Dawbench, StripAndStringParams) {
  const BenchRun run = bench({"--dawbench", "--strip", "--max", "1", "--blocks", "512", "--seconds", "0.5",
                              "--threads", "1", "--warmup", "2", "--params", R"({"thresh":-30,"name":"x"})"});
  EXPECT_EQ(run.status, 0);
  ASSERT_GE(run.json.size(), 3u);
  EXPECT_EQ(number(run.json[0], "perTrack"), 0);
  EXPECT_TRUE(boolean(run.json[0], "strip"));
  EXPECT_EQ(number(run.json[1], "tracks"), 1);
  EXPECT_EQ(number(run.json[1], "instances"), 1);
  EXPECT_EQ(text(run.json.back(), "event"), "capacity");
}

TEST(Dawbench, ErrorLines) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // JSON that is valid but not an object gets the same message as broken JSON. In the last case
  // two options are unknown, and the first one is named.
  const Case cases[] = {
      {{"--dawbench", "--params", "[]"}, "--params is a JSON object of the processor's settings"},
      {{"--dawbench", "--params", "{"}, "--params is a JSON object of the processor's settings"},
      {{"--dawbench", "--plugin", "zent-nothing"}, "zent-nothing is not in this engine"},
      {{"--dawbench", "--oversample", "3"}, "--oversample is 1, 2 or 4"},
      {{"--dawbench", "--cut", "x"}, "--cut takes off, measured or always"},
      {{"--dawbench", "--bogus"}, "unknown option --bogus"},
      {{"--dawbench", "--trace"}, "--trace takes a file"},
      {{"--dawbench", "--trace", "/nonexistent/t.trace"}, "cannot make the trace file /nonexistent/t.trace"},
      {{"--hosts", "1", "--dawbench", "--bogus"}, "unknown option --hosts"},
  };
  for (const Case& c : cases) {
    const BenchRun run = bench(c.args);
    EXPECT_EQ(run.status, 1) << c.error;
    ASSERT_EQ(run.lines.size(), 1u) << c.error;
    EXPECT_EQ(run.lines[0], std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}");
  }
}


// Walks the output as a sequence of parts. Giving --quick twice is accepted and must not run
// anything twice.
TEST(Figures, QuickRunsEveryPartInOrder) {
  const ProgramResult r = runProgram(programPath("zent-engine"), {"figures", "--quick", "--quick"});
  EXPECT_EQ(r.exitStatus, 0);
  std::vector<JsonValue> lines;
  for (const std::string& line : r.lines) {
    if (line.empty()) continue;
    JsonValue v;
    std::string error;
    ASSERT_TRUE(parseJson(line.data(), line.size(), v, error)) << line;
    lines.push_back(std::move(v));
  }
  ASSERT_FALSE(lines.empty());
  const JsonValue& facts = lines[0];
  EXPECT_EQ(text(facts, "event"), "figures");
  EXPECT_EQ(text(facts, "version"), "1.0.1");
  EXPECT_EQ(text(facts, "os"), "linux");
  EXPECT_EQ(text(facts, "arch"), "x64");
  EXPECT_NE(jsonMember(facts, "cpu"), nullptr);
  EXPECT_GE(number(facts, "cores"), 1);
  EXPECT_GE(number(facts, "logical"), 1);
  EXPECT_TRUE(boolean(facts, "quick"));
  // Each part line is followed by its bench's header, then results, trials
  // and capacities; "done" ends the series.
  const char* parts[] = {"staged", "tracks", "dawbench", "strip whole", "strip cut"};
  const char* headers[] = {"bench", "bench", "dawbench", "dawbench", "dawbench"};
  size_t at = 1;
  for (size_t p = 0; p < 5; ++p) {
    // A part line needs its header after it; without this check the reads below could pass the
    // end.
    ASSERT_LT(at + 1, lines.size());
    EXPECT_EQ(text(lines[at], "event"), "part");
    EXPECT_EQ(text(lines[at], "name"), parts[p]);
    EXPECT_EQ(text(lines[at + 1], "event"), headers[p]);
    at += 2;
    size_t runs = 0;
    // Trials are not counted, since their number depends on the machine.
    while (at < lines.size() && text(lines[at], "event") != "part" && text(lines[at], "event") != "done") {
      const std::string event = text(lines[at], "event");
      EXPECT_TRUE(event == "result" || event == "trial" || event == "capacity") << event;
      if (event == "trial") {
        EXPECT_EQ(number(lines[at], "blocks"), 93);  // 0.5 s, the search's minimum
      }
      // A plain bench ends in one result and a dawbench search in one capacity, so either way a
      // part adds up to 1.
      runs += event == "result" || event == "capacity";
      ++at;
    }
    EXPECT_EQ(runs, 1u) << parts[p];
  }
  // "done" has to be the very last line.
  ASSERT_EQ(at + 1, lines.size());
  EXPECT_EQ(text(lines[at], "event"), "done");
}

// The valid --quick comes first, yet no facts line is printed: the arguments are checked before
// any output.
TEST(Figures, UnknownArgumentPrintsOnlyItsError) {
  const ProgramResult r = runProgram(programPath("zent-engine"), {"figures", "--quick", "--fast"});
  EXPECT_EQ(r.exitStatus, 1);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "{\"ok\":false,\"error\":\"unknown option --fast\"}");
}

}  // namespace
}  // namespace zent::test
