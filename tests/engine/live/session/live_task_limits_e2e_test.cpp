// Live sessions and round trips under a task limit (a pids control group,
// as a container's limit or systemd's TasksMax sets one). From one task
// up, each limit either leaves room for every thread the command starts,
// and it runs, or the first thread that finds none ends the command before
// "started" with one line, code "session", and status 1: never an abort by
// an exception nobody caught. A MIDI output that a graph swap opens after
// "started" and whose sender thread cannot start is reported in the swap's
// "midi-out" line while the session plays on.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/memory_group.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

// Every sentence of a thread that cannot start.
const std::set<std::string> kThreadRefusals = {
    "cannot start the thread that waits for signals",
    "cannot start the preview loader",
    "cannot start the engine's worker threads",
    "cannot start the MIDI out thread",
    "cannot start the device's thread",
    "cannot start the command reader",
    "cannot start the take writer's thread",
};

// The most tasks any of these commands starts, with room to spare.
constexpr int kMostTasks = 12;

const char kPlainGraph[] = R"({"version":3,"rate":48000,"frames":48000,"tracks":[{"id":"a","fader":{"value":1}}]})";
const char kRoutedGraph[] = R"({"version":3,"rate":48000,"frames":48000,"tracks":[{"id":"a","fader":{"value":1},)"
                            R"("midiOut":{"port":"Zent Test MIDI Out","channel":2}}]})";

JsonValue parsed(const std::string& line) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(parseJson(line.data(), line.size(), value, error)) << line;
  return value;
}

std::string textOf(const JsonValue& line, const char* name) {
  const JsonValue* member = jsonMember(line, name, std::char_traits<char>::length(name));
  return member && member->kind == JsonValue::String ? member->text : std::string();
}

class LiveTaskLimits : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const char* text) const {
    const std::string path = dir_.path(name);
    std::ofstream(path) << text;
    return path;
  }

  // The command in a group of `tasks` tasks, `input` on its standard input.
  test::ProgramResult run(int tasks, const std::vector<std::string>& args, const std::string& input = {}) {
    test::PidsGroup group(static_cast<uint64_t>(tasks));
    if (!group.made()) {
      why_ = group.why();
      return {};
    }
    const char* procs = group.procs().c_str();
    return test::runProgramPrepared(
        test::programPath("zent-engine"), args, [procs] { return test::joinGroup(procs); }, {}, input, 0);
  }

  test::TempDir dir_;
  std::string why_;
};

struct LimitCase {
  const char* name;
  std::vector<std::string> args;  // after the program's path; "GRAPH" for the routed graph
  const char* refusedFirst;       // the sentence at one task
  bool live;                      // a live session (else a round trip)
};

