// What survives of a take: a child process records the counting signal and
// is killed with SIGKILL at several points; a small tmpfs fills up under
// one file while the other goes on; a file-size limit fails the files it
// stops; a file passes 4 GiB and turns into RF64; and finished takes read
// back through ffprobe, sox and mediainfo as the take-finished line says.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "tests/engine/live/devices/recorder_support.h"

namespace zent::engine::live {
namespace {

using test::countingSample;
using test::takeFile;

constexpr int kBlock = 64;
constexpr int kRate = 48000;
constexpr int kPieceFrames = 24000;

std::string run(const std::string& commandLine) {
  std::string out;
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

const JsonValue* member(const JsonValue& v, const char* name) { return jsonMember(v, name); }

// A recorder of the counting signal from block 0 into a 24-bit mono file
// and a 32-bit stereo file, "at" 12.5 s.
struct ChildTake {
  Recorder recorder;
  double planes[2][kBlock] = {};

  bool start(const std::string& project, std::function<void(const std::string&)> sink,
             std::function<void()> pieceHook = {}, int64_t startBytes = 0) {
    RecorderOptions o;
    o.rate = kRate;
    o.block = kBlock;
    o.inputs = 2;
    o.writerPollMs = 1;
    o.startBytes = startBytes;
    o.freeSpace = [](const std::string&) { return int64_t{1} << 40; };
    o.eventSink = std::move(sink);
    o.pieceHook = std::move(pieceHook);
    std::string error;
    if (!recorder.start(o, error)) return false;
    RecordCommand c;
    c.project = project;
    c.session = "session-0001";
    c.startedAt = 1797415509000;
    c.bits = 24;
    c.latency = 0;
    c.at = 12.5;
    c.files = {takeFile("file-0001", "Mono", 1, 24, 0), takeFile("file-0002", "Wide", 2, 32, 0)};
    return recorder.beginTake(c, 0, error, 0.0);
  }
  void feed(int64_t block) {
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < kBlock; ++i) planes[c][i] = countingSample(block * kBlock + i, c);
    }
    const double* inputs[2] = {planes[0], planes[1]};
    recorder.capture(block, kBlock, {}, inputs, 2);
  }
  // Stops and feeds blocks (paced) until the take is finished.
  void finish(int64_t block) {
    recorder.requestStop();
    for (; recorder.takeState() != kIdle || recorder.isAnnouncing(); ++block) {
      feed(block);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }
};

// Each event line to the parent through the pipe.
std::function<void(const std::string&)> toPipe(int fd) {
  return [fd](const std::string& line) {
    const std::string withEnd = line + "\n";
    if (::write(fd, withEnd.data(), withEnd.size()) < 0) return;
  };
}

// Reads event lines from the child until `until` accepts one or the child
// ends; returns every line read.
std::vector<std::string> readLines(int fd, const std::function<bool(const std::string&)>& until) {
  std::vector<std::string> lines;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    bool done = false;
    while ((end = pending.find('\n')) != std::string::npos) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (until(lines.back())) done = true;
    }
    if (done) break;
  }
  return lines;
}

class RecorderDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    char pattern[] = "/tmp/zent-durability-XXXXXX";
    project = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(project); }

  // The last "frames" that take-piece reported per file id.
  static std::map<std::string, int64_t> reportedFrames(const std::vector<std::string>& lines) {
    std::map<std::string, int64_t> frames;
    for (const std::string& line : lines) {
      JsonValue v;
      std::string error;
      if (!parseJson(line.data(), line.size(), v, error)) continue;
      if (member(v, "event") && member(v, "event")->text == "take-piece") {
        frames[member(v, "id")->text] = static_cast<int64_t>(member(v, "frames")->number);
      }
    }
    return frames;
  }

  // Every take file states only counting-signal data, and no less than all
  // but the last two pieces reported; the journal is whole and "recording".
  void checkAfterCrash(const std::vector<std::string>& lines, bool journalExpected) {
    const std::map<std::string, int64_t> reported = reportedFrames(lines);
    const struct {
      const char* id;
      const char* name;
      int headerBytes;
      int frameBytes;
    } files[] = {{"file-0001", "Mono", 690, 3}, {"file-0002", "Wide", 704, 8}};
    for (const auto& f : files) {
      const std::string path = project + "/Recordings/" + f.name + ".wav";
      ASSERT_TRUE(std::filesystem::exists(path)) << f.name;
      const test::TakeSamples t = test::readTake(path);
      const uint64_t size = std::filesystem::file_size(path);
      EXPECT_LE(f.headerBytes + t.dataBytes, size) << f.name;
      EXPECT_EQ(t.dataBytes % f.frameBytes, 0u) << f.name;
      EXPECT_EQ(t.values.size() * (f.frameBytes == 3 ? 3 : 4), t.dataBytes) << f.name;
      EXPECT_EQ(test::firstMismatch(t, 0, 0), -1) << f.name;
      const auto r = reported.find(f.id);
      const int64_t stated = static_cast<int64_t>(t.dataBytes) / f.frameBytes;
      if (r != reported.end()) {
        EXPECT_GE(stated, r->second - 2 * kPieceFrames) << f.name;
      }
      // The RIFF size agrees with the stated data.
      const std::string bytes = test::readWhole(path);
      uint32_t riff;
      std::memcpy(&riff, bytes.data() + 4, 4);
      EXPECT_EQ(riff, f.headerBytes + t.dataBytes - 8) << f.name;
    }
    const std::string journalPath = project + "/ProjectData/Recovery/takes/session-0001.json";
    if (!journalExpected) return;
    const std::string journal = test::readWhole(journalPath);
    JsonValue v;
    std::string error;
    ASSERT_TRUE(parseJson(journal.data(), journal.size(), v, error)) << journal;
    EXPECT_EQ(member(v, "format")->text, "zent-take-journal");
    EXPECT_EQ(member(v, "version")->number, 1);
    const JsonValue* listed = member(v, "files");
    ASSERT_TRUE(listed && listed->items.size() == 2) << journal;
    for (const JsonValue& f : listed->items) EXPECT_EQ(member(f, "state")->text, "recording");
    for (const auto& entry : std::filesystem::directory_iterator(parentDirectoryOf(journalPath))) {
      EXPECT_EQ(entry.path().filename().string().rfind(".zent-", 0), std::string::npos) << entry.path();
    }
  }
  static std::string parentDirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

  std::string project;
};

enum class KillPoint { beforeFirstPiece, midTake, duringFinish };

