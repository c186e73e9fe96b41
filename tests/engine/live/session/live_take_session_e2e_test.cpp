// Two zent-engine live processes recording one session of one project: the
// second's "record" comes while the first still records, after the first
// finished its take but plays on, or after the first was killed mid-take.
// A session is one process's until that process ends; a journal left
// "recording" by a process that is gone is moved aside for recovery.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "shared/json/json.h"
#include "tests/engine/live/session/live_e2e_fixture.h"

namespace zent::engine {
namespace {

// How long a process's standard input stays open from its start, so that a
// broken run ends. Every piece waits for its output; on a loaded machine the
// second process's wait for the first alone has taken 20 s, and an input
// closed in that time quits the second at once, before its take holds a frame.
constexpr int kHoldMs = 90000;

// Waits (at most 60 s, so that a broken run fails rather than hangs) for a
// flag the other process's runner sets.
void waitFor(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!flag.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The relative paths of the files a take-finished line lists.
std::vector<std::string> finishedFiles(const std::string& line) {
  std::vector<std::string> paths;
  const JsonValue finished = parsed(line);
  const JsonValue* list = jsonMember(finished, "files");
  if (list) {
    for (const JsonValue& f : list->items) paths.push_back(textOf(f, "relativePath"));
  }
  return paths;
}

std::vector<std::string> linesOf(const LiveRun& run, const std::string& event) {
  std::vector<std::string> lines;
  for (const std::string& line : run.lines) {
    if (line.find("\"event\":\"" + event + "\"") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The journal's files as relativePath and state.
std::vector<std::string> journalFiles(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const JsonValue journal = parsed(std::string(std::istreambuf_iterator<char>(in), {}));
  std::vector<std::string> files;
  const JsonValue* list = jsonMember(journal, "files");
  if (!list) return files;
  for (const JsonValue& f : list->items) files.push_back(textOf(f, "relativePath") + " " + textOf(f, "state"));
  return files;
}

TEST_F(LiveCommand, ASessionRecordsInOneProcessAtATime) {
  const std::string project = (folder / "project").string();
  const std::string takes = project + "/ProjectData/Recovery/takes";
  std::filesystem::create_directories(project);
  auto record = [&project](int take, int startedAt) {
    return R"({"cmd":"record","project":")" + project + R"(","session":"shared-session-01","startedAt":)" +
           std::to_string(startedAt) + R"(,"files":[{"id":"file-000)" + std::to_string(take) + R"(","name":"Take )" +
           std::to_string(take) + R"(","trackId":"t","trackName":"T","description":"d","input":0}]})" + "\n";
  };
  const std::string refused =
      R"({"ok":false,"event":"record","error":"the session shared-session-01 is recording in another process"})";
  const std::string accepted = R"({"ok":true,"event":"record"})";
  enum First { kRecords, kFinishedAndPlays, kKilled };
  const struct {
    const char* name;
    First first;            // where the first process is when the second records
    std::string reply;      // the second's reply
    std::string journal;    // the session's journal afterwards
    std::string recovered;  // the journal moved aside, or empty: none
  } cases[] = {
      {"the first still records", kRecords, refused, "Recordings/Take 0.wav finished", ""},
      {"the first finished its take and plays on", kFinishedAndPlays, refused, "Recordings/Take 0.wav finished", ""},
      {"the first was killed mid-take", kKilled, accepted, "Recordings/Take 1.wav finished",
       "Recordings/Take 0.wav recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project);
    std::filesystem::create_directories(project);
    std::atomic<bool> firstReady{false}, secondAnswered{false};
    const auto readyAndHold = [&](int) {
      firstReady = true;
      waitFor(secondAnswered);
    };
    std::vector<test::InputPiece> first = {{0, record(0, 1000), "\"event\":\"started\""}};
    if (c.first == kRecords) {
      first.push_back({0, "", "\"take-piece\"", readyAndHold});
      first.push_back({0, "{\"cmd\":\"record-stop\"}\n{\"cmd\":\"quit\"}\n", ""});
    } else if (c.first == kFinishedAndPlays) {
      first.push_back({0, "{\"cmd\":\"record-stop\"}\n", "\"take-piece\""});
      first.push_back({0, "", "\"take-finished\"", readyAndHold});
      first.push_back({0, "{\"cmd\":\"quit\"}\n", ""});
    } else {
      first.push_back({0, "", "\"take-piece\"", [](int pid) { ::kill(pid, SIGKILL); }});
    }
    LiveRun firstRun;
    std::thread firstProcess([&] {
      firstRun = liveInPieces({"--inputs", "1", "--play"}, first, kHoldMs);
      // Reaped: every thread of the killed process is gone, its files closed.
      if (c.first == kKilled) firstReady = true;
    });
    const bool secondTakes = c.reply == accepted;
    const LiveRun second =
        liveInPieces({"--inputs", "1", "--play"},
                     {{0, record(1, 2000), "\"event\":\"started\"", [&](int) { waitFor(firstReady); }},
                      {0, "", "\"event\":\"record\"", [&](int) { secondAnswered = true; }},
                      {0, "{\"cmd\":\"record-stop\"}\n{\"cmd\":\"quit\"}\n",
                       secondTakes ? "\"take-piece\"" : "\"event\":\"record\""}},
                     kHoldMs);
    secondAnswered = true;
    firstProcess.join();

    if (c.first == kKilled) {
      EXPECT_EQ(firstRun.signal, SIGKILL);
    } else {
      EXPECT_EQ(firstRun.status, 0) << firstRun.output;
      EXPECT_EQ(linesOf(firstRun, "take-finished").size(), 1u) << firstRun.output;
    }
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(linesOf(second, "record"), std::vector<std::string>{c.reply}) << second.output;
    const std::vector<std::string> finished = linesOf(second, "take-finished");
    ASSERT_EQ(finished.size(), secondTakes ? 1u : 0u) << second.output;
    if (secondTakes) {
      EXPECT_EQ(finishedFiles(finished[0]), std::vector<std::string>{"Recordings/Take 1.wav"}) << second.output;
    }
    EXPECT_EQ(journalFiles(takes + "/shared-session-01.json"), std::vector<std::string>{c.journal}) << second.output;
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(takes)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".recovered-") != std::string::npos) aside.push_back(name);
    }
    if (c.recovered.empty()) {
      EXPECT_TRUE(aside.empty()) << aside.front();
    } else {
      ASSERT_EQ(aside, std::vector<std::string>{"shared-session-01.recovered-1000.json"});
      EXPECT_EQ(journalFiles(takes + "/" + aside[0]), std::vector<std::string>{c.recovered});
    }
    EXPECT_TRUE(std::filesystem::exists(takes + "/shared-session-01.lock"));
    EXPECT_TRUE(std::filesystem::exists(project + "/Recordings/Take 0.wav"));
    EXPECT_EQ(std::filesystem::exists(project + "/Recordings/Take 1.wav"), secondTakes);
  }
}

}  // namespace
}  // namespace zent::engine
