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
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_GE(fcntl(out[0], F_SETPIPE_SZ, 4096), 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string program = test::programPath("zent-engine");
    std::vector<std::string> args = resolved({"render", "@/graph.json", "--deliveries", "@/many.json", "--progress"});
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (!test::systemCallsVisible(pid)) {
      kill(pid, SIGKILL);
      close(out[0]);
      waitpid(pid, nullptr, 0);
      GTEST_SKIP() << "this system does not show a child's system calls";
    }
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
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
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

}  // namespace
}  // namespace zent::engine