TEST_F(RecorderDurability, AKilledRecordingLeavesValidShorterTakesAndItsJournal) {
  for (const KillPoint point : {KillPoint::beforeFirstPiece, KillPoint::midTake, KillPoint::duringFinish}) {
    SCOPED_TRACE(static_cast<int>(point));
    std::filesystem::remove_all(project);
    std::filesystem::create_directories(project);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      const int fd = pipeFds[1];
      ChildTake take;
      Recorder* recorder = &take.recorder;
      std::atomic<bool> stopping{false};
      const auto hook = [&, fd] {
        // The last pieces of the take are written while it ends.
        if (stopping.load() && recorder->takeState() == kEnding) {
          if (::write(fd, "finishing\n", 10) < 0) return;
          ::pause();
        }
      };
      std::atomic<int> written{0};
      const auto toParent = toPipe(fd);
      const auto sink = [&written, toParent](const std::string& line) {
        if (line.find("take-piece") != std::string::npos) written.fetch_add(1);
        toParent(line);
      };
      if (!take.start(project, sink, hook)) ::_exit(2);
      int64_t block = 0;
      if (point == KillPoint::beforeFirstPiece) {
        for (; block < 100; ++block) take.feed(block);  // 6400 frames: no piece yet
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::write(fd, "fed\n", 4) < 0) ::_exit(3);
        ::pause();
      }
      for (; block < 4000; ++block) {
        take.feed(block);
        if (block % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (point == KillPoint::midTake && block == 2000) {
          // Pieces are out; the take goes on at the device's pace.
          for (int i = 0; i < 10000 && written.load() < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (::write(fd, "midway\n", 7) < 0) ::_exit(3);
          for (;; ++block) {
            take.feed(block);
            std::this_thread::sleep_for(std::chrono::microseconds(1300));
          }
        }
      }
      stopping = true;
      take.recorder.requestStop();
      for (int i = 0; i < 20000 && (take.recorder.takeState() != kIdle || take.recorder.isAnnouncing()); ++i) {
        take.feed(block++);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      if (::write(fd, "finished\n", 9) < 0) ::_exit(3);
      ::pause();
    }
    ::close(pipeFds[1]);
    int pieces = 0;
    const std::vector<std::string> lines = readLines(pipeFds[0], [&](const std::string& line) {
      if (line.find("take-piece") != std::string::npos) ++pieces;
      if (point == KillPoint::beforeFirstPiece) return line == "fed";
      if (point == KillPoint::midTake) return line == "midway";
      return line == "finishing" || line == "finished";
    });
    EXPECT_NE(lines.back(), "finished");  // killed before the take was over
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    if (point == KillPoint::beforeFirstPiece) {
      EXPECT_EQ(pieces, 0);
    } else {
      EXPECT_GE(pieces, 4);
    }
    checkAfterCrash(lines, true);
    if (point != KillPoint::beforeFirstPiece) {
      EXPECT_GT(test::readTake(project + "/Recordings/Mono.wav").dataBytes, 0u);
    }
  }
}

// The small tmpfs is mounted in a private mount namespace of the child, so
// nothing stays mounted whatever happens; the child copies the take out.
TEST_F(RecorderDurability, AFullDiskFailsTheFileOnItAndTheOtherGoesOn) {
  const std::string kept = project + "/kept";
  std::filesystem::create_directories(kept);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const int fd = pipeFds[1];
    const std::string small = project + "/small";
    std::filesystem::create_directories(small);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      if (::write(fd, "skip\n", 5) < 0) ::_exit(3);
      ::_exit(0);
    }
    ChildTake take;
    if (!take.start(small, toPipe(fd))) ::_exit(2);
    // 1 MiB holds a few 24-bit mono pieces (72,000 bytes) and 32-bit stereo
    // pieces (192,000 bytes) before the stereo file no longer fits.
    for (int64_t block = 0; block < 7500; ++block) {  // 10 s
      take.feed(block);
      if (block % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    take.finish(7500);
    std::filesystem::copy(small + "/Recordings", kept);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  const std::vector<std::string> lines = readLines(pipeFds[0], [](const std::string&) { return false; });
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (!lines.empty() && lines[0] == "skip") GTEST_SKIP() << "no permission to mount a tmpfs in a mount namespace";
  size_t failedAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("take-failed") != std::string::npos && failedAt == lines.size()) failedAt = i;
  }
  ASSERT_LT(failedAt, lines.size());
  EXPECT_EQ(lines[failedAt], R"({"event":"take-failed","id":"file-0002","message":"The disk is full."})");
  // The mono file writes at least one piece after the stereo file failed.
  bool monoWentOn = false;
  for (size_t i = failedAt + 1; i < lines.size(); ++i) {
    if (lines[i].find(R"("event":"take-piece","id":"file-0001")") != std::string::npos) monoWentOn = true;
  }
  EXPECT_TRUE(monoWentOn);
  // The failed file ends at a durable size that reads back.
  const test::TakeSamples wide = test::readTake(kept + "/Wide.wav");
  EXPECT_GT(wide.dataBytes, 0u);
  EXPECT_EQ(std::filesystem::file_size(kept + "/Wide.wav"), 704 + wide.dataBytes);
  EXPECT_EQ(test::firstMismatch(wide, 0, 0), -1);
  const std::string finishedLine = lines.back();
  EXPECT_NE(finishedLine.find(R"("id":"file-0002","relativePath":"Recordings/Wide.wav","frames":)" +
                              std::to_string(wide.dataBytes / 8) + R"(,"overs":0,"failed":true)"),
            std::string::npos)
      << finishedLine;
}

