// The take recorder driven through capture on the test thread (the audio
// thread's place) while its writer thread runs: take start refusals, a
// take's files against the counting signal bit for bit, pass markers for
// loop wraps, locates and timing shifts, ring overflow, capture from the
// input history, stops before the first block, stall reports, the
// journal moved aside and a session kept to the recorder that holds it.
// capture runs with an allocation counter armed.
// Runs under ThreadSanitizer too.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <thread>

#include "engine/live/devices/durable_file.h"
#include "engine/live/devices/take_file.h"
#include "engine/live/engine/transport.h"
#include "engine/registry/registry.h"
#include "tests/engine/live/devices/recorder_support.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

using test::countingSample;
using test::EventLog;
using test::takeFile;

constexpr int kBlock = 64;
constexpr int kRate = 48000;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    char pattern[] = "/tmp/zent-recorder-XXXXXX";
    project = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(project); }

  RecorderOptions options(int inputs = 2) {
    RecorderOptions o;
    o.rate = kRate;
    o.block = kBlock;
    o.inputs = inputs;
    o.writerPollMs = 1;
    o.eventSink = [this](const std::string& line) { log.add(line); };
    o.freeSpace = [](const std::string&) { return int64_t{1} << 40; };
    return o;
  }

  RecordCommand command(std::vector<RecordFile> files) {
    RecordCommand c;
    c.project = project;
    c.session = "session-0001";
    c.startedAt = 1797415509000;
    c.bits = 24;
    c.latency = 0.0;
    c.files = std::move(files);
    return c;
  }

  // Feeds blocks [from, from + count) of the counting signal.
  void feed(Recorder& r, int64_t from, int64_t count, const TransportState& transport = {}) {
    for (int64_t b = from; b < from + count; ++b) feedOne(r, b, transport);
  }
  void feedOne(Recorder& r, int64_t block, const TransportState& transport) {
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < kBlock; ++i) planes[c][i] = countingSample(block * kBlock + i, c);
    }
    const double* inputs[2] = {planes[0], planes[1]};
    r.capture(block, kBlock, transport, inputs, 2);
  }

  // Feeds blocks (they keep coming after a stop) until the take is over.
  int64_t feedUntilIdle(Recorder& r, int64_t from, const TransportState& transport = {}) {
    int64_t b = from;
    for (int i = 0; i < 20000 && (r.takeState() != kIdle || r.isAnnouncing()); ++i) {
      feedOne(r, b++, transport);
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    waitForLine("take-finished");
    return b;
  }

  void waitForLine(const std::string& name) {
    for (int i = 0; i < 5000 && log.lastLine(name).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  JsonValue finished() {
    waitForLine("take-finished");
    const std::vector<JsonValue> lines = log.named("take-finished");
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? JsonValue{} : lines.back();
  }

  std::string project;
  EventLog log;
  double planes[2][kBlock] = {};
};

const JsonValue& at(const JsonValue& v, const char* name) {
  static const JsonValue missing;
  const JsonValue* m = jsonMember(v, name);
  return m ? *m : missing;
}

TEST_F(RecorderTest, TakeStartRefusals) {
  Recorder r;
  RecorderOptions o = options();
  std::string error;
  ASSERT_TRUE(r.start(o, error)) << error;
  std::ofstream(project + "/placeholder");
  std::filesystem::create_directories(project + "/Recordings");
  std::ofstream(project + "/Recordings/Vox 3.wav") << "kept";
  const RecordFile vox = takeFile("file-0001", "Vox", 1, 0, 0);
  const auto withFile = [&](auto edit) {
    RecordFile f = vox;
    edit(f);
    return command({f});
  };
  std::vector<RecordFile> many(65, vox);
  // Each refusal keeps its sentence and names the member and its rule.
  const std::string needs = "a record command needs a session name, 24 or 32 bits and its files: ";
  const std::string cannot = " cannot be recorded (its id, name, role, channels or inputs): ";
  const std::string file = "the file file-0001" + cannot;
  const struct {
    const char* name;
    RecordCommand c;
    std::string error;
  } cases[] = {
      {"short session", [&] { RecordCommand c = command({vox}); c.session = "session"; return c; }(),
       needs + "session is 8 to 80 ASCII letters, digits or hyphens"},
      {"session with a space", [&] { RecordCommand c = command({vox}); c.session = "session 0001"; return c; }(),
       needs + "session is 8 to 80 ASCII letters, digits or hyphens"},
      {"16 bits", [&] { RecordCommand c = command({vox}); c.bits = 16; return c; }(), needs + "bits is 24 or 32"},
      {"65 files", command(many), needs + "files lists 1 to 64 files"},
      {"no files", command({}), needs + "files lists 1 to 64 files"},
      {"id of 7", withFile([](RecordFile& f) { f.id = "file-01"; }),
       "the file file-01" + cannot + "id is 8 to 80 ASCII letters, digits or hyphens"},
      {"dot dot", withFile([](RecordFile& f) { f.name = ".."; }), file + "name is not empty, . or .. and holds no /, \\, : or NUL"},
      {"slash", withFile([](RecordFile& f) { f.name = "a/b"; }), file + "name is not empty, . or .. and holds no /, \\, : or NUL"},
      {"no track id", withFile([](RecordFile& f) { f.trackId.clear(); }), file + "trackId is not empty"},
      {"role print", withFile([](RecordFile& f) { f.role = "print"; }), file + "role is take or clean"},
      {"clean without printed", withFile([](RecordFile& f) { f.role = "clean"; }),
       file + "printed (the take a clean file belongs to) is 8 to 80 ASCII letters, digits or hyphens"},
      {"description not UTF-8", withFile([](RecordFile& f) { f.description = "d\xE9"; }), file + "description is UTF-8 text"},
      {"trackName not UTF-8", withFile([](RecordFile& f) { f.trackName = "\xC0\x80"; }), file + "trackName is UTF-8 text"},
      {"name not UTF-8", withFile([](RecordFile& f) { f.name = "Vox\xC3"; }), file + "name is UTF-8 text"},
      {"trackId not UTF-8", withFile([](RecordFile& f) { f.trackId = "\xFF"; }), file + "trackId is UTF-8 text"},
      {"3 channels", withFile([](RecordFile& f) { f.channels = 3; }), file + "channels is 1 or 2"},
      {"inputs 3-4", withFile([](RecordFile& f) { f.input = 2; f.channels = 2; }),
       file + "input is 0 or more and input + channels at most the 2 inputs"},
      {"input -1", withFile([](RecordFile& f) { f.input = -1; }),
       file + "input is 0 or more and input + channels at most the 2 inputs"},
      {"gain not finite", withFile([](RecordFile& f) { f.gain = INFINITY; }), file + "gain is a finite number"},
      {"16-bit file", withFile([](RecordFile& f) { f.bits = 16; }), file + "bits is 24 or 32 (0: the command's)"},
      {"correction one frame past", [&] { RecordCommand c = command({vox}); c.correction = kRate * 10 + 1; return c; }(),
       "a record command's correction is at most 10 seconds of frames"},
      {"latency 11 s", [&] { RecordCommand c = command({vox}); c.latency = 11; return c; }(),
       "a record command's latency is at most 10 seconds"},
      {"latency infinite", [&] { RecordCommand c = command({vox}); c.latency = INFINITY; return c; }(),
       "a record command's latency is at most 10 seconds"},
      {"existing name", command({vox, takeFile("file-0002", "Vox 3", 1, 0, 1)}),
       "Recordings/Vox 3.wav: That file already exists."},
      {"stage setting unknown", withFile([](RecordFile& f) { f.printParams = {{"gain", 3}, {"sparkle", 1}}; }),
       "the input stage of file-0001 is not one this engine prints through"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(r.beginTake(c.c, 0, error, 0.0)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(r.takeState(), kIdle);
    EXPECT_FALSE(std::filesystem::exists(project + "/Recordings/Vox.wav")) << c.name;
  }
  EXPECT_EQ(test::readWhole(project + "/Recordings/Vox 3.wav"), "kept");
  // A correction of exactly ten seconds is accepted; a second take then is not.
  RecordCommand tenSeconds = command({vox});
  tenSeconds.correction = kRate * 10;
  tenSeconds.latency = NAN;
  ASSERT_TRUE(r.beginTake(tenSeconds, 0, error, 0.0)) << error;
  EXPECT_FALSE(r.beginTake(command({takeFile("file-0003", "Bass", 1, 0, 0)}), 0, error, 0.0));
  EXPECT_EQ(error, "a take is being recorded");
  r.requestStop();
  finished();
}

TEST_F(RecorderTest, FreeSpaceAtTheStart) {
  const struct {
    int64_t free;
    double windowTo;
    std::string error;   // empty: the take starts
    std::string event;   // the take-space line, if any
  } cases[] = {
      {(64ll << 20) - 1, INFINITY,
       "The disk this project is on is almost full (63 MB free). Make room before recording or printing audio.", ""},
      {-1, INFINITY, "", ""},
      // 200 s of one 32-bit stereo file (384000 B/s) with a 300 s window.
      {200 * 384000, 300, "", R"({"event":"take-space","session":"session-0001","phase":"start","seconds":200,"planned":300})"},
      {700 * 384000, INFINITY, "", ""},
      {599 * 384000 + 5, INFINITY, "",
       R"({"event":"take-space","session":"session-0001","phase":"start","seconds":599,"planned":null})"},
  };
  for (const auto& c : cases) {
    log.clear();
    Recorder r;
    RecorderOptions o = options();
    const int64_t free = c.free;
    o.freeSpace = [free](const std::string&) { return free; };
    std::string error;
    ASSERT_TRUE(r.start(o, error));
    RecordCommand cmd = command({takeFile("file-0001", "Vox" + std::to_string(c.free), 2, 32, 0)});
    cmd.windowTo = c.windowTo;
    const bool started = r.beginTake(cmd, 0, error, 0.0);
    EXPECT_EQ(started, c.error.empty()) << c.free;
    if (!started) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(log.lastLine("take-space"), c.event) << c.free;
    if (started) {
      r.requestStop();
      finished();
    }
  }
}

// A take with "at" 12.5 while the transport stands still: 1,000 blocks,
// then record-stop; the inputs go on for the 256 tail frames.
TEST_F(RecorderTest, TakeFilesHoldTheCountingSignalAndLandAtTheirTimeReference) {
  Recorder r;
  std::string error;
  ASSERT_TRUE(r.start(options(), error));
  RecordCommand c = command({takeFile("file-0001", "Vox", 1, 24, 0), takeFile("file-0002", "Keys", 2, 32, 0)});
  c.at = 12.5;
  ASSERT_TRUE(r.beginTake(c, 6000, error, 0.0)) << error;
  EXPECT_EQ(test::readWhole(project + "/Recordings/Vox.wav").size(), 690u);
  std::atomic<long> allocations{0};
  {
    zent::test::CountAllocations count;
    feed(r, 100, 1000);
    allocations = count.count();
  }
  EXPECT_EQ(allocations.load(), 0);
  r.requestStop();
  feedUntilIdle(r, 1100);
  // Blocks 100 to 1103: the stop at 70400, the end 256 frames later.
  const JsonValue line = finished();
  EXPECT_EQ(at(line, "first").number, 6400);
  EXPECT_EQ(at(line, "stop").number, 70400);
  EXPECT_EQ(at(line, "timeReference").number, 600000);
  EXPECT_EQ(at(line, "at").number, 12.5);
  EXPECT_EQ(at(line, "dropped").number, 0);
  EXPECT_FALSE(at(line, "stalled").boolean);
  const JsonValue& files = at(line, "files");
  ASSERT_EQ(files.items.size(), 2u);
  for (const JsonValue& f : files.items) {
    EXPECT_EQ(at(f, "frames").number, 64256);
    EXPECT_EQ(at(f, "timeReference").number, 600000);
    ASSERT_EQ(at(f, "regions").items.size(), 1u);
    const JsonValue& region = at(f, "regions").items[0];
    EXPECT_EQ(at(region, "start").number, 12.5);
    EXPECT_EQ(at(region, "offset").number, 0);
    EXPECT_NEAR(at(region, "duration").number, 64256.0 / kRate, 1e-12);
    EXPECT_TRUE(at(region, "complete").boolean);
  }
  for (const char* name : {"Vox", "Keys"}) {
    const test::TakeSamples t = test::readTake(project + "/Recordings/" + name + ".wav");
    EXPECT_EQ(t.values.size(), 64256u * t.channels) << name;
    EXPECT_EQ(test::firstMismatch(t, 6400, 0), -1) << name;
  }
  const std::vector<JsonValue> pieces = log.named("take-piece");
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(at(pieces[0], "frames").number, 24000);  // half a second at 48 kHz
  EXPECT_EQ(at(pieces.back(), "frames").number, 64256);
  // Peaks: 125 full windows and the last 256 frames.
  int64_t peaks = 0;
  for (const JsonValue& p : log.named("take-peaks")) {
    if (at(p, "file").text == "file-0001") peaks += static_cast<int64_t>(at(p, "peaks").items.size());
  }
  EXPECT_EQ(peaks, 126);
  const std::string journal = test::readWhole(project + "/ProjectData/Recovery/takes/session-0001.json");
  EXPECT_NE(journal.find(R"("state":"finished","overs":0})"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("captureFrom":6000,"first":6400,"passes":[],"at":12.5,"timeReference":600000)"),
            std::string::npos)
      << journal;
}

TEST_F(RecorderTest, PassMarkersForLoopWrapsLocatesAndTimingShifts) {
  Recorder r;
  std::string error;
  ASSERT_TRUE(r.start(options(), error));
  RecordCommand c = command({takeFile("file-0001", "Loop", 1, 24, 0)});
  c.loop = true;
  ASSERT_TRUE(r.beginTake(c, 0, error, 0.0)) << error;
  // Playing from block 0 at frame 0, looping over 0-4000: armed at block 10
  // (frame 640), wraps inside blocks at 4000, 8000 and 12000 device frames.
  TransportState loop;
  loop.playing = 1;
  loop.looping = 1;
  loop.loopEnd = 4000;
  feed(r, 10, 190, loop);  // to frame 12800
  // A locate to frame 100000 at block 200, then a timing shift of -32.
  TransportState located;
  located.playing = 1;
  located.anchorBlock = 200;
  located.anchorFrame = 100000;
  feed(r, 200, 10, located);
  r.dropped(-32);
  feed(r, 210, 10, located);
  r.requestStop();
  feedUntilIdle(r, 220, located);
  const JsonValue line = finished();
  const struct {
    double time;
    double pos;
    double end;  // -1: none
  } want[] = {{0, 0, 4000}, {4000, 0, 4000}, {8000, 0, 4000}, {12000, 0, 4000},
              {12800, 100000, -1}, {13440 - 32, 100000 + 640, -1}};
  const JsonValue& passes = at(line, "passes");
  ASSERT_EQ(passes.items.size(), std::size(want));
  for (size_t i = 0; i < passes.items.size(); ++i) {
    const JsonValue& p = passes.items[i];
    EXPECT_EQ(at(p, "id").number, static_cast<double>(i + 1));
    EXPECT_DOUBLE_EQ(at(p, "time").number, want[i].time / kRate) << i;
    EXPECT_DOUBLE_EQ(at(p, "pos").number, want[i].pos / kRate) << i;
    if (want[i].end < 0) {
      EXPECT_EQ(at(p, "end").kind, JsonValue::Null) << i;
    } else {
      EXPECT_DOUBLE_EQ(at(p, "end").number, want[i].end / kRate) << i;
    }
  }
}

// Blocks of 256 frames, so the tail after the stop is one block and the
// ring of two blocks never fills again once the writer runs.
TEST_F(RecorderTest, AFullRingLosesWholeBlocksAndTheGapBecomesSilence) {
  constexpr int kBig = 256;
  Recorder r;
  RecorderOptions o = options();
  o.block = kBig;
  o.ringSeconds = 2.0 * kBig / kRate;  // two blocks
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  o.writerStartHook = [&] {
    std::unique_lock<std::mutex> lock(gate);
    opened.wait(lock, [&] { return open; });
  };
  std::string error;
  ASSERT_TRUE(r.start(o, error));
  RecordCommand c = command({takeFile("file-0001", "Ring", 1, 24, 0)});
  c.at = 0;
  ASSERT_TRUE(r.beginTake(c, 0, error, 0.0)) << error;
  std::vector<double> samples(kBig);
  const auto feedBig = [&](int64_t block) {
    for (int i = 0; i < kBig; ++i) samples[i] = countingSample(block * kBig + i, 0);
    const double* inputs[2] = {samples.data(), samples.data()};
    r.capture(block, kBig, {}, inputs, 2);
  };
  for (int b = 0; b < 3; ++b) feedBig(b);
  EXPECT_EQ(r.overflowBlockCount(), 1u);
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  const std::string journal = project + "/ProjectData/Recovery/takes/session-0001.json";
  for (int i = 0; i < 5000 && test::readWhole(journal).find("\"first\":0,") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the writer syncs the folder, then drains the two blocks
  r.requestStop();
  feedBig(3);  // the stop at 768; the tail ends at 1024
  feedBig(4);
  const JsonValue line = finished();
  EXPECT_EQ(at(line, "dropped").number, 1);
  EXPECT_EQ(at(line, "droppedFrames").number, kBig);
  ASSERT_EQ(at(line, "lost").items.size(), 1u);
  EXPECT_EQ(at(at(line, "lost").items[0], "at").number, 2 * kBig);
  EXPECT_EQ(at(at(line, "lost").items[0], "frames").number, kBig);
  // The lost block is silence, the blocks around it the signal.
  const test::TakeSamples t = test::readTake(project + "/Recordings/Ring.wav");
  ASSERT_EQ(t.values.size(), 4u * kBig);
  for (int k = 2 * kBig; k < 3 * kBig; ++k) EXPECT_EQ(t.values[k], 0) << k;
  EXPECT_EQ(t.values[2 * kBig - 1], static_cast<int64_t>(countingSample(2 * kBig - 1, 0) * 8388608.0));
  EXPECT_EQ(t.values[3 * kBig], static_cast<int64_t>(countingSample(3 * kBig, 0) * 8388608.0));
}

TEST_F(RecorderTest, AStopBeforeTheFirstBlockLeavesNothing) {
  Recorder r;
  std::string error;
  ASSERT_TRUE(r.start(options(), error));
  ASSERT_TRUE(r.beginTake(command({takeFile("file-0001", "Never", 1, 24, 0)}), 0, error, 0.0));
  EXPECT_TRUE(std::filesystem::exists(project + "/ProjectData/Recovery/takes/session-0001.json"));
  r.requestStop();
  EXPECT_EQ(test::readWhole(project + "/Recordings/Never.wav").size(), 690u);
  const std::string line = (finished(), log.lastLine("take-finished"));
  EXPECT_EQ(line,
            R"({"event":"take-finished","session":"session-0001","first":null,"latency":0,"passes":[],"files":[],)"
            R"("timeReference":null,"dropped":0,"droppedFrames":0,"lost":[],"stop":null,"at":null,"stalled":false})");
  EXPECT_FALSE(std::filesystem::exists(project + "/Recordings/Never.wav"));
  EXPECT_FALSE(std::filesystem::exists(project + "/ProjectData/Recovery/takes/session-0001.json"));
  EXPECT_EQ(r.takeState(), kIdle);
}

TEST_F(RecorderTest, AnUnfinishedJournalOfTheSameSessionIsMovedAside) {
  const std::string folder = project + "/ProjectData/Recovery/takes";
  std::filesystem::create_directories(folder);
  const std::string crashed =
      R"({"format":"zent-take-journal","version":1,"session":"session-0001","startedAt":1700000000000,"files":[{"id":"x","state":"recording"}]})";
  std::ofstream(folder + "/session-0001.json") << crashed;
  Recorder r;
  std::string error;
  ASSERT_TRUE(r.start(options(), error));
  ASSERT_TRUE(r.beginTake(command({takeFile("file-0001", "Vox", 1, 24, 0)}), 0, error, 0.0));
  EXPECT_EQ(test::readWhole(folder + "/session-0001.recovered-1700000000000.json"), crashed);
  EXPECT_NE(test::readWhole(folder + "/session-0001.json").find("\"startedAt\":1797415509000"), std::string::npos);
  r.requestStop();
  finished();
  // A finished journal is overwritten, not moved.
  const std::string finishedJournal =
      R"({"startedAt":1,"files":[{"id":"x","state":"finished"}]})";
  std::ofstream(folder + "/session-0001.json") << finishedJournal;
  log.clear();
  ASSERT_TRUE(r.beginTake(command({takeFile("file-0002", "Vox2", 1, 24, 0)}), 0, error, 0.0));
  EXPECT_FALSE(std::filesystem::exists(folder + "/session-0001.recovered-1.json"));
  r.requestStop();
  finished();
}

// A session is one recorder's from its first take until the recorder goes:
// a second recorder (an open of the lock file of its own, as another
// process has) is refused its takes and captures of that session, whether
// the first one's take runs or has finished, and leaves the first one's
// journal and files alone; once the first recorder is gone the session
// takes takes again, and the lock file stays where it is.
TEST_F(RecorderTest, ASessionIsOneRecordersUntilItIsDestroyed) {
  const std::string folder = project + "/ProjectData/Recovery/takes";
  const std::string journal = folder + "/session-0001.json";
  const std::string refused = "the session session-0001 is recording in another process";
  RecorderOptions withHistory = options();
  withHistory.historySeconds = 1.0;
  std::string error;
  auto first = std::make_unique<Recorder>();
  Recorder second;
  ASSERT_TRUE(first->start(options(), error));
  ASSERT_TRUE(second.start(withHistory, error));
  RecordCommand firstTake = command({takeFile("file-0001", "First", 1, 24, 0)});
  firstTake.at = 0;  // kept whole: the transport stands
  ASSERT_TRUE(first->beginTake(firstTake, 0, error, 0.0)) << error;
  feed(*first, 0, 20);
  feed(second, 0, 20);  // sound in its history, for the capture
  int64_t secondBlock = 20;
  enum Stage { kFirstRecords, kFirstFinished, kFirstGone };
  const struct {
    const char* name;
    Stage stage;
    const char* session;
    bool capture;
    std::string error;  // empty: the take starts
  } cases[] = {
      {"a take while the first one's runs", kFirstRecords, "session-0001", false, refused},
      {"a capture while the first one's runs", kFirstRecords, "session-0001", true, refused},
      {"another session", kFirstRecords, "session-0002", false, ""},
      {"a take after the first one's finished", kFirstFinished, "session-0001", false, refused},
      {"a take once the first recorder is gone", kFirstGone, "session-0001", false, ""},
  };
  int taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stage >= kFirstFinished && first && first->takeState() != kIdle) {
      first->requestStop();
      feedUntilIdle(*first, 20);
      log.clear();
      ASSERT_NE(test::readWhole(journal).find("\"state\":\"finished\""), std::string::npos);
    }
    if (c.stage == kFirstGone) first.reset();
    RecordCommand take = command({takeFile("file-0002", "Second " + std::to_string(++taken), 1, 24, 0)});
    take.session = c.session;
    take.startedAt = 1797415600000;
    take.at = 0;
    const bool started = c.capture ? second.captureFromHistory(take, error, 0.0) != kCaptureFailed
                                   : second.beginTake(take, 0, error, 0.0);
    EXPECT_EQ(started, c.error.empty()) << error;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
      EXPECT_FALSE(std::filesystem::exists(project + "/Recordings/Second " + std::to_string(taken) + ".wav"));
      // The first take's journal, which its writer may be rewriting.
      const std::string now = test::readWhole(journal);
      EXPECT_NE(now.find("\"startedAt\":1797415509000,"), std::string::npos) << now;
      EXPECT_NE(now.find("\"relativePath\":\"Recordings/First.wav\""), std::string::npos) << now;
      EXPECT_EQ(now.find("Second"), std::string::npos) << now;
      EXPECT_TRUE(std::filesystem::exists(project + "/Recordings/First.wav"));
    } else {
      second.requestStop();
      secondBlock = feedUntilIdle(second, secondBlock);
      log.clear();
    }
  }
  // Nothing was moved aside: every journal the folder held was a finished one.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find(".recovered-"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "/session-0001.lock"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/session-0002.lock"));
}

// The recorder that holds a session takes its takes under any spelling of
// the project's path: its own lock is found by the file, not the name.
TEST_F(RecorderTest, ARecorderKeepsItsSessionUnderAnotherSpellingOfThePath) {
  Recorder r;
  std::string error;
  ASSERT_TRUE(r.start(options(), error));
  int taken = 0;
  for (const std::string& spelling :
       {project, project + "/./", project + "/../" + std::filesystem::path(project).filename().string()}) {
    SCOPED_TRACE(spelling);
    RecordCommand take = command({takeFile("file-0001", "Take " + std::to_string(++taken), 1, 24, 0)});
    take.project = spelling;
    ASSERT_TRUE(r.beginTake(take, 0, error, 0.0)) << error;
    r.requestStop();
    finished();
    log.clear();
  }
}

TEST_F(RecorderTest, AStalledWriterIsReportedOnceAndStopsTheTake) {
  Recorder r;
  RecorderOptions o = options();
  o.stallSeconds = 0.05;
  std::atomic<bool> slow{true};
  o.pieceHook = [&] {
    if (slow.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  std::string error;
  ASSERT_TRUE(r.start(o, error));
  RecordCommand c = command({takeFile("file-0001", "Slow", 1, 24, 0)});
  c.at = 1;
  ASSERT_TRUE(r.beginTake(c, 0, error, 0.0));
  feed(r, 0, 400);  // more than half a second: a piece, and the writer sleeps in it
  bool reported = false;
  for (int i = 0; i < 1000 && !reported; ++i) {
    reported = r.reportStall();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(r.reportStall());
  feedUntilIdle(r, 400);
  EXPECT_EQ(log.named("take-stalled").size(), 1u);
  const double seconds = at(log.named("take-stalled")[0], "seconds").number;
  EXPECT_GE(seconds, 0.0);
  EXPECT_EQ(std::round(seconds * 10), seconds * 10);
  EXPECT_TRUE(at(finished(), "stalled").boolean);
}

int refusedAsUnsupported(int) {
  errno = EINVAL;
  return -1;
}

// A printed take through zent-pre beside its clean file, on a file system
// without durable sync. The printed file matches the stage run on its own
// over the same 24-bit samples in the same blocks, its latency cut at the
// start and flushed at the end.
TEST_F(RecorderTest, PrintedAndCleanFilesOfOneInput) {
  setFileSyncCall(refusedAsUnsupported);
  Recorder r;
  std::string error;
  ASSERT_TRUE(r.start(options(), error));
  RecordFile printed = takeFile("file-0001", "Printed", 1, 24, 0);
  printed.printParams = {{"gain", 6}, {"model", 2}};
  printed.print = R"({"model":2,"gain":6})";
  printed.gain = 0.5;
  RecordFile clean = takeFile("file-0002", "Clean", 1, 24, 0);
  clean.role = "clean";
  clean.printed = "file-0001";
  clean.gain = 0.5;
  RecordCommand c = command({printed, clean});
  c.at = 0;
  ASSERT_TRUE(r.beginTake(c, 0, error, 0.0)) << error;
  const std::string journalPath = project + "/ProjectData/Recovery/takes/session-0001.json";
  const std::string first = test::readWhole(journalPath);
  EXPECT_NE(first.find(R"("role":"take","print":{"model":2,"gain":6},"description")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("role":"clean","printed":"file-0001","description")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("state":"recording","powerSafe":false})"), std::string::npos) << first;
  feed(r, 0, 100);
  r.requestStop();
  feedUntilIdle(r, 100);
  finished();
  setFileSyncCall(nullptr);
  EXPECT_EQ(log.named("take-unprotected").size(), 2u);
  const std::string last = test::readWhole(journalPath);
  EXPECT_NE(last.find(R"("state":"finished","powerSafe":false})"), std::string::npos) << last;   // printed: no overs
  EXPECT_NE(last.find(R"("state":"finished","powerSafe":false,"overs":0})"), std::string::npos) << last;

  const test::TakeSamples p = test::readTake(project + "/Recordings/Printed.wav");
  const test::TakeSamples k = test::readTake(project + "/Recordings/Clean.wav");
  const int64_t frames = 104 * kBlock;
  ASSERT_EQ(static_cast<int64_t>(k.values.size()), frames);
  ASSERT_EQ(static_cast<int64_t>(p.values.size()), frames);
  std::unique_ptr<dsp::Processor> stage = dsp::createProcessor("zent-pre", 8);
  ASSERT_TRUE(stage);
  stage->setParameter(stage->parameterIndex("gain", 4), 6);
  stage->setParameter(stage->parameterIndex("model", 5), 2);
  stage->prepare(kBlock, kRate);
  const int latency = stage->latency();
  ASSERT_GT(latency, 0);
  std::vector<int64_t> want;
  std::vector<double> in(kBlock), out(kBlock);
  for (int64_t done = 0; done < frames + latency; done += kBlock) {
    const int n = static_cast<int>(std::min<int64_t>(kBlock, frames + latency - done));
    for (int i = 0; i < n; ++i) {
      const int64_t frame = done + i;
      const float x = frame < frames
                          ? static_cast<float>(static_cast<double>(static_cast<float>(countingSample(frame, 0))) * 0.5)
                          : 0.0f;
      in[i] = pcm24Value(x) / 8388608.0;
      if (frame < frames) {
        EXPECT_EQ(k.values[static_cast<size_t>(frame)], pcm24Value(x)) << frame;
      }
    }
    const double* inputs[1] = {in.data()};
    double* outputs[1] = {out.data()};
    const dsp::InputBus bus{inputs, 1};
    stage->process(&bus, 1, outputs, 1, n);
    for (int i = 0; i < n; ++i) want.push_back(pcm24Value(static_cast<float>(out[i])));
  }
  int64_t mismatches = 0;
  for (int64_t f = 0; f < frames; ++f) mismatches += p.values[static_cast<size_t>(f)] != want[static_cast<size_t>(f + latency)];
  EXPECT_EQ(mismatches, 0);
}

// A block that arrives 15 s after the last one: 10 s of silence, one lost
// span, and the block right after the silence. A take of 1,000 frames
// later gives two peaks, the second over its last 488 frames.
TEST_F(RecorderTest, GapsBecomeAtMostTenSecondsOfSilence) {
  Recorder r;
  std::string error;
  ASSERT_TRUE(r.start(options(), error));
  RecordCommand c = command({takeFile("file-0001", "Gap", 1, 24, 0)});
  c.at = 0;
  ASSERT_TRUE(r.beginTake(c, 0, error, 0.0));
  feed(r, 0, 10);
  const int64_t later = (640 + 15 * kRate) / kBlock;  // 15 s after frame 640
  r.requestStop();
  feedUntilIdle(r, later);
  const JsonValue line = finished();
  ASSERT_EQ(at(line, "lost").items.size(), 1u);
  EXPECT_EQ(at(at(line, "lost").items[0], "at").number, 640);
  EXPECT_EQ(at(at(line, "lost").items[0], "frames").number, 480000);
  const test::TakeSamples t = test::readTake(project + "/Recordings/Gap.wav");
  ASSERT_EQ(t.values.size(), 640u + 480000 + 256);  // then the four blocks of the stop and its tail
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(t.values[640 + 480000 + i], static_cast<int64_t>(countingSample(later * kBlock + i, 0) * 8388608.0)) << i;
  }

}

// Blocks of 8 frames: a stop at frame 744 and the 256-frame tail make a
// take of 1,000 frames; its peaks cover 512 frames and the last 488.
TEST_F(RecorderTest, AThousandFrameTakeHasTwoPeaks) {
  Recorder r;
  RecorderOptions o = options();
  o.block = 8;
  std::string error;
  ASSERT_TRUE(r.start(o, error));
  RecordCommand c = command({takeFile("file-0001", "Short", 1, 24, 0)});
  c.at = 0;
  ASSERT_TRUE(r.beginTake(c, 0, error, 0.0));
  double samples[8];
  const double* inputs[2] = {samples, samples};
  for (int64_t b = 0; r.takeState() != kIdle || r.isAnnouncing(); ++b) {
    if (b == 93) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first peak goes out on its own
      r.requestStop();
    }
    for (int i = 0; i < 8; ++i) samples[i] = countingSample(b * 8 + i, 0);
    r.capture(b, 8, {}, inputs, 2);
    if (b % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  const JsonValue line = finished();
  EXPECT_EQ(at(at(line, "files").items[0], "frames").number, 1000);
  std::vector<double> peaks;
  for (const JsonValue& p : log.named("take-peaks")) {
    for (const JsonValue& v : at(p, "peaks").items) peaks.push_back(v.number);
  }
  // |2f - 2^22| / 2^23 is largest at the first frame of each window.
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_EQ(peaks[0], 0.5);
  EXPECT_EQ(static_cast<float>(peaks[1]), 0.4998779296875f);
  // Written with the fewest digits that read back as the float.
  EXPECT_NE(log.lastLine("take-peaks").find(R"("frames":512,"peaks":[0.49987793]})"), std::string::npos)
      << log.lastLine("take-peaks");
}

// Free space while recording, checked every 0.1 s of audio: 100 s left
// warns "low", 20 s "urgent", and nothing is said twice.
TEST_F(RecorderTest, LowAndUrgentSpaceAreReportedOnce) {
  Recorder r;
  RecorderOptions o = options();
  o.spaceCheckSeconds = 0.1;
  std::atomic<int> calls{0};
  o.freeSpace = [&calls](const std::string&) -> int64_t {
    const int n = calls.fetch_add(1);
    if (n < 2) return int64_t{1} << 40;  // the two checks at the start
    const int64_t seconds[] = {100, 20, 10, 5};
    return seconds[std::min(n - 2, 3)] * 144000;  // one 24-bit mono file
  };
  std::string error;
  ASSERT_TRUE(r.start(o, error));
  RecordCommand c = command({takeFile("file-0001", "Space", 1, 24, 0)});
  c.at = 0;
  ASSERT_TRUE(r.beginTake(c, 0, error, 0.0));
  // The writer checks once per drain however far behind it is (a slow disk
  // sync merges intervals), so feed until a check after "urgent" has run.
  int64_t b = 0;
  for (; b < 20000 && calls.load() < 5; ++b) {
    feedOne(r, b, {});
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  r.requestStop();
  feedUntilIdle(r, b);
  finished();
  std::vector<std::string> space;
  for (const std::string& line : log.all()) {
    if (line.find("take-space") != std::string::npos) space.push_back(line);
  }
  const std::vector<std::string> want = {
      R"({"event":"take-space","session":"session-0001","phase":"low","seconds":100,"planned":null})",
      R"({"event":"take-space","session":"session-0001","phase":"urgent","seconds":20,"planned":null})"};
  EXPECT_EQ(space, want);
  EXPECT_GE(calls.load(), 5);
}

class HistoryTest : public RecorderTest {
 protected:
  RecorderOptions historyOptions() {
    RecorderOptions o = options();
    o.historySeconds = 2.0;
    return o;
  }
};

TEST_F(HistoryTest, CaptureRefusalsAndNothingToTake) {
  std::string error;
  {
    Recorder off;
    ASSERT_TRUE(off.start(options(), error));
    EXPECT_EQ(off.captureFromHistory(command({takeFile("file-0001", "C", 1, 24, 0)}), error, 0.0), kCaptureFailed);
    EXPECT_EQ(error, "Capture is turned off (start live with --history)");
  }
  Recorder r;
  RecorderOptions o = historyOptions();
  o.historyInputs = 1;
  ASSERT_TRUE(r.start(o, error));
  EXPECT_EQ(r.captureFromHistory(command({takeFile("file-0001", "C", 2, 24, 0)}), error, 0.0), kCaptureFailed);
  EXPECT_EQ(error, "the input history keeps inputs 1 to 1 only, and the file file-0001 takes input 2");
  RecordCommand noAt = command({takeFile("file-0001", "C", 1, 24, 0)});
  EXPECT_EQ(r.captureFromHistory(noAt, error, 0.0), kNothingToCapture);
  EXPECT_EQ(error, "there was no input to capture");
  // Silence on the armed input.
  const double* silent[2] = {nullptr, nullptr};
  for (int b = 0; b < 100; ++b) r.capture(b, kBlock, {}, silent, 2);
  RecordCommand withAt = noAt;
  withAt.at = 3.0;
  EXPECT_EQ(r.captureFromHistory(withAt, error, 0.0), kNothingToCapture);
  EXPECT_EQ(error, "there was no sound on the armed inputs");
  // readHistory: in the future, before the first block, or empty.
  std::vector<float> out;
  EXPECT_TRUE(r.readHistory(0, 6400, out));
  EXPECT_EQ(out.size(), 6400u);
  EXPECT_FALSE(r.readHistory(6000, 6401, out));
  EXPECT_FALSE(r.readHistory(-64, 6400, out));
  EXPECT_FALSE(r.readHistory(100, 100, out));
  // Overwritten, or inside the block of margin the audio thread may be
  // writing: two seconds later the oldest frame held is 6400 + 64.
  for (int b = 100; b < 1600; ++b) r.capture(b, kBlock, {}, silent, 2);
  EXPECT_TRUE(r.readHistory(6400 + 64, 102400, out));
  EXPECT_FALSE(r.readHistory(6400, 102400, out));
}

TEST_F(HistoryTest, TheLastPassIsTakenAfterItStopped) {
  Recorder r;
  std::string error;
  ASSERT_TRUE(r.start(historyOptions(), error));
  TransportState playing;
  playing.playing = 1;
  playing.anchorBlock = 10;
  playing.anchorFrame = 48000;
  std::atomic<long> allocations{0};
  {
    zent::test::CountAllocations count;
    feed(r, 0, 10);
    feed(r, 10, 500, playing);  // plays frames 640 to 32640
    feed(r, 510, 100);          // stopped
    allocations = count.count();
  }
  EXPECT_EQ(allocations.load(), 0);
  RecordCommand c = command({takeFile("file-0001", "Pass", 1, 24, 0)});
  c.latency = 0;
  EXPECT_EQ(r.captureFromHistory(c, error, 0.0), kCapturedPass) << error;
  const JsonValue line = finished();
  EXPECT_EQ(at(line, "first").number, 640);
  EXPECT_EQ(at(line, "stop").number, 32640);
  ASSERT_EQ(at(line, "passes").items.size(), 1u);
  EXPECT_DOUBLE_EQ(at(at(line, "passes").items[0], "pos").number, 1.0);
  ASSERT_EQ(at(line, "files").items.size(), 1u);
  EXPECT_EQ(at(at(line, "files").items[0], "frames").number, 32000);
  const test::TakeSamples t = test::readTake(project + "/Recordings/Pass.wav");
  EXPECT_EQ(test::firstMismatch(t, 640, 0), -1);
}

TEST_F(HistoryTest, TheLastSoundIsTakenWithItsMargins) {
  Recorder r;
  std::string error;
  ASSERT_TRUE(r.start(historyOptions(), error));
  // Silence, then a burst on input 1 over frames 32000-40000, then silence.
  double zeros[kBlock] = {};
  double burst[kBlock];
  for (int b = 0; b < 1000; ++b) {
    const int64_t start = int64_t{b} * kBlock;
    for (int i = 0; i < kBlock; ++i) burst[i] = start + i >= 32000 && start + i < 40000 ? 0.5 : 0.001;
    const double* inputs[2] = {zeros, burst};
    r.capture(b, kBlock, {}, inputs, 2);
  }
  RecordCommand c = command({takeFile("file-0001", "Sound", 1, 24, 1)});
  c.at = 4.0;
  EXPECT_EQ(r.captureFromHistory(c, error, 0.0), kCapturedSound) << error;
  const JsonValue line = finished();
  // 150 ms (7200 frames) either side of the sound.
  EXPECT_EQ(at(line, "first").number, 32000 - 7200);
  EXPECT_EQ(at(line, "passes").items.size(), 0u);
  ASSERT_EQ(at(line, "files").items.size(), 1u);
  EXPECT_EQ(at(at(line, "files").items[0], "frames").number, 8000 + 2 * 7200);
  EXPECT_EQ(at(line, "timeReference").number, 4 * kRate);
}

}  // namespace
}  // namespace zent::engine::live
