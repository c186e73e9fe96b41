// zent-engine bench --hosts run as a program with the real host and the test
// gain: its lines in order with their members, the figures' relations, the
// failures, and what a run leaves behind (no host process, no lane name).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "shared/json/json.h"
#include "tests/support/run_program.h"

namespace zent::test {
namespace {

// Runs the engine's host benchmark as a separate program and checks the JSON lines it prints.
// benchHosts starts it, keeps each line both as text and parsed, under the same index in lines and
// json, then looks for leftover child processes and lane names, so every test also checks the
// clean-up. Tests read figures through number and member, and go back to the text where parsing
// would lose something. The subreaper flag and the environment variable set by benchHosts stay set
// in this process from one test to the next.
struct HostsRun {
  int status = -1;
  std::string enginePid;
  std::vector<std::string> lines;
  std::vector<JsonValue> json;
};

// Our children: the hosts of an engine that has ended would come to us, as
// this process is made a subreaper.
std::vector<std::string> children() {
  std::vector<std::string> found;
  const std::string self = std::to_string(getpid());
  DIR* dir = opendir("/proc");
  while (dir != nullptr) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in stat stands in brackets and may itself hold spaces and brackets, so the fields
    // after it are found from the last ")". A process that ends between readdir and the open
    // leaves the text empty and is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    // The two fields after the name are the state and the parent's id. The state is not judged, so
    // a host that has ended and waits to be reaped counts as left behind too.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && std::to_string(parent) == self)
      found.push_back(stat.substr(0, close + 1));
  }
  if (dir != nullptr) closedir(dir);
  return found;
}

std::vector<std::string> laneNames(const std::string& pid) {
  std::vector<std::string> names;
  // The dash after the id keeps engine 12 from matching the names of engine 123.
  const std::string prefix = "zent-lane-" + pid + "-";
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir))
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// Runs the engine through a shell that prints the engine's process id first,
// with the hosts' real-time switch set, and checks that nothing is left.
HostsRun benchHosts(const std::vector<std::string>& args) {
  // Must come before the run: Linux hands an orphaned process to its nearest living subreaper
  // ancestor, or else to init, where children() would not see it.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // exec replaces the shell without changing the process id, so the number echoed is the engine's
  // own. The first word after the command of sh -c is $0, here the engine's path.
  std::string command = "echo $$; exec \"$0\" bench";
  // The braces are needed past nine arguments, as "$10" means "$1" followed by a 0, and one test
  // below passes fifteen. The quotes keep an empty argument as an argument of its own.
  for (size_t k = 0; k < args.size(); ++k) command += " \"${" + std::to_string(k + 1) + "}\"";
  std::vector<std::string> shellArgs{"-c", command, programPath("zent-engine")};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  setenv("ZENT_HOST_NO_REALTIME", "1", 1);
  const ProgramResult r = runProgram("/bin/sh", shellArgs);
  HostsRun run;
  run.status = r.exitStatus;
  for (const std::string& line : r.lines) {
    if (line.empty()) continue;
    if (run.enginePid.empty()) {
      run.enginePid = line;
      continue;
    }
    run.lines.push_back(line);
    JsonValue v;
    std::string error;
    // A line that doesn't parse fails the test but still adds its value, so json[k] goes on
    // matching lines[k].
    EXPECT_TRUE(parseJson(line.data(), line.size(), v, error)) << line;
    run.json.push_back(std::move(v));
  }
  EXPECT_FALSE(run.enginePid.empty());
  EXPECT_TRUE(children().empty()) << children()[0];
  EXPECT_TRUE(laneNames(run.enginePid).empty()) << laneNames(run.enginePid)[0];
  return run;
}

std::vector<std::string> memberNames(const JsonValue& v) {
  std::vector<std::string> names;
  for (const JsonMember& m : v.members) names.push_back(m.name);
  return names;
}

double number(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  // A missing member fails here and yields NAN. Comparisons with NAN are false, so the caller's
  // own check fails as well.
  EXPECT_TRUE(m != nullptr && m->kind == JsonValue::Number) << name;
  return m != nullptr ? m->number : NAN;
}

