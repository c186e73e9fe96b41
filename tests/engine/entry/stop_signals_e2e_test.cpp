// The commands other than live stopped by SIGINT, SIGTERM or SIGHUP, as a
// person, an application or a closed terminal stops them: one failure line
// last, every output either complete and announced or absent with its old
// bytes, no temporary left anywhere, and the end by the signal itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"
#include "shared/json/json.h"
#include "tests/support/run_program.h"
#include "tests/support/thread_states.h"

extern char** environ;

namespace zent::engine {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kRate = 48000;
constexpr int32_t kFrames = 20 * kRate;
const std::vector<uint8_t> kOldBytes{'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};

std::string expectedLine(const char* name) {
  return std::string("{\"ok\":false,\"error\":\"stopped by ") + name + "\",\"signal\":\"" + name + "\"}";
}

std::vector<uint8_t> bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Names in /dev/shm of the lanes a process made.
std::vector<std::string> lanesOf(int pid) {
  std::vector<std::string> names;
  const std::string mine = "zent-lane-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.find(mine) != std::string::npos) names.push_back(name);
  }
  return names;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What an output must be after the stop: its old bytes, complete, or
// either (where the moment may fall on both sides of its completion).
enum class Left { kOld, kComplete, kEither };

// An output in out/, seeded with old bytes; whichever it is left, it is
// complete exactly when stdout holds its announcement.
struct Output {
  std::string name;
  Left left;
  std::string announcement = "{\"ok\":true,";
};

struct StopCase {
  const char* what;
  std::vector<std::string> args;  // "@/" stands for the test's folder
  const char* after;              // the signal goes once stdout holds this (empty: at atMs)
  int atMs;
  int sig;
  const char* sigName;
  std::vector<Output> outputs;
};

class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    // Children inherit what is ignored here: they start with the defaults.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      sigaction(s, &byDefault, &before_[s]);
    }
    root_ = fs::temp_directory_path() / ("zent-stop-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / "tmp");
    Audio tone;
    tone.rate = kRate;
    tone.channels.assign(2, std::vector<double>(kFrames));
    for (int32_t i = 0; i < kFrames; ++i) {
      tone.channels[0][i] = 0.4 * std::sin(2.0 * M_PI * 440.0 * i / kRate);
      tone.channels[1][i] = 0.3 * std::sin(2.0 * M_PI * 660.0 * i / kRate);
    }
    std::string error;
    ASSERT_TRUE(writeWav((root_ / "tone.wav").string(), tone, kWavInt16, kNoDither, 0, error)) << error;
    const std::string frames = std::to_string(kFrames);
    writeText(root_ / "graph.json", R"({"version":3,"rate":48000,"frames":)" + frames +
                                        R"(,"sources":["tone.wav"],"tracks":[{"clips":[{"source":0,"length":)" +
                                        frames + R"(}],"fader":{"value":0.7}}]})");
    writeText(root_ / "plugin.json",
              R"({"version":5,"rate":48000,"frames":48000,"sources":["tone.wav"],"tracks":[{"clips":[{"source":0,)"
              R"("length":48000}],"inserts":[{"external":{"instance":3,"bridge":128,"latency":64}}]}]})");
    writeText(root_ / "list.json", R"({"deliveries":[{"out":")" + (root_ / "out/a.wav").string() +
                                       R"(","bits":24},{"out":")" + (root_ / "out/b.wav").string() +
                                       R"(","bits":16}]})");
    writeText(root_ / "job.json", R"({"kind":"src","rate":44100,"inputs":[")" + (root_ / "tone.wav").string() +
                                      R"("],"params":{"from":48000,"to":44100}})");
    writeText(root_ / "blob.bin", "");
  }
  void TearDown() override {
    fs::remove_all(root_);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &before_[s], nullptr);
  }

  std::vector<std::string> resolved(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (const std::string& a : args) out.push_back(a.rfind("@/", 0) == 0 ? (root_ / a.substr(2)).string() : a);
    return out;
  }
  std::vector<std::string> environment() const { return {"TMPDIR=" + (root_ / "tmp").string()}; }

  fs::path root_;
  std::map<int, struct sigaction> before_;
};

