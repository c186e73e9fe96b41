// The live session on the null device: start refusals with their codes, a
// free-running start, the stop, the accessors before and after, and the
// capture written as a 64-bit float WAV.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"
#include "shared/audio/audio_read.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

// Starts sessions on the null device with graphs of little more than named tracks, then checks
// accessors, error codes and public fields. A test takes its options from freeRunning, changes
// what it needs and calls start; those that need audio to have run hold on waitForPeriods. Code
// that touches the engine pointer takes the session's mutex first. The memory room overrides and
// the current trace ring live outside the session, so the tests put the overrides back to 0 and
// check that the ring is null once a session has stopped or failed to start.
Graph quietGraph(int32_t rate = 48000, int32_t tracks = 1) {
  Graph graph;
  graph.rate = rate;
  graph.tracks.resize(static_cast<size_t>(tracks));
  for (int32_t t = 0; t < tracks; ++t) graph.tracks[static_cast<size_t>(t)].id = "t" + std::to_string(t);
  return graph;
}

// With pacing off the device does not wait for the clock, so hundreds of periods pass in little
// time. Tests that need more set it on the returned copy.
SessionOptions freeRunning() {
  SessionOptions options;
  options.paced = false;
  options.realtime = false;
  options.midiOut = "none";
  return options;
}

// Waits until the host has run `periods` periods (or 10 s have passed).
bool waitForPeriods(Session& session, int64_t periods) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The count is tested before the clock, so a count already reached gives true even after the
  // deadline. A device that stalls gives false after 10 s instead of hanging the test run.
  while (session.blocksDone() < periods) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SessionTest, ANeverStartedSessionAnswersItsNoneValues) {
  Session session;
  EXPECT_EQ(session.generation(), 0);
  EXPECT_EQ(session.blocksDone(), 0);
  EXPECT_FALSE(session.inputDenied());
  EXPECT_EQ(session.captureCapacity(), 0);
  EXPECT_EQ(session.deviceDescription().rate, 0);
  // The -7 is a marker: threadCount leaves its argument untouched when there is no engine to ask,
  // so callers must set a value of their own first.
  int32_t threads = -7;
  session.threadCount(threads);
  EXPECT_EQ(threads, -7);
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    EXPECT_EQ(session.currentEngine(), nullptr);
  }
  TransportPlan plan;
  EXPECT_FALSE(session.readTransport(plan));
  EXPECT_FALSE(session.setTraceLevel(3));
  EXPECT_FALSE(session.killExternal(1));
  session.stop();  // nothing to stop
}

// One way to make a start fail. The change function edits fresh options and a fresh graph, and
// since the lambdas capture nothing they convert to plain function pointers. The error text is
// compared whole, so a changed word in a message fails its row.
struct StartRefusal {
  const char* name;
  void (*change)(SessionOptions&, Graph&);
  const char* error;
  const char* code;
};

const StartRefusal kRefusals[] = {
    {"start", [](SessionOptions& o, Graph&) { o.faults.refuseStart = true; },
     "the null device refused to open (a fault injected for tests)", "other"},
    {"start-missing", [](SessionOptions& o, Graph&) { o.faults.startMissing = true; },
     "the null device is not connected (a fault injected for tests)", "missing"},
    {"start-busy", [](SessionOptions& o, Graph&) { o.faults.startBusy = true; },
     "the null device is in use by another program (a fault injected for tests)", "busy"},
    {"start-block", [](SessionOptions& o, Graph&) { o.faults.startBlock = 128; },
     "the null device refused a block of 64 frames, it takes 128 or more (a fault injected for tests)", "buffer"},
    {"input-denied",
     [](SessionOptions& o, Graph&) {
       // The denial is set together with a request for inputs, here 2, because it concerns opening
       // the device's input.
       o.faults.inputDenied = true;
       o.inputs = 2;
     },
     "the null device's input was refused for access (a fault injected for tests)", "permission"},
    {"backend", [](SessionOptions& o, Graph&) { o.backend = "nothing"; },
     "no audio backend called nothing on this system", "backend"},
    {"missing source", [](SessionOptions&, Graph& g) { g.sources.push_back("/nonexistent/a.wav"); },
     "cannot open /nonexistent/a.wav: no such file or directory", "session"},
    {"a plug-in's bridge past its limit",
     [](SessionOptions&, Graph& g) {
       g.tracks.resize(2);
       g.tracks[1].inserts.emplace_back();
       g.tracks[1].inserts.back().outboard = true;
       g.tracks[1].inserts.back().plugin.instance = 7;
       // 1,048,577 is one frame past the limit of 1,048,576, so this checks the edge itself.
       g.tracks[1].inserts.back().plugin.bridge = 1048577;
     },
     "the bridge's latency is at most 1,048,576 frames", "session"},
    {"one instance with two bridges",
     [](SessionOptions&, Graph& g) {
       g.tracks.resize(2);
       // Both inserts name instance 7, and 256 and 512 are each within the limit, so only the
       // disagreement between them can cause the refusal.
       for (int32_t bridge : {256, 512}) {
         g.tracks[1].inserts.emplace_back();
         g.tracks[1].inserts.back().outboard = true;
         g.tracks[1].inserts.back().plugin.instance = 7;
         g.tracks[1].inserts.back().plugin.bridge = bridge;
       }
     },
     "a third-party plug-in's bridge cannot change while it plays (instance 7)", "session"},
};

