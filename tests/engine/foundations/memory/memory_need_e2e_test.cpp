// A render, a job and a live session whose files, held whole, would take
// twice the machine's memory are refused before anything is loaded, with a
// sentence that names the sum. Each file on its own fits, so a check of one
// file at a time lets the step load file after file. Nothing here may really
// allocate that much: a watchdog ends the child (by its process id) once its
// resident size passes 256 MiB, and the child runs in a memory group of
// 1 GiB as a second guard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/memory_group.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kWatchLimit = 256 * kMiB;
constexpr uint64_t kGroupLimit = 1024 * kMiB;
constexpr uint64_t kMaxFrames = 1073741800;  // what a plain WAV of 16-bit stereo holds

uint64_t meminfo(const char* name) {
  std::ifstream in("/proc/meminfo");
  for (std::string field; in >> field;) {
    uint64_t kib = 0;
    if (field == name && in >> kib) return kib * 1024;
  }
  return 0;
}

// The figure after `name` in a "name value" file, 0 when there is none.
uint64_t statusValue(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string field;
    uint64_t value = 0;
    if (fields >> field && field == name && fields >> value) return value;
  }
  return 0;
}

// Polls the child's resident size and ends it with SIGKILL once it passes
// the limit; the parent field of /proc/<pid>/stat must still be this test,
// so a process id taken again after the child was reaped is never hit.
class Watchdog {
 public:
  void watch(int pid) {
    thread_ = std::thread([this, pid] {
      const std::string status = "/proc/" + std::to_string(pid) + "/status";
      while (!done_.load()) {
        const uint64_t resident = statusValue(status, "VmRSS:") * 1024;
        peak_ = std::max(peak_.load(), resident);
        if (resident > kWatchLimit && ours(pid)) {
          ::kill(pid, SIGKILL);
          killed_ = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Watchdog() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool killed() const { return killed_.load(); }
  uint64_t peak() const { return peak_.load(); }

 private:
  static bool ours(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    return static_cast<bool>(rest >> state >> parent) && parent == ::getpid();
  }

  std::thread thread_;
  std::atomic<bool> done_{false}, killed_{false};
  std::atomic<uint64_t> peak_{0};
};

// One step and what it must say: `what` names its files, `need` is their
// sum held whole (bytes), `groupRoom` says that the room named is the
// smaller of the machine's and the group's (live), not the machine's.
struct Step {
  const char* name;
  std::vector<std::string> args;
  const char* what;
  double need;
  bool groupRoom;
  int holdInputMs;
};

class MemoryNeed : public ::testing::Test {
 protected:
  // One silent WAV sized so that 64 copies held as doubles take twice the
  // machine's memory, and hard links to it for render and live, which hold
  // a file once per path.
  void SetUp() override {
    total_ = meminfo("MemTotal:");
    ASSERT_GT(total_, 0u) << "no MemTotal in /proc/meminfo";
    frames_ = std::min<uint64_t>((2 * total_ + 64 * 16 - 1) / (64 * 16), kMaxFrames);
    file_ = dir_.path("big.wav");
    ASSERT_TRUE(test::writeSilentWav(file_, frames_));
    const double floats = static_cast<double>(frames_) * 2 * 4;
    sources_ = static_cast<size_t>(std::ceil(2.0 * static_cast<double>(total_) / floats));
    ASSERT_LE(sources_, 1024u) << "more instrument samples than a graph holds";
    for (size_t i = 0; i < sources_; ++i) {
      const std::string link = dir_.path("big-" + std::to_string(i) + ".wav");
      ASSERT_EQ(::link(file_.c_str(), link.c_str()), 0) << link;
      sourceList_ += (i ? ",\"" : "\"") + link + "\"";
    }
  }

  std::string renderGraph() const {
    return R"({"version":5,"rate":48000,"frames":48000,"sources":[)" + sourceList_ +
           R"(],"tracks":[{"clips":[{"source":0,"at":0,"length":48000}]}]})";
  }

  std::string liveGraph() const {
    std::string samples;
    for (size_t i = 0; i < sources_; ++i)
      samples += (i ? "," : "") + std::string(R"({"source":)") + std::to_string(i) + R"(,"start":0,"end":48000})";
    return R"({"version":5,"rate":48000,"frames":48000,"sources":[)" + sourceList_ +
           R"(],"tracks":[{"instrument":{"engine":{"name":"zent-origin","samples":[)" + samples + "]}}}]}";
  }

  std::string jobFile() const {
    std::string j = R"({"kind":"measure","rate":48000,"inputs":[)";
    for (int i = 0; i < 64; ++i) j += (i ? ",\"" : "\"") + file_ + "\"";
    return j + "]}";
  }

  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_.path(name);
    std::ofstream(path) << text;
    return path;
  }

  test::TempDir dir_;
  uint64_t total_ = 0;
  uint64_t frames_ = 0;
  size_t sources_ = 0;
  std::string file_;
  std::string sourceList_;
};

TEST_F(MemoryNeed, TwiceTheMachineIsRefusedWithTheSum) {
  const std::string graph = write("render.json", renderGraph());
  const std::string live = write("live.json", liveGraph());
  const std::string job = write("job.json", jobFile());
  const std::string blob = write("blob.bin", "");
  const double frames = static_cast<double>(frames_);
  const double sources = static_cast<double>(sources_);
  const Step steps[] = {
      {"render", {"render", graph, dir_.path("out.wav")}, "the graph's sources", sources * frames * 2 * 4, false, 0},
      {"job", {"job", job, blob, dir_.path("out.wav")}, "the job's inputs", 64 * frames * 2 * 8, false, 0},
      {"live",
       {"live", "--graph", live, "--no-realtime", "--midi-out", "none", "--seconds", "2"},
       "the graph's sources",
       sources * frames * 2 * 4,
       true,
       3000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    test::MemoryGroup group(kGroupLimit);
    if (!group.made()) GTEST_SKIP() << group.why();
    const char* procs = group.procs().c_str();
    Watchdog watchdog;
    const uint64_t machineBefore = meminfo("MemAvailable:");
    const test::ProgramResult r = test::runProgramPrepared(
        test::programPath("zent-engine"), step.args, [procs] { return test::joinGroup(procs); }, {}, "",
        step.holdInputMs, [&watchdog](int pid) { watchdog.watch(pid); });
    watchdog.stop();
    if (watchdog.killed()) {
      ADD_FAILURE() << "ended by the watchdog at " << watchdog.peak() / kMiB << " MiB";
      continue;
    }
    if (r.lines.empty()) {
      ADD_FAILURE() << "no line; exit status " << r.exitStatus << "; " << r.errors;
      continue;
    }
    EXPECT_EQ(r.exitStatus, 1);
    JsonValue line;
    std::string error;
    const JsonValue* said =
        parseJson(r.lines.back().data(), r.lines.back().size(), line, error) ? jsonMember(line, "error", 5) : nullptr;
    std::smatch figures;
    const std::regex sentence(std::string(step.what) + " need (\\d+) MB held whole; there are (\\d+) MB");
    if (said == nullptr || !std::regex_match(said->text, figures, sentence)) {
      ADD_FAILURE() << r.lines.back();
      continue;
    }
    EXPECT_EQ(std::stod(figures[1]), std::ceil(step.need / 1e6));
    const double room = std::stod(figures[2]) * 1e6;
    // The machine's room moves as other processes run; it is never the
    // group's when the machine has more, and never above its memory.
    EXPECT_LE(room, static_cast<double>(total_));
    if (step.groupRoom) {
      EXPECT_LE(room, static_cast<double>(kGroupLimit));
    } else if (std::min(machineBefore, meminfo("MemAvailable:")) > 3 * kGroupLimit) {
      EXPECT_GT(room, static_cast<double>(kGroupLimit));
    }
  }
}

}  // namespace
}  // namespace zent::engine