// Every command, each stopped at a moment its own output marks. The render
// forms are stopped while rendering, while an MP3 or an AAC delivery is
// encoded and read back, between two deliveries and while the hosts of its
// plug-ins are awaited (its lanes exist then under their names).
TEST_F(StopSignals, EachCommandEndsWithOneLineAndItsOutputsWholeOrUntouched) {
  const std::vector<StopCase> cases = {
      {"render while rendering", {"render", "@/graph.json", "@/out/one.wav", "--progress"}, "\"stage\":\"render\"", 0,
       SIGTERM, "SIGTERM", {{"one.wav", Left::kOld}}},
      {"render of an MP3 as it is encoded and read back", {"render", "@/graph.json", "@/out/one.mp3", "--format",
       "mp3", "--progress"}, "\"stage\":\"write\"", 0, SIGHUP, "SIGHUP", {{"one.mp3", Left::kEither}}},
      {"render of an AAC as it is encoded and read back", {"render", "@/graph.json", "@/out/one.m4a", "--format",
       "aac", "--progress"}, "\"stage\":\"write\"", 0, SIGINT, "SIGINT", {{"one.m4a", Left::kEither}}},
      // Of two deliveries alike the first in the list is made last.
      {"render of a list between its files", {"render", "@/graph.json", "--deliveries", "@/list.json", "--progress"},
       "{\"event\":\"file\",\"index\":1,\"ok\":true", 0, SIGTERM, "SIGTERM",
       {{"a.wav", Left::kEither, "{\"event\":\"file\",\"index\":0,\"ok\":true"},
        {"b.wav", Left::kComplete, "{\"event\":\"file\",\"index\":1,\"ok\":true"}}},
      {"render waiting for its plug-in hosts", {"render", "@/plugin.json", "@/out/one.wav", "--host-wait", "30"},
       "\"event\":\"lanes\"", 0, SIGTERM, "SIGTERM", {{"one.wav", Left::kOld}}},
      {"decode", {"decode", "@/tone.wav", "@/out/one.wav", "--rate", "44100", "--progress"}, "\"stage\":\"convert\"",
       0, SIGHUP, "SIGHUP", {{"one.wav", Left::kOld}}},
      {"job", {"job", "@/job.json", "@/blob.bin", "@/out/one.wav", "--progress"}, "\"stage\":\"job\"", 0, SIGINT,
       "SIGINT", {{"one.wav", Left::kOld}}},
      {"roundtrip", {"roundtrip", "--device", "null", "--loopback"}, "", 300, SIGTERM, "SIGTERM", {}},
      {"bench", {"bench", "--tracks", "4", "--seconds", "30"}, "\"event\":\"bench\"", 0, SIGHUP, "SIGHUP", {}},
      {"figures", {"figures", "--quick"}, "\"event\":\"figures\"", 0, SIGINT, "SIGINT", {}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    for (const Output& o : c.outputs) {
      std::ofstream(root_ / "out" / o.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(kOldBytes.data()), static_cast<std::streamsize>(kOldBytes.size()));
    }
    int pid = 0;
    const int sig = c.sig;
    const test::ProgramResult run = test::runProgramInPieces(
        test::programPath("zent-engine"), resolved(c.args),
        {{c.atMs, "", c.after, [&pid, sig](int p) {
            pid = p;
            kill(p, sig);
          }}},
        c.atMs > 0 ? c.atMs + 1000 : 0, environment());  // a moment by the clock needs the input open until then
    ASSERT_NE(pid, 0) << run.output;
    EXPECT_EQ(run.exitStatus, -1) << run.output;
    EXPECT_EQ(run.signal, c.sig) << run.output;
    // Whole lines only, each one JSON object, the failure line last.
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.back(), '\n');
    std::vector<std::string> lines = run.lines;
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      JsonValue value;
      std::string error;
      EXPECT_TRUE(parseJson(line.data(), line.size(), value, error)) << line;
    }
    EXPECT_EQ(lines.back(), expectedLine(c.sigName));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expectedLine(c.sigName)), 1);
    for (const Output& o : c.outputs) {
      SCOPED_TRACE(o.name);
      const fs::path path = root_ / "out" / o.name;
      const bool old = bytesOf(path) == kOldBytes;
      const bool announced = run.output.find(o.announcement) != std::string::npos;
      EXPECT_EQ(old, !announced);
      if (o.left != Left::kEither) {
        EXPECT_EQ(old, o.left == Left::kOld);
      }
      if (old) continue;
      // An announced lossy file passed its read-back; the others are read here.
      if (o.name.ends_with(".mp3") || o.name.ends_with(".m4a")) continue;
      Audio audio;
      std::string error;
      ASSERT_TRUE(readAudioFile(path.string(), audio, error)) << error;
      EXPECT_EQ(audio.frames(), static_cast<size_t>(kFrames));
    }
    // Nothing but the outputs, nothing in the temporary folder, no lane.
    std::vector<std::string> expected;
    for (const Output& o : c.outputs) expected.push_back(o.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(root_ / "out"), expected);
    EXPECT_EQ(namesIn(root_ / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(lanesOf(pid), std::vector<std::string>{});
  }
}