TEST_F(RecorderDurability, AFileSizeLimitFailsTheFilesItStops) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100000, 100000};  // one mono piece fits, no stereo piece
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    ChildTake take;
    if (!take.start(project, toPipe(pipeFds[1]))) ::_exit(2);
    for (int64_t block = 0; block < 1000; ++block) take.feed(block);
    take.finish(1000);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  const std::vector<std::string> lines = readLines(pipeFds[0], [](const std::string&) { return false; });
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> failures;
  for (const std::string& line : lines) {
    if (line.find("take-failed") != std::string::npos || line.find("take-all-failed") != std::string::npos) {
      failures.push_back(line);
    }
  }
  const std::vector<std::string> want = {
      R"({"event":"take-failed","id":"file-0002","message":"The disk could not be written (file too large)."})",
      R"({"event":"take-failed","id":"file-0001","message":"The disk could not be written (file too large)."})",
      R"({"event":"take-all-failed","session":"session-0001"})"};
  EXPECT_EQ(failures, want);
  // The mono file keeps its one piece; the stereo file has none and is removed.
  const test::TakeSamples mono = test::readTake(project + "/Recordings/Mono.wav");
  EXPECT_EQ(mono.dataBytes, 3u * kPieceFrames);
  EXPECT_EQ(test::firstMismatch(mono, 0, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(project + "/Recordings/Wide.wav"));
}