const JsonValue* member(const JsonValue& v, const char* name) { return jsonMember(v, name); }

// Every number finite and either at least 0 or exactly -1.
void expectHonestNumbers(const JsonValue& v) {
  for (const JsonMember& m : v.members) {
    if (m.value.kind != JsonValue::Number) continue;
    EXPECT_TRUE(std::isfinite(m.value.number)) << m.name;
    // -1 marks a figure that wasn't taken, such as hostWakeupsPerSec on Linux or bareMedianUs
    // under --no-bare. Another negative number would be a mistake in the arithmetic.
    EXPECT_TRUE(m.value.number >= 0 || m.value.number == -1) << m.name << " " << m.value.number;
  }
}

const std::vector<std::string> kStart{"event", "hosts", "started", "wallMs", "medianMs", "p95Ms", "maxMs"};
const std::vector<std::string> kMemory{"event",        "hosts",  "rssMB",       "rssSumMB", "pssMB",
                                       "pssSumMB",     "privateMB", "privateSumMB", "laneKB", "engineRssMB"};
const std::vector<std::string> kPlay{
    "event",      "hosts",          "block",        "threads",     "precision",          "periodUs",
    "blocks",     "medianUs",       "p99Us",        "worstUs",     "overPeriod",         "bareMedianUs",
    "bareP99Us",  "perPluginUs",    "late",         "dropouts",    "underruns",          "hostCpuPct",
    "hostCpuSumPct", "hostSwitchesPerSec", "hostWakeupsPerSec", "engineCpuPct", "engineSwitchesPerSec",
    "wakeMarginUs", "workers"};