// Started with SIGHUP ignored (nohup, a background job), a command keeps
// it ignored and finishes as if it had not come.
TEST_F(StopSignals, ASignalIgnoredAtTheStartStaysIgnored) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &before);
  const test::ProgramResult run = test::runProgramInPieces(
      test::programPath("zent-engine"),
      resolved({"decode", "@/tone.wav", "@/out/one.wav", "--rate", "44100", "--progress"}),
      {{0, "", "\"stage\":\"convert\"", [](int pid) { kill(pid, SIGHUP); }}}, 0, environment());
  sigaction(SIGHUP, &before, nullptr);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back().rfind("{\"ok\":true,", 0), 0u) << run.output;
  Audio audio;
  std::string error;
  ASSERT_TRUE(readAudioFile((root_ / "out/one.wav").string(), audio, error)) << error;
  EXPECT_EQ(audio.frames(), static_cast<size_t>(kFrames) * 44100 / 48000);
}

// A command whose standard output is a pipe read here, line by line, until
// the test closes its end; standard error goes nowhere.
class PipedRun {
 public:
  // `pipeBytes`, when given, is the pipe's size.
  PipedRun(const std::vector<std::string>& args, const std::vector<std::string>& environment, int pipeBytes = 0) {
    int out[2];
    if (pipe(out) != 0) return;
    if (pipeBytes > 0 && fcntl(out[0], F_SETPIPE_SZ, pipeBytes) < pipeBytes) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = args;
    words.insert(words.begin(), test::programPath("zent-engine"));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) variables.push_back(*e);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    reader_ = out[0];
  }
  ~PipedRun() {
    closeReader();
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  // Reads until a line holds `text`; false when the output ends first.
  bool readUntil(const std::string& text) {
    char c;
    for (std::string line; reader_ >= 0 && read(reader_, &c, 1) == 1;) {
      if (c != '\n') {
        line.push_back(c);
      } else if (line.find(text) != std::string::npos) {
        return true;
      } else {
        line.clear();
      }
    }
    return false;
  }
  // Everything it prints from here to its end.
  std::string readAll() {
    std::string output;
    char buffer[4096];
    for (ssize_t n; reader_ >= 0 && (n = read(reader_, buffer, sizeof buffer)) > 0;)
      output.append(buffer, static_cast<size_t>(n));
    return output;
  }
  void closeReader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }
  // The wait status, or -1 when it has not ended within `seconds` (a safety
  // bound: it is then killed).
  int end(int seconds) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > bound) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int reader_ = -1;
  bool reaped_ = false;
};

// Standard output a pipe of one page that is not read: the render's main
// thread blocks writing a line, so the stop's line waits for it. A second
// signal then ends the process at once, by its own default and without
// that line; without one, the line comes once the pipe is read.
TEST_F(StopSignals, ASecondSignalEndsItAtOnce) {
  std::string list = R"({"deliveries":[)";
  for (int i = 0; i < 40; ++i)
    list += std::string(i ? "," : "") + R"({"out":")" + (root_ / "out").string() + "/" + std::to_string(i) +
            R"(.wav","bits":16,"from":0,"to":4800})";
  writeText(root_ / "many.json", list + "]}");
  struct Case {
    bool second;
    int signal;  // what ends the process
  };
  for (const Case& c : {Case{true, SIGTERM}, Case{false, SIGINT}}) {
    SCOPED_TRACE(c.second);
    PipedRun run(resolved({"render", "@/graph.json", "--deliveries", "@/many.json", "--progress"}), environment(),
                 4096);
    const pid_t pid = run.pid();
    ASSERT_GT(pid, 0);
    if (!test::systemCallsVisible(pid)) GTEST_SKIP() << "this system does not show a child's system calls";
    // Waits for a state that, once reached, holds; false if the process
    // ends first or it never comes (a safety bound, not a measure).
    auto reaches = [pid](const std::function<bool()>& state) {
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!state()) {
        if (test::processEnded(pid) || std::chrono::steady_clock::now() > bound) return false;
        sched_yield();
      }
      return true;
    };
    // The main thread blocks writing a line to the full pipe.
    EXPECT_TRUE(reaches([pid] { return test::sleepingIn(pid, pid) == test::kWriteCall; }));
    kill(pid, SIGINT);
    if (c.second) {
      // The stop's thread waits for standard output, which the main thread holds.
      EXPECT_TRUE(reaches([pid] { return test::anotherThreadSleepsIn(pid, pid, test::kFutexCall); }));
      kill(pid, SIGTERM);
    }
    const std::string output = run.readAll();
    const int status = run.end(60);
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const bool stopLine = output.find("stopped by") != std::string::npos;
    EXPECT_EQ(stopLine, !c.second) << output;
    if (!c.second) {
      const std::string last = expectedLine("SIGINT") + "\n";
      ASSERT_GE(output.size(), last.size());
      EXPECT_EQ(output.substr(output.size() - last.size()), last);
    }
  }
}