TEST(SessionTest, StartRefusalsGiveTheirSentenceAndCode) {
  for (const StartRefusal& row : kRefusals) {
    SCOPED_TRACE(row.name);
    // A new session for each row keeps the error code and bridges of one refusal from hiding those
    // of the next.
    Session session;
    SessionOptions options = freeRunning();
    Graph graph = quietGraph();
    row.change(options, graph);
    std::string error;
    EXPECT_FALSE(session.start(std::move(graph), options, error, nullptr));
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(session.errorCode, row.code);
    // A failed start does not count as a generation; the first graph that plays is number 1.
    EXPECT_EQ(session.generation(), 0);
    EXPECT_TRUE(session.bridges.empty());  // what the failed start made is gone
    EXPECT_FALSE(session.started.load());
  }
}

TEST(SessionTest, TheInputDeniedFaultIsReadableAfterTheFailedStart) {
  Session session;
  SessionOptions options = freeRunning();
  options.faults.inputDenied = true;
  options.inputs = 1;
  std::string error;
  ASSERT_FALSE(session.start(quietGraph(), options, error, nullptr));
  // The flag outlives the cleanup of the failed start, so a caller can still ask why the input was
  // not opened.
  EXPECT_TRUE(session.inputDenied());
}

// 600 s of 16 channels at 768 kHz: 58,982.4 MB of buffers.
TEST(SessionTest, ACaptureBeyondMemoryFailsTheStart) {
  SessionOptions options = freeRunning();
  options.captureSeconds = 600.0;
  options.captureChannels = 16;
  {
    // Counted against the room before anything is made.
    Session session;
    std::string error;
    // 600 s x 768,000 frames x 16 channels x 8 bytes is 58,982,400,000 bytes, 0.4 MB more than
    // this room. The message rounds the need up to 58983, so it never shows a need equal to the
    // room that was too small.
    setMemoryRoomOverride(58982ull * 1000000);
    setMachineRoomOverride(58982ull * 1000000);
    EXPECT_FALSE(session.start(quietGraph(768000), options, error, nullptr));
    // Put back before the checks, so that later starts in this process are measured against the
    // real room again.
    setMemoryRoomOverride(0);
    setMachineRoomOverride(0);
    EXPECT_EQ(error, "the capture (--capture-seconds) needs 58983 MB; there are 58982 MB");
    EXPECT_EQ(session.errorCode, "session");
    EXPECT_EQ(session.captureCapacity(), 0);
  }
  // A room that says it fits and an allocation that fails all the same.
  Session session;
  std::string error;
  // A room of 2^62 bytes lets the count pass, so the start goes on to the allocation itself.
  setMemoryRoomOverride(uint64_t{1} << 62);
  setMachineRoomOverride(uint64_t{1} << 62);
  {
    // Requests past 1 GiB fail while this object lives. One channel alone needs 3,686,400,000
    // bytes, so the capture fails even if its channels are allocated one by one. The inner scope
    // ends the failure before the strings of the checks below are made.
    test::FailLargeAllocations fail(1ul << 30);
    EXPECT_FALSE(session.start(quietGraph(768000), options, error, nullptr));
  }
  setMemoryRoomOverride(0);
  setMachineRoomOverride(0);
  EXPECT_EQ(error, "not enough memory for the capture (--capture-seconds)");
  EXPECT_EQ(session.errorCode, "session");
  EXPECT_EQ(session.captureCapacity(), 0);
}