TEST(BenchHosts, TwoCountsPrintTheirLinesInOrder) {
  const HostsRun run = benchHosts({"--hosts", "1,2", "--seconds", "0.5", "--threads", "1"});
  EXPECT_EQ(run.status, 0);
  // One opening line and three lines for each of the two counts: 1 + 3 x 2. The indexes below rely
  // on it.
  ASSERT_EQ(run.json.size(), 7u);
  const JsonValue& head = run.json[0];
  EXPECT_EQ(memberNames(head), (std::vector<std::string>{"event", "plugin", "format", "uid", "block", "threads",
                                                         "cores", "seconds", "precision", "spinUs"}));
  EXPECT_EQ(member(head, "event")->text, "hosts-bench");
  const std::string engine = programPath("zent-engine");
  EXPECT_EQ(member(head, "plugin")->text, engine.substr(0, engine.rfind('/')) + "/test-plugins/Zent Test Gain.clap");
  EXPECT_EQ(member(head, "format")->text, "CLAP");
  EXPECT_EQ(member(head, "uid")->text, "zent.test.gain");
  EXPECT_EQ(number(head, "block"), 128);
  EXPECT_EQ(number(head, "threads"), 1);
  EXPECT_EQ(number(head, "seconds"), 0.5);
  EXPECT_EQ(number(head, "precision"), 64);
  EXPECT_EQ(number(head, "spinUs"), 30);
  for (int k = 0; k < 2; ++k) {
    const int hosts = k + 1;
    SCOPED_TRACE(hosts);
    const JsonValue& start = run.json[1 + 3 * k];
    const JsonValue& memory = run.json[2 + 3 * k];
    const JsonValue& play = run.json[3 + 3 * k];
    EXPECT_EQ(memberNames(start), kStart);
    EXPECT_EQ(memberNames(memory), kMemory);
    EXPECT_EQ(memberNames(play), kPlay);
    EXPECT_EQ(member(start, "event")->text, "hosts-start");
    EXPECT_EQ(member(memory, "event")->text, "hosts-memory");
    EXPECT_EQ(member(play, "event")->text, "hosts-play");
    for (const JsonValue* line : {&start, &memory, &play}) {
      EXPECT_EQ(number(*line, "hosts"), hosts);
      expectHonestNumbers(*line);
    }
    EXPECT_EQ(number(start, "started"), hosts);
    EXPECT_LE(number(start, "medianMs"), number(start, "p95Ms"));
    EXPECT_LE(number(start, "p95Ms"), number(start, "maxMs"));
    EXPECT_LE(number(start, "maxMs"), number(start, "wallMs") + 0.1);
    // 8 slots of 128 frames with 512 events, ring 256, MIDI 1024: 152,320 bytes.
    EXPECT_EQ(number(memory, "laneKB"), 148.8);
    EXPECT_GT(number(memory, "rssMB"), 0);
    EXPECT_GT(number(memory, "pssMB"), 0);  // measured here
    EXPECT_GT(number(memory, "privateMB"), 0);
    EXPECT_GE(number(memory, "rssSumMB") + 0.1, number(memory, "rssMB"));
    EXPECT_GT(number(memory, "engineRssMB"), 0);
    EXPECT_EQ(number(play, "precision"), 64);
    EXPECT_EQ(number(play, "block"), 128);
    EXPECT_EQ(number(play, "threads"), 1);
    // 128 frames at 48000 Hz last 2666.67 microseconds.
    EXPECT_EQ(number(play, "periodUs"), 2666.7);
    EXPECT_EQ(number(play, "blocks"), 187);  // 48000 x 0.5 / 128
    EXPECT_LE(number(play, "medianUs"), number(play, "p99Us"));
    EXPECT_LE(number(play, "p99Us"), number(play, "worstUs"));
    EXPECT_LE(number(play, "bareMedianUs"), number(play, "bareP99Us"));
    // A count of blocks, so it can't pass the 187 played; 48000 x 0.5 / 128 is 187.5 and the half
    // block is dropped.
    EXPECT_LE(number(play, "overPeriod"), 187);
    // (median - bare median) / N from the unrounded medians, in two decimals;
    // each printed median is within 0.05 of its own.
    const double perPlugin = (number(play, "medianUs") - number(play, "bareMedianUs")) / hosts;
    // For one host the two medians can be off by 0.05 each, 0.1 together; two hosts halve that.
    // Rounding the result to two decimals adds up to 0.005, and 0.006 leaves a little room.
    EXPECT_NEAR(number(play, "perPluginUs"), perPlugin, 0.1 / hosts + 0.006);
    EXPECT_EQ(number(play, "hostWakeupsPerSec"), -1);  // not counted on Linux
    EXPECT_GT(number(play, "hostCpuPct"), 0);
    EXPECT_GT(number(play, "engineCpuPct"), 0);
    EXPECT_GT(number(play, "wakeMarginUs"), 0);
    EXPECT_EQ(member(play, "workers")->text, "no workers");
  }
  // The per-plug-in figure keeps two decimals as printed.
  EXPECT_NE(run.lines[3].find("\"perPluginUs\":"), std::string::npos);
  // Skips the 14 characters of the quoted name and its colon. The text is used because a parsed
  // number no longer shows how many decimals it was printed with.
  const std::string after = run.lines[3].substr(run.lines[3].find("\"perPluginUs\":") + 14);
  EXPECT_EQ(after.find(','), after.find('.') + 3) << after;
}