// Blocks longer than half a second (8192 frames at 8 kHz) stage more than
// one piece at a time; every frame still lands once and in order.
TEST_F(RecorderDurability, BlocksLongerThanAPiece) {
  constexpr int kLong = 8192;
  Recorder r;
  RecorderOptions o;
  o.rate = 8000;
  o.block = kLong;
  o.inputs = 1;
  o.writerPollMs = 1;
  o.freeSpace = [](const std::string&) { return int64_t{1} << 40; };
  std::string error;
  ASSERT_TRUE(r.start(o, error)) << error;
  RecordCommand c;
  c.project = project;
  c.session = "session-0001";
  c.bits = 24;
  c.latency = 0;
  c.at = 0;
  c.files = {takeFile("file-0001", "Long", 1, 24, 0)};
  ASSERT_TRUE(r.beginTake(c, 0, error, 0.0)) << error;
  std::vector<double> samples(kLong);
  const double* inputs[1] = {samples.data()};
  for (int64_t b = 0; r.takeState() != kIdle || r.isAnnouncing(); ++b) {
    if (b == 3) r.requestStop();
    for (int i = 0; i < kLong; ++i) samples[i] = countingSample(b * kLong + i, 0);
    r.capture(b, kLong, {}, inputs, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const test::TakeSamples t = test::readTake(project + "/Recordings/Long.wav");
  EXPECT_EQ(t.values.size(), 4u * kLong);  // three blocks, then the stop's block with the tail
  EXPECT_EQ(test::firstMismatch(t, 0, 0), -1);
}

// A recorder destroyed mid-take syncs its open files and gives each a
// header for everything written.
TEST_F(RecorderDurability, TeardownMidTakeLeavesCompleteHeaders) {
  std::atomic<int> pieces{0};
  {
    ChildTake take;
    ASSERT_TRUE(take.start(project, [&](const std::string& line) {
      if (line.find("take-piece") != std::string::npos) pieces.fetch_add(1);
    }));
    for (int64_t block = 0; block < 1000; ++block) take.feed(block);  // 64,000 frames: two pieces a file
    for (int i = 0; i < 5000 && pieces.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const char* name : {"Mono", "Wide"}) {
    const std::string path = project + "/Recordings/" + name + ".wav";
    const test::TakeSamples t = test::readTake(path);
    const uint64_t header = std::string(name) == "Mono" ? 690 : 704;
    EXPECT_EQ(t.dataBytes + header, std::filesystem::file_size(path)) << name;
    EXPECT_GE(t.values.size() / t.channels, 2u * kPieceFrames) << name;
    EXPECT_EQ(test::firstMismatch(t, 0, 0), -1) << name;
  }
  const std::string journal = test::readWhole(project + "/ProjectData/Recovery/takes/session-0001.json");
  EXPECT_NE(journal.find("\"state\":\"recording\""), std::string::npos);
}

// A take written to the end, then read back by three independent tools.
class FinishedTake : public RecorderDurability {
 protected:
  std::string record(int64_t startBytes, int64_t blocks) {
    std::mutex m;
    std::string finished;
    ChildTake take;
    const bool started = take.start(
        project,
        [&](const std::string& line) {
          std::lock_guard<std::mutex> lock(m);
          if (line.find("take-finished") != std::string::npos) finished = line;
        },
        {}, startBytes);
    EXPECT_TRUE(started);
    for (int64_t block = 0; block < blocks; ++block) take.feed(block);
    take.finish(blocks);
    std::lock_guard<std::mutex> lock(m);
    return finished;
  }
};

TEST_F(FinishedTake, ReadsBackThroughFfprobeSoxAndMediainfo) {
  const std::string line = record(0, 1000);
  const int64_t frames = (1000 + 4) * kBlock;  // the blocks and the 256-frame tail
  ASSERT_NE(line.find(R"("frames":)" + std::to_string(frames)), std::string::npos) << line;
  for (const char* name : {"Mono", "Wide"}) {
    SCOPED_TRACE(name);
    const std::string path = project + "/Recordings/" + name + ".wav";
    EXPECT_EQ(run("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts,sample_rate -of csv=p=0 '" +
                  path + "'"),
              "48000," + std::to_string(frames) + "\n");
    EXPECT_EQ(run("sox --i -s '" + path + "'"), std::to_string(frames) + "\n");
    // mediainfo names Originator "Producer", the reference
    // "Producer_Reference" and gives the time reference as a delay in ms
    // (600000 frames at 48 kHz).
    const std::string info = run("mediainfo --Full '" + path + "'");
    EXPECT_NE(info.find(": Rero Rodadu\n"), std::string::npos) << info;
    EXPECT_NE(info.find(": CVRMXPYSAVC\n"), std::string::npos) << info;
    EXPECT_NE(info.find(": 12500\n"), std::string::npos) << info;
    EXPECT_NE(info.find(": Container (bext)\n"), std::string::npos) << info;
    const test::TakeSamples t = test::readTake(path);
    EXPECT_EQ(test::firstMismatch(t, 0, 0), -1);
  }
}

TEST_F(FinishedTake, PassesFourGibibytesAsRf64OnASparseFile) {
  const int64_t start = (0xFFFFFFFFll - 704 + 8 - 4000) / 8 * 8;  // just below the limit for the stereo file
  const std::string line = record(start, 400);
  const std::string path = project + "/Recordings/Wide.wav";
  std::string bytes(704, '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), 704);
  ASSERT_EQ(bytes.substr(0, 4), "RF64") << line;
  EXPECT_EQ(bytes.substr(12, 4), "ds64");
  uint64_t dataBytes;
  std::memcpy(&dataBytes, bytes.data() + 28, 8);
  const int64_t written = (400 + 4) * kBlock;
  EXPECT_EQ(dataBytes, static_cast<uint64_t>(start) + written * 8);
  EXPECT_EQ(std::filesystem::file_size(path), 704 + dataBytes);
  EXPECT_EQ(run("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 '" + path + "'"),
            std::to_string(dataBytes / 8) + "\n");
}

}  // namespace
}  // namespace zent::engine::live