TEST(SessionTest, AFreeRunningSessionCapturesExactlyItsLengthAndStops) {
  Session session;
  SessionOptions options = freeRunning();
  options.captureSeconds = 0.1;  // 4800 frames, not a whole number of blocks
  options.captureChannels = 3;
  options.outputs = 4;
  std::string error;
  ASSERT_TRUE(session.start(quietGraph(), options, error, nullptr)) << error;
  EXPECT_EQ(session.errorCode, "");
  EXPECT_EQ(session.generation(), 1);
  EXPECT_EQ(session.captureCapacity(), 4800);
  std::string again;
  // The refused second start leaves the running session as it was, but it does overwrite
  // errorCode, which was empty after the first.
  EXPECT_FALSE(session.start(quietGraph(), options, again, nullptr));
  EXPECT_EQ(again, "the session has started");
  EXPECT_EQ(session.errorCode, "session");

  // 200 periods of 64 frames are 12,800 frames, well past the capture's 4800, so the next check
  // shows that the capture stops at its capacity while the device plays on.
  ASSERT_TRUE(waitForPeriods(session, 200));
  EXPECT_EQ(session.captureFrames(), 4800);
  TransportPlan plan;
  EXPECT_TRUE(session.readTransport(plan));
  EXPECT_EQ(plan.stopAt, -1);
  int32_t threads = 0;
  session.threadCount(threads);
  EXPECT_EQ(threads, 1);
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    // The engine points at members of the session, so these must stay in place for as long as the
    // engine can run.
    EXPECT_EQ(session.currentEngine()->midiOut.queue, &session.midiOut);
    EXPECT_EQ(session.currentEngine()->referenceRing, &session.reference);
  }
  EXPECT_TRUE(session.deviceStatus().running);

  session.stop();
  // Read after the stop has returned; a device still running would raise the count during the 20
  // ms sleep.
  const int64_t done = session.blocksDone();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(session.blocksDone(), done);  // the device no longer runs the host
  EXPECT_EQ(session.generation(), 1);
  EXPECT_FALSE(session.started.load());
  session.stop();  // a second stop does nothing

  const std::string path = (std::filesystem::temp_directory_path() / "zent_session_capture.wav").string();
  // The capture stays readable after the stop. Its file has the 3 channels asked for, not the 4
  // outputs of the device.
  ASSERT_TRUE(session.captureToFile(OutputTarget(path), error)) << error;
  Audio audio;
  ASSERT_TRUE(readAudioFile(path, audio, error, nullptr)) << error;
  EXPECT_EQ(audio.rate, 48000);
  ASSERT_EQ(audio.channels.size(), 3u);
  EXPECT_EQ(audio.frames(), 4800u);
  std::remove(path.c_str());
}

std::string tempPath(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

TEST(SessionTest, TheTraceRingRecordsStartLevelAndStop) {
  Session session;
  SessionOptions options = freeRunning();
  options.tracePath = tempPath("zent_session_trace.bin");
  std::string error;
  ASSERT_TRUE(session.start(quietGraph(44100), options, error, nullptr)) << error;
  EXPECT_EQ(currentTraceRing(), &session.trace);
  TraceRecord record;
  // Records are read by their sequence number, counted from 0. The start's record carries the rate
  // in a, the block in b and the thread count in c.
  ASSERT_TRUE(session.trace.read(0, record));
  EXPECT_EQ(record.code, 1);
  EXPECT_EQ(record.level, 3);
  EXPECT_EQ(record.origin, kTraceControl);
  EXPECT_EQ(record.a, 44100);
  EXPECT_EQ(record.b, 64);
  EXPECT_EQ(record.c, 1.0);  // one thread

  // The ring limits the level to 4, while the record keeps the 7 that was asked for.
  EXPECT_TRUE(session.setTraceLevel(7));
  EXPECT_EQ(session.trace.level(), 4);
  ASSERT_TRUE(session.trace.read(1, record));
  EXPECT_EQ(record.code, 4);
  EXPECT_EQ(record.a, 7);
  EXPECT_TRUE(session.setTraceLevel(0));  // written whatever the new level
  ASSERT_TRUE(session.trace.read(2, record));
  EXPECT_EQ(record.a, 0);
  // Back to 3, as level 0 would keep out the dropout's warning looked for below.
  EXPECT_TRUE(session.setTraceLevel(3));

  ASSERT_TRUE(waitForPeriods(session, 10));
  // The engine may trace late blocks of its own at level 3 meanwhile, so
  // the dropout's record is looked for by its code.
  const uint64_t before = session.trace.written();
  session.host->dropout();  // level 3 takes warnings
  bool dropout = false;
  // The scan begins at the count taken before the dropout, so older records cannot match, and it
  // ends at the first record with code 10.
  for (uint64_t s = before; s < session.trace.written() && !dropout; ++s) {
    ASSERT_TRUE(session.trace.read(s, record));
    dropout = record.code == 10;
  }
  ASSERT_TRUE(dropout);
  // The origin tells the role and not the calling thread: dropout was called from the test's own
  // thread here.
  EXPECT_EQ(record.origin, kTraceDeviceThread);
  EXPECT_EQ(record.a, 1);

  const uint64_t beforeStop = session.trace.written();
  session.stop();
  EXPECT_EQ(currentTraceRing(), nullptr);
  EXPECT_FALSE(session.setTraceLevel(3));
  // The count can still be read after the close. It is a lower bound because the engine may add
  // records of its own until it stops.
  EXPECT_GE(session.trace.written(), beforeStop + 1);  // the stop's record went in before the close
  std::remove(options.tracePath.c_str());
}

TEST(SessionTest, TheTelemetryFileGetsTheHeartbeat) {
  Session session;
  SessionOptions options = freeRunning();
  options.telemetryPath = tempPath("zent_session_telemetry.bin");
  std::string error;
  ASSERT_TRUE(session.start(quietGraph(), options, error, nullptr)) << error;
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    EXPECT_EQ(session.currentEngine()->telemetry, &session.telemetry);
  }
  const uint64_t before = session.telemetry.heartbeatCount();
  session.publishTelemetry();
  session.publishTelemetry();
  // An exact count: each call adds one heartbeat, and nothing else adds any while the session
  // plays.
  EXPECT_EQ(session.telemetry.heartbeatCount(), before + 2);
  SourceLoaderStats stats;
  EXPECT_TRUE(session.telemetry.readSessionInfo(stats));
  EXPECT_EQ(stats.missingFrames, 0u);
  session.stop();
  std::remove(options.telemetryPath.c_str());
}