TEST(BenchHosts, WithoutTheBareRunAndAt32Bits) {
  const HostsRun run =
      benchHosts({"--hosts", "1", "--seconds", "0.1", "--block", "4096", "--threads", "0", "--precision", "32",
                  "--no-bare", "--spin", "-5", "--warmup", "2"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.json.size(), 4u);
  EXPECT_EQ(number(run.json[0], "precision"), 32);
  EXPECT_EQ(number(run.json[0], "threads"), 1);
  EXPECT_EQ(number(run.json[0], "block"), 4096);
  EXPECT_EQ(number(run.json[0], "spinUs"), 0);
  const JsonValue& play = run.json[3];
  EXPECT_EQ(number(play, "precision"), 32);  // as the host reported it
  EXPECT_EQ(number(play, "blocks"), 1);       // 48000 x 0.1 / 4096 is below 2
  EXPECT_EQ(number(play, "bareMedianUs"), -1);
  EXPECT_EQ(number(play, "bareP99Us"), -1);
  // With no bare median there is nothing to subtract, and a difference taken from the -1 would
  // look like a real figure, so null is expected.
  EXPECT_EQ(member(play, "perPluginUs")->kind, JsonValue::Null);
  EXPECT_NE(run.lines[3].find(",\"perPluginUs\":null,"), std::string::npos);
}

TEST(BenchHosts, AHostThatCannotStartEndsTheCommandAfterItsStartLine) {
  const HostsRun run = benchHosts({"--hosts", "2,1", "--host", "/nonexistent/zent-plugin-host", "--seconds", "0.1"});
  EXPECT_EQ(run.status, 1);
  // The command stops at the first count that fails: the opening line, the start line for 2 hosts
  // and the failure, with nothing for the count of 1.
  ASSERT_EQ(run.json.size(), 3u);
  EXPECT_EQ(member(run.json[0], "event")->text, "hosts-bench");
  const JsonValue& start = run.json[1];
  EXPECT_EQ(memberNames(start), (std::vector<std::string>{"event", "hosts", "started", "wallMs", "medianMs", "p95Ms",
                                                          "maxMs", "error"}));
  EXPECT_EQ(number(start, "hosts"), 2);
  EXPECT_EQ(number(start, "started"), 0);
  EXPECT_EQ(member(start, "error")->text, "zent-plugin-host could not start (2)");
  expectHonestNumbers(start);
  EXPECT_EQ(run.lines[2], "{\"ok\":false,\"error\":\"2 of 2 hosts did not start: zent-plugin-host could not start (2)\"}");
}

TEST(BenchHosts, OptionsAreHeldToTheirRanges) {
  struct Case {
    std::vector<std::string> args;
    // What the opening line must show. In the first case 8 frames become 16 and 1000 seconds
    // become 600; in the second 100 threads become 64, while a spin of 2.5 lies in range and is
    // kept.
    double block, threads, seconds, precision, spinUs;
  } cases[] = {
      {{"--block", "8", "--seconds", "1000", "--threads", "0", "--precision", "24", "--spin", "12345678"}, 16, 1, 600,
       64, 10000000},
      {{"--block", "9000", "--seconds", "0.01", "--threads", "100", "--precision", "32", "--spin", "2.5"}, 4096, 64,
       0.1, 32, 2.5},
  };
  for (const Case& c : cases) {
    // A host path that doesn't exist ends each run at its start line, so the held values can be
    // read without playing for 600 seconds.
    std::vector<std::string> args{"--hosts", "1", "--host", "/nonexistent/zent-plugin-host"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostsRun run = benchHosts(args);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.json.size(), 3u);
    const JsonValue& head = run.json[0];
    EXPECT_EQ(number(head, "block"), c.block);
    EXPECT_EQ(number(head, "threads"), c.threads);
    EXPECT_EQ(number(head, "seconds"), c.seconds);
    EXPECT_EQ(number(head, "precision"), c.precision);
    EXPECT_EQ(number(head, "spinUs"), c.spinUs);
  }
}

TEST(BenchHosts, RefusedOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--hosts", "1,x"}, "{\"ok\":false,\"error\":\"--hosts takes counts, such as 1,8,32\"}"},
      {{"--hosts", "1", "--block", "big"}, "{\"ok\":false,\"error\":\"--block takes 16 to 4096 frames\"}"},
      {{"--hosts", ""}, "{\"ok\":false,\"error\":\"--hosts takes counts, such as 1,8,32\"}"},
      {{"--hosts"}, "{\"ok\":false,\"error\":\"--hosts takes counts, such as 1,8,32\"}"},
      {{"--hosts", "1", "--tracks", "3"},
       "{\"ok\":false,\"error\":\"unknown option --tracks (bench --hosts takes --host, --plugin, --format, --uid, "
       "--block, --threads, --seconds, --precision, --warmup, --spin, --margin, --no-bare)\"}"},
  };
  for (const Case& c : cases) {
    const HostsRun run = benchHosts(c.args);
    EXPECT_EQ(run.status, 1) << c.line;
    // A refusal comes before the opening line, so it is the one line printed. Numbers beyond a
    // range are held to it, as above, whereas "big" is no number and is refused.
    ASSERT_EQ(run.lines.size(), 1u) << c.line;
    EXPECT_EQ(run.lines[0], c.line);
  }
}

}  // namespace
}  // namespace zent::test