// A reader that goes away ends the command as a signal does: at once, its
// lanes and temporaries removed and its outputs untouched, the process
// ended by SIGPIPE. The render awaiting its hosts has nothing to print for
// 30 s and finds the reader gone on its own.
TEST_F(StopSignals, AClosedReaderEndsTheCommandAsASignalDoes) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* after;
  } cases[] = {
      {"render waiting for its plug-in hosts",
       {"render", "@/plugin.json", "@/out/one.wav", "--host-wait", "30"},
       "\"event\":\"lanes\""},
      {"render while rendering", {"render", "@/graph.json", "@/out/one.wav", "--progress"}, "\"stage\":\"render\""},
      {"render of an AAC",
       {"render", "@/graph.json", "@/out/one.m4a", "--format", "aac", "--progress"},
       "\"stage\":\"write\""},
      {"decode", {"decode", "@/tone.wav", "@/out/one.wav", "--rate", "44100", "--progress"}, "\"stage\":\"convert\""},
      {"job", {"job", "@/job.json", "@/blob.bin", "@/out/one.wav", "--progress"}, "\"stage\":\"job\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    const fs::path out = root_ / "out" / fs::path(c.args[2]).filename();
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(kOldBytes.data()), static_cast<std::streamsize>(kOldBytes.size()));
    PipedRun run(resolved(c.args), environment());
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.readUntil(c.after));
    run.closeReader();
    const int status = run.end(20);
    ASSERT_NE(status, -1) << "still running 20 s after its reader went";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    EXPECT_EQ(bytesOf(out), kOldBytes);
    EXPECT_EQ(namesIn(root_ / "out"), std::vector<std::string>{out.filename().string()});
    EXPECT_EQ(namesIn(root_ / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(lanesOf(run.pid()), std::vector<std::string>{});
  }
}

// SIGKILL leaves no chance to clean up: a render killed while it waits for
// its hosts leaves its lane, which the next command that makes lanes
// removes, since no process of that id runs. A transcode killed mid-way
// leaves nothing, as its AAC never goes to disk, and runs without a
// temporary folder at all.
TEST_F(StopSignals, WhatAKilledCommandLeavesIsGoneByTheNext) {
  PipedRun killed(resolved({"render", "@/plugin.json", "@/out/one.wav", "--host-wait", "30"}), environment());
  ASSERT_GT(killed.pid(), 0);
  ASSERT_TRUE(killed.readUntil("\"event\":\"lanes\""));
  kill(killed.pid(), SIGKILL);
  ASSERT_NE(killed.end(20), -1);
  const std::vector<std::string> left = lanesOf(killed.pid());
  EXPECT_EQ(left.size(), 2u);  // the lane and its doorbell
  PipedRun next(resolved({"render", "@/plugin.json", "@/out/two.wav", "--host-wait", "30"}), environment());
  ASSERT_TRUE(next.readUntil("\"event\":\"lanes\""));
  EXPECT_EQ(lanesOf(killed.pid()), std::vector<std::string>{});
  EXPECT_EQ(lanesOf(next.pid()).size(), 2u);
  next.closeReader();
  ASSERT_NE(next.end(20), -1);
  for (const std::string& name : left) fs::remove(fs::path("/dev/shm") / name);  // when the sweep failed

  writeText(root_ / "transcode.json", R"({"kind":"transcode","rate":48000,"inputs":[")" +
                                          (root_ / "tone.wav").string() + R"("],"params":{"codec":"aac","kbps":128}})");
  PipedRun transcode(resolved({"job", "@/transcode.json", "@/blob.bin", "@/out/t.wav", "--progress"}), environment());
  ASSERT_TRUE(transcode.readUntil("\"progress\":0.50"));
  kill(transcode.pid(), SIGKILL);
  ASSERT_NE(transcode.end(20), -1);
  EXPECT_EQ(namesIn(root_ / "tmp"), std::vector<std::string>{});
  const test::ProgramResult noFolder = test::runProgram(
      test::programPath("zent-engine"), resolved({"job", "@/transcode.json", "@/blob.bin", "@/out/t.wav"}), "",
      {"TMPDIR=" + (root_ / "none").string()});
  EXPECT_EQ(noFolder.exitStatus, 0) << noFolder.output;
}

}  // namespace
}  // namespace zent::engine