TEST(SessionTest, FilesThatCannotBeMadeFailTheStart) {
  // The pointer to member lets one loop set a different path option in each case.
  struct Case {
    std::string SessionOptions::*path;
    const char* message;
  };
  const Case cases[] = {{&SessionOptions::telemetryPath, "cannot make the telemetry file "},
                        {&SessionOptions::tracePath, "cannot make the trace file "}};
  for (const Case& c : cases) {
    Session session;
    SessionOptions options = freeRunning();
    // Member access binds tighter than the pointer-to-member operator, so this reads as
    // options.*(c.path).
    options.*c.path = "/nonexistent-folder/file.bin";
    std::string error;
    EXPECT_FALSE(session.start(quietGraph(), options, error, nullptr));
    EXPECT_EQ(error, std::string(c.message) + "/nonexistent-folder/file.bin");
    EXPECT_EQ(session.errorCode, "session");
    EXPECT_EQ(currentTraceRing(), nullptr);
  }
}

TEST(SessionTest, DecodedAudiosTakeTheFirstSlots) {
  Session session;
  // Three mono audios of 100 frames, passed by pointer beside a graph that names no sources, so
  // the slots filled below come from them alone.
  std::vector<Audio> audios(3);
  for (Audio& a : audios) {
    a.rate = 48000;
    a.channels.assign(1, std::vector<double>(100, 0.25));
  }
  std::string error;
  ASSERT_TRUE(session.start(quietGraph(), freeRunning(), error, &audios)) << error;
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(session.sourceUsers[static_cast<size_t>(i)], 1);
    // The hex escape ends before the m, which is no hex digit, so the first key is the byte 1
    // followed by memory:0. The index must lead from that key back to the same slot.
    EXPECT_EQ(session.sourceKeys[static_cast<size_t>(i)], std::string("\x01memory:") + std::to_string(i));
    EXPECT_EQ(session.sourceIndex.at(session.sourceKeys[static_cast<size_t>(i)]), i);
    EXPECT_EQ(session.sources[static_cast<size_t>(i)].frames, 100);
  }
  // Slot 3 is the first one past the three audios; its empty key shows it was not taken.
  EXPECT_TRUE(session.sourceKeys[3].empty());
  session.stop();
}

TEST(SessionTest, MoreThanTheSlotsOfDecodedAudiosIsRefused) {
  Session session;
  // One more than there are slots. The audios are empty, yet the error is about their number.
  std::vector<Audio> audios(static_cast<size_t>(Session::kSourceSlots) + 1);
  std::string error;
  EXPECT_FALSE(session.start(quietGraph(), freeRunning(), error, &audios));
  EXPECT_EQ(error, "too many sources");
  EXPECT_EQ(session.errorCode, "session");
}

}  // namespace
}  // namespace zent::engine::live