TEST_F(LiveTaskLimits, EachLimitRunsOrRefusesWithOneLine) {
  const std::string graph = write("routed.json", kRoutedGraph);
  const LimitCase cases[] = {
      {"a synthetic session with a worker",
       {"live", "--synthetic", "4", "--free", "--midi-out", "none", "--threads", "2"},
       "cannot start the thread that waits for signals",
       true},
      {"a graph with a MIDI output and a worker",
       {"live", "--graph", "GRAPH", "--free", "--midi-out", "test", "--threads", "2"},
       "cannot start the thread that waits for signals",
       true},
      {"a session that records its inputs",
       {"live", "--synthetic", "1", "--free", "--midi-out", "none", "--threads", "1", "--inputs", "2"},
       "cannot start the thread that waits for signals",
       true},
      {"a round trip on the null device's loopback",
       {"roundtrip", "--device", "null", "--loopback", "--free", "--clicks", "1"},
       "cannot start the device's thread",
       false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
      if (arg == "GRAPH") arg = graph;
    std::set<std::string> refusals;
    int startedAt = 0;
    for (int tasks = 1; tasks <= kMostTasks && startedAt == 0; ++tasks) {
      SCOPED_TRACE("pids.max " + std::to_string(tasks));
      const test::ProgramResult r = run(tasks, args);
      if (!why_.empty()) GTEST_SKIP() << why_;
      ASSERT_EQ(r.signal, 0) << r.errors;  // an abort before the mend
      ASSERT_FALSE(r.lines.empty()) << "status " << r.exitStatus << "; " << r.errors;
      const JsonValue first = parsed(r.lines.front());
      const JsonValue* ok = jsonMember(first, "ok", 2);
      ASSERT_TRUE(ok && ok->kind == JsonValue::Bool) << r.lines.front();
      if (!ok->boolean) {
        EXPECT_EQ(r.exitStatus, 1);
        // The test MIDI system reports its outputs' flush at the sender's
        // stop; nothing else follows the refusal.
        for (size_t i = 1; i < r.lines.size(); ++i) {
          EXPECT_EQ(textOf(parsed(r.lines[i]), "event"), "midi-sent") << r.output;
        }
        EXPECT_EQ(kThreadRefusals.count(textOf(first, "error")), 1u) << r.lines.front();
        if (c.live) {
          EXPECT_EQ(textOf(first, "code"), "session") << r.lines.front();
        }
        if (tasks == 1) {
          EXPECT_EQ(textOf(first, "error"), c.refusedFirst);
        }
        refusals.insert(textOf(first, "error"));
        continue;
      }
      startedAt = tasks;
      EXPECT_EQ(r.exitStatus, 0) << r.output << r.errors;
      if (c.live) {
        EXPECT_EQ(textOf(first, "event"), "started") << r.lines.front();
        EXPECT_EQ(r.lines.back().rfind(R"({"ok":true,"event":"stopped")", 0), 0u) << r.lines.back();
      }
    }
    EXPECT_GT(startedAt, 1) << "no limit refused";
    EXPECT_NE(startedAt, 0) << "no limit up to " << kMostTasks << " let it start";
    EXPECT_EQ(refusals.count("cannot start the device's thread"), 1u);
  }
}

TEST_F(LiveTaskLimits, ASwapWhoseMidiThreadCannotStartPlaysOn) {
  const std::string plain = write("plain.json", kPlainGraph);
  const std::string routed = write("routed.json", kRoutedGraph);
  const std::vector<std::string> args = {"live", "--graph", plain, "--midi-out", "test", "--threads", "1"};
  const std::string input = R"({"cmd":"graph","id":1,"file":")" + routed + "\"}\n{\"cmd\":\"play\"}\n";
  // The smallest limit the first graph starts in leaves no task for the
  // sender's thread.
  int tasks = 1;
  test::ProgramResult r;
  for (; tasks <= kMostTasks; ++tasks) {
    r = run(tasks, args, input);
    if (!why_.empty()) GTEST_SKIP() << why_;
    ASSERT_EQ(r.signal, 0) << r.errors;
    if (!r.lines.empty() && r.lines.front().find(R"("event":"started")") != std::string::npos) break;
  }
  ASSERT_LE(tasks, kMostTasks);
  SCOPED_TRACE("pids.max " + std::to_string(tasks));
  EXPECT_EQ(r.exitStatus, 0) << r.output << r.errors;
  bool swapped = false, reported = false;
  for (const std::string& line : r.lines) {
    swapped = swapped || line.rfind(R"({"ok":true,"event":"graph","id":1,)", 0) == 0;
    reported =
        reported ||
        line == R"({"event":"midi-out","generation":2,"backend":"test","tracks":[)"
                R"({"track":"a","port":"Zent Test MIDI Out","ok":false,"error":"cannot start the MIDI out thread"}]})";
  }
  EXPECT_TRUE(swapped) << r.output;
  EXPECT_TRUE(reported) << r.output;
  EXPECT_EQ(r.lines.back().rfind(R"({"ok":true,"event":"stopped")", 0), 0u) << r.output;
}

}  // namespace
}  // namespace zent::engine
