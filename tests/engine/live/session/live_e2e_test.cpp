// zent-engine live on the null device, run as built: refusals before the
// start, start faults, the crash and loss faults, the exact lines of a run,
// the command reader's error lines, the capture file and the synthetic
// sessions. Runs play free-running unless pacing is what they test; their
// input stays open for as long as a case needs the session to play.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/audio/audio_read.h"
#include "shared/json/json.h"
#include "tests/engine/live/session/live_e2e_fixture.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

const std::regex kStarted(
    R"re(\{"ok":true,"event":"started","backend":"null","device":"null \(free-running\)","rate":48000,"block":64,)re"
    R"re("period":64,"inputLatency":0,"outputLatency":128,"threads":\d+,"ahead":4,"precision":(32|64),)re"
    R"re("liveJobs":\d+,"aheadJobs":\d+,"deviceThread":"[a-z-]+","workerThreads":"[a-z -]+","generation":1,)re"
    R"re("deviceInfo":\{"backend":"null",.*\},"previewVoices":6,"pid":\d+\})re");
const std::regex kStopped(
    R"re(\{"ok":true,"event":"stopped","blocks":\d+,"dropouts":\d+,"late":\d+,"misses":\d+,"skipped":\d+,)re"
    R"re("midiSent":0,"midiDropped":0\})re");
const std::regex kLongLoad(
    R"re(\{"event":"load","blocks":\d+,"dropouts":\d+,"late":\d+,"misses":\d+,"skipped":\d+,"load":\d+\.\d{4},)re"
    R"re("loadAvg":\d+\.\d{4},"loadPeak":\d+\.\d{4},"cpu":\d+\.\d{4},"position":-?\d+,"playing":(true|false),)re"
    R"re("threads":\[(\d+\.\d{4}(,\d+\.\d{4})*)?\]\})re");
const std::regex kShortLoad(R"re(\{"event":"load","blocks":\d+,"dropouts":\d+,"late":\d+,"misses":\d+,"skipped":\d+\})re");

TEST_F(LiveCommand, RefusalsBeforeTheStart) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    const char* code;  // null: none
  };
  const std::string fault =
      "--fault takes start, start-missing, start-busy, start-block:<frames>, start-crash, input-denied, exit:<ms>, "
      "exit-played:<ms>, hang:<ms>, stall:<ms>, lose:<ms>, rate:<ms>:<hz>, default:<ms> or clock:<hz>";
  const std::string missing = (folder / "none.json").string();
  const std::string truncated = write("t.json", "{\"version\":3,");
  const std::string wrongKind =
      write("w.json", "{\"version\":3,\"rate\":48000,\"frames\":48000,\"tracks\":[{\"fader\":{\"value\":\"x\"}}]}");
  const std::string print = write(
      "p.json", "{\"version\":5,\"rate\":48000,\"frames\":48000,\"print\":{\"track\":0},\"tracks\":[{\"fader\":{}}]}");
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus", nullptr},
      {{"--mode", "both"}, "--mode takes exclusive or shared", nullptr},
      {{"--rate", "96k"}, "--rate takes a rate in Hz", nullptr},
      {{"--synthetic", "0"}, "--synthetic takes a track count", nullptr},
      {{"--block", "8193"}, "--block takes 1 to 8192 frames", nullptr},
      {{"--threads", "65"}, "--threads takes 1 to 64", nullptr},
      {{"--ahead", "65"}, "--ahead takes 0 to 64 blocks", nullptr},
      {{"--cut", "never"}, "--cut takes off, measured or always", nullptr},
      {{"--precision", "16"}, "--precision takes 32 or 64", nullptr},
      {{"--inputs", "-1"}, "--inputs takes 0 to 64 channels", nullptr},
      {{"--outputs", "65"}, "--outputs takes 2 to 64 channels", nullptr},
      {{"--history", "-1"}, "--history takes 0 to 600 seconds", nullptr},
      {{"--history-inputs", "2"}, "--history-inputs takes 0 to 64 inputs, at most --inputs", nullptr},
      {{"--test-undeclared-delay", "-1"}, "--test-undeclared-delay takes 0 to 48000 frames", nullptr},
      {{"--monitor", "-1"},
       "--monitor takes 0 to 63 (1 mute, 2 dim, 4 mono, 8 fold to stereo, 16 headphones, 32 headphones dry)", nullptr},
      {{"--live", "a:b"}, "--live takes <track> or <track>:<input>", nullptr},
      {{"--midi-out", "alsa"}, "--midi-out takes system, test or none", nullptr},
      {{"--trace-level", "loud"}, "--trace-level takes off, error, warn, info or debug", nullptr},
      {{"--at", "-1"}, "--at takes a frame", nullptr},
      {{"--loop", "0:40"}, "--loop takes <start>:<end>, at least a block long", nullptr},
      {{"--capture-seconds", "601"}, "--capture-seconds takes up to 600 s", nullptr},
      {{"--capture-channels", "1"}, "--capture-channels takes 2 to 16 channels", nullptr},
      {{"--record-ring", "0"}, "--record-ring takes 0.05 to 60 seconds", nullptr},
      {{"--record-wait", "5"}, "--record-wait takes <piece>:<ms>", nullptr},
      {{"--input-signal", "sine"}, "--input-signal takes counter or loopback", nullptr},
      {{"--input-signal", "loopback", "--device", "coreaudio"}, "--input-signal loopback is the null device's (tests)",
       nullptr},
      {{"--test-undeclared-delay", "10"},
       "--test-undeclared-delay is a test option of the null device's --input-signal loopback", nullptr},
      {{"--fault", "lose:10", "--device", "coreaudio"}, "--fault is for the null device (tests)", nullptr},
      {{"--fault", "start-block"}, fault, nullptr},
      {{"--rate", "44100"}, "the graph is at 48000 Hz", "session"},
      {{"--live", "1"}, "--live names no track", "session"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.args) shown += w + ' ';
    const LiveRun run = live(c.args);
    EXPECT_EQ(run.status, 1) << shown;
    ASSERT_EQ(run.lines.size(), 1u) << shown << run.output;
    std::string expected = "{\"ok\":false,\"error\":\"" + c.error + "\"";
    if (c.code) expected += std::string(",\"code\":\"") + c.code + "\"";
    EXPECT_EQ(run.lines[0], expected + "}") << shown;
  }
  // The graph's own refusals, all with the code "session".
  const Case graphs[] = {
      {{}, "live takes --graph <graph.json> or --synthetic <tracks>", nullptr},
      {{"--graph", missing}, "cannot open " + missing + ": no such file or directory", "session"},
      {{"--graph", truncated}, truncated + ": a member without a quoted name at byte 13", "session"},
      {{"--graph", wrongKind}, wrongKind + ": track 0 has a value of the wrong kind (fader)", "session"},
      {{"--graph", print}, print + ": a print (graph \\\"print\\\") is a render's, not the live engine's", "session"},
  };
  for (const Case& c : graphs) {
    const LiveRun run = live(c.args, {}, 0, false);
    EXPECT_EQ(run.status, 1) << c.error;
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    std::string expected = "{\"ok\":false,\"error\":\"" + c.error + "\"";
    if (c.code) expected += std::string(",\"code\":\"") + c.code + "\"";
    EXPECT_EQ(run.lines[0], expected + "}");
  }
  const LiveRun both = live({"--synthetic", "4"});  // with the fixture's --graph
  ASSERT_EQ(both.lines.size(), 1u);
  EXPECT_EQ(both.lines[0], "{\"ok\":false,\"error\":\"live takes --graph <graph.json> or --synthetic <tracks>\"}");
}

TEST_F(LiveCommand, StartFaultsGiveTheirCodes) {
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  const Case cases[] = {
      {{"--fault", "start"}, "other"},
      {{"--fault", "start-missing"}, "missing"},
      {{"--fault", "start-busy"}, "busy"},
      {{"--fault", "start-block:128"}, "buffer"},
      {{"--fault", "input-denied", "--inputs", "2"}, "input-denied"},
      {{"--device", "nosuch"}, "backend"},
  };
  for (const Case& c : cases) {
    const LiveRun run = live(c.args);
    EXPECT_EQ(run.status, 1) << c.code;
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    const JsonValue line = parsed(run.lines[0]);
    EXPECT_EQ(textOf(line, "code"), c.code) << run.lines[0];
    EXPECT_NE(textOf(line, "error"), "<none>");
    EXPECT_EQ(run.lines[0].rfind("{\"ok\":false,\"error\":", 0), 0u);
  }
}

TEST_F(LiveCommand, CrashFaultsExitWith70AndNoStoppedLine) {
  struct Case {
    std::vector<std::string> args;
    size_t lines;  // "started" or nothing
  };
  const Case cases[] = {
      {{"--fault", "start-crash"}, 0},
      {{"--fault", "exit:100", "--free"}, 1},
      {{"--fault", "exit-played:200"}, 1},  // paced: 200 ms of audio
  };
  for (const Case& c : cases) {
    const LiveRun run = live(c.args, {}, 3000);
    EXPECT_EQ(run.status, 70) << c.args[1];
    ASSERT_EQ(run.lines.size(), c.lines) << run.output;
    if (c.lines) {
      EXPECT_NE(run.lines[0].find("\"event\":\"started\""), std::string::npos);
    }
  }
}

TEST_F(LiveCommand, LostDeviceEndsWithStatus3) {
  const char* faults[] = {"lose:100", "rate:100:44100"};
  for (const char* fault : faults) {
    const LiveRun run = live({"--fault", fault}, {}, 3000);
    EXPECT_EQ(run.status, 3) << fault;
    ASSERT_EQ(run.lines.size(), 3u) << run.output;
    const JsonValue device = parsed(run.lines[1]);
    EXPECT_EQ(textOf(device, "event"), "device");
    EXPECT_TRUE(jsonMember(device, "lost")->boolean);
    EXPECT_EQ(textOf(device, "cause"), std::string(fault).substr(0, 4) == "lose" ? "lost" : "rate");
    EXPECT_EQ(jsonMember(device, "was")->number, 48000);
    EXPECT_EQ(run.lines[2].rfind("{\"ok\":false,\"event\":\"stopped\",", 0), 0u) << run.lines[2];
  }
}

// A capture file that cannot be written (/dev/full: no space left on the
// device) fails the run: the "stopped" line says so and the exit status is
// 4, or 3 when the device was lost too, whose "stopped" then names both.
TEST_F(LiveCommand, ACaptureThatCouldNotBeWrittenFailsTheRun) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string written = (folder / "c.wav").string();
  const std::string full = "cannot write /dev/full: no space left on device";
  struct Case {
    const char* name;
    const char* fault;  // empty: none
    std::string capture;
    int status;
    bool ok;
    std::string error;  // the stopped line's, empty: none
  };
  const Case cases[] = {
      {"written", "", written, 0, true, ""},
      {"a full disk", "", "/dev/full", 4, false, "the capture could not be written: " + full},
      {"the device lost", "lose:100", written, 3, false, ""},
      {"the device lost and a full disk", "lose:100", "/dev/full", 3, false,
       "the device was lost, and the capture could not be written: " + full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(written);
    std::vector<std::string> args = {"--capture", c.capture, "--capture-seconds", "0.2", "--seconds", "0.5"};
    if (*c.fault) args.insert(args.end(), {"--fault", c.fault});
    const LiveRun run = live(args, {}, 3000);
    EXPECT_EQ(run.status, c.status) << run.output;
    ASSERT_GE(run.lines.size(), 2u) << run.output;
    const JsonValue stopped = parsed(run.lines.back());
    EXPECT_EQ(textOf(stopped, "event"), "stopped");
    EXPECT_EQ(jsonMember(stopped, "ok")->boolean, c.ok);
    EXPECT_EQ(textOf(stopped, "error"), c.error.empty() ? "<none>" : c.error);
    const std::string& beforeLast = run.lines[run.lines.size() - 2];
    if (c.capture == written) {
      EXPECT_TRUE(std::filesystem::exists(written));
      EXPECT_EQ(beforeLast.find("\"event\":\"capture\""), std::string::npos) << beforeLast;
    } else {
      EXPECT_EQ(beforeLast, R"({"ok":false,"event":"capture","error":")" + full + "\"}");
    }
  }
}

// A capture that would replace a file the graph reads is refused before the
// session starts, a link placed at its path included, and a graph swap
// that would bring such a file is refused while the session plays on; the
// files read stay as they were.
TEST_F(LiveCommand, ACaptureNeverReplacesWhatTheGraphReads) {
  const std::string source = writeFloatWav("a.wav", floatNoise(4800, 3));
  const std::string g = write("s.json", R"({"version":3,"rate":48000,"frames":4800,"sources":["a.wav"],)"
                                        R"("tracks":[{"clips":[{"source":0,"at":0,"length":4800}]}]})");
  const std::string link = (folder / "link.wav").string();
  std::filesystem::create_symlink(source, link);
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string sourceBefore = bytes(source), graphBefore = bytes(g);
  struct Case {
    std::string capture;
    std::string error;
  } cases[] = {
      {source, source + " would overwrite the source " + source + ": write the capture to another file"},
      {link, link + " would overwrite the source " + source + ": write the capture to another file"},
      {g, g + " would overwrite the graph description " + g + ": write the capture to another file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    const LiveRun run = live({"--graph", g, "--play", "--capture", c.capture, "--seconds", "0.3"}, {}, 0, false);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    EXPECT_EQ(run.lines[0], "{\"ok\":false,\"error\":\"" + c.error + "\",\"code\":\"session\"}");
  }
  EXPECT_EQ(bytes(source), sourceBefore);
  EXPECT_EQ(bytes(g), graphBefore);

  // A swap to a graph that reads the capture's file.
  const std::string capture = (folder / "c.wav").string();
  const std::string reads = write("reads.json", R"({"version":3,"rate":48000,"frames":4800,"sources":["c.wav"],)"
                                                R"("tracks":[{"clips":[{"source":0,"at":0,"length":4800}]}]})");
  const LiveRun run = liveInPieces(
      {"--graph", g, "--play", "--capture", capture, "--capture-seconds", "0.2", "--seconds", "0.6"},
      {{0, R"({"cmd":"graph","id":7,"file":")" + reads + "\"}\n", "\"started\""}}, 3000, false);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(capture + " would overwrite the source " + capture + ": write the capture to another file"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(std::filesystem::exists(capture));
}

TEST_F(LiveCommand, DefaultDeviceChangePlaysOn) {
  // Paced, ended by --seconds well after the fault, whatever the machine's load.
  const LiveRun run = live({"--fault", "default:100", "--seconds", "1"}, {}, 20000);
  EXPECT_EQ(run.status, 0);
  ASSERT_GE(run.lines.size(), 3u) << run.output;
  const JsonValue device = parsed(run.lines[1]);
  EXPECT_EQ(textOf(device, "event"), "device");
  EXPECT_FALSE(jsonMember(device, "lost")->boolean);
  EXPECT_EQ(textOf(device, "cause"), "default");
  EXPECT_TRUE(std::regex_match(run.lines.back(), std::regex(R"re(\{"ok":true,"event":"stopped",.*)re")));
}

TEST_F(LiveCommand, HangIgnoresEveryLineUntilTheInputEnds) {
  const auto started = std::chrono::steady_clock::now();
  const LiveRun run = live({"--fault", "hang:0", "--free"}, "{\"cmd\":\"quit\"}\n{\"cmd\":\"nope\"}\n", 700);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 1u) << run.output;  // "started" only: no error line, no "stopped"
  EXPECT_GE(took, std::chrono::milliseconds(650));  // the quit did not end it
}

TEST_F(LiveCommand, StartedLoadAndStoppedLines) {
  // Paced for 1.5 s: the "load" line due after 1 s comes in the turn that
  // reaches it, before the turn that ends the run, however late the turns are.
  const LiveRun run = live({"--seconds", "1.5"}, {}, 20000);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 3u) << run.output;
  const std::string paced = std::regex_replace(run.lines[0], std::regex(R"re("device":"[^"]*")re"),
                                               "\"device\":\"null (free-running)\"");
  EXPECT_TRUE(std::regex_match(paced, kStarted)) << run.lines[0];
  EXPECT_TRUE(std::regex_match(run.lines[1], kShortLoad)) << run.lines[1];
  EXPECT_TRUE(std::regex_match(run.lines[2], kStopped)) << run.lines[2];
  const JsonValue started = parsed(run.lines[0]);
  EXPECT_EQ(jsonMember(started, "pid")->kind, JsonValue::Number);
  EXPECT_EQ(jsonMember(started, "deviceInfo")->kind, JsonValue::Object);
}

// The root mean square of channel 0 from `from` to `to` seconds at 48 kHz.
double rmsOf(const Audio& audio, double from, double to) {
  double power = 0;
  const auto a = static_cast<size_t>(from * 48000), b = static_cast<size_t>(to * 48000);
  for (size_t i = a; i < b; ++i) power += audio.channels[0][i] * audio.channels[0][i];
  return std::sqrt(power / static_cast<double>(b - a));
}

TEST_F(LiveCommand, SyntheticSessionsPlayTheirTracksAndLoopAtTheirLength) {
  // Free-running with a capture: "started" at the session's rate, then
  // "stopped", and sound from the first block on.
  struct Case {
    std::vector<std::string> args;
    const char* rate;
    double seconds;
  };
  const Case cases[] = {{{"--synthetic", "50"}, "\"rate\":48000,", 1},
                        {{"--synthetic", "3", "--rate", "44100"}, "\"rate\":44100,", 1},
                        {{"--synthetic", "1"}, "\"rate\":48000,", 1},
                        {{"--synthetic", "1", "--at", "1392000"}, "\"rate\":48000,", 2}};
  std::vector<Audio> captures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const std::string capture = (folder / ("c" + std::to_string(captures.size()) + ".wav")).string();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--free", "--play", "--capture", capture, "--capture-seconds", std::to_string(c.seconds)});
    const LiveRun run = live(args, {}, 0, false);
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_GE(run.lines.size(), 2u) << run.output;
    EXPECT_EQ(run.lines[0].rfind("{\"ok\":true,\"event\":\"started\",\"backend\":\"null\"", 0), 0u) << run.lines[0];
    EXPECT_NE(run.lines[0].find(c.rate), std::string::npos) << run.lines[0];
    EXPECT_TRUE(std::regex_match(run.lines.back(), kStopped)) << run.lines.back();
    Audio audio;
    std::string error;
    ASSERT_TRUE(readAudioFile(capture, audio, error)) << error;
    ASSERT_EQ(audio.channels.size(), 2u);
    for (double v : audio.channels[0]) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(rmsOf(audio, 0.0, 0.5), 0.001);
    captures.push_back(std::move(audio));
  }
  // The one-track session started at 29 s: its clips end at 30 s and the
  // session loops to its start without --loop, so the capture's second
  // second sounds as the session's first did.
  EXPECT_NEAR(rmsOf(captures[3], 1.5, 2.0), rmsOf(captures[2], 0.5, 1.0), 1e-3 * rmsOf(captures[2], 0.5, 1.0));
}

TEST_F(LiveCommand, LoadLineWithATelemetryFile) {
  // The long form once the engine has written the file's load section; the
  // short form until then (the engine writes it with its block statistics).
  const std::string telemetry = (folder / "t.telemetry").string();
  const LiveRun run = live({"--seconds", "1.5", "--telemetry", telemetry}, {}, 20000);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 3u) << run.output;
  EXPECT_TRUE(std::regex_match(run.lines[1], kLongLoad) || std::regex_match(run.lines[1], kShortLoad))
      << run.lines[1];
  EXPECT_TRUE(std::regex_match(run.lines[2], kStopped)) << run.lines[2];
  EXPECT_GT(std::filesystem::file_size(telemetry), 0u);
}

// The counters of a "load" or "stopped" line, by name.
std::vector<double> countersOf(const std::string& line) {
  const JsonValue value = parsed(line);
  std::vector<double> counts;
  for (const char* name : {"blocks", "dropouts", "late", "misses", "skipped"}) {
    const JsonValue* member = jsonMember(value, name);
    counts.push_back(member != nullptr ? member->number : -1.0);
  }
  return counts;
}

// The process stopped for 0.4 s after its first "load" line: the paced device
// counts the periods it missed as dropouts. The next "load" lines show them,
// with a telemetry file or without, and "stopped" gives the run's totals,
// none below the last "load" line's.
TEST_F(LiveCommand, LoadAndStoppedLinesCountTheEnginesDropouts) {
  const std::string telemetry = (folder / "t.telemetry").string();
  const std::vector<std::string> cases[] = {{}, {"--telemetry", telemetry}};
  for (const std::vector<std::string>& extra : cases) {
    SCOPED_TRACE(extra.empty() ? "short load lines" : "long load lines");
    std::vector<std::string> args = {"--seconds", "3.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    test::InputPiece pause{0, "", "\"event\":\"load\"", [](int pid) {
                             kill(pid, SIGSTOP);
                             std::this_thread::sleep_for(std::chrono::milliseconds(400));
                             kill(pid, SIGCONT);
                           }};
    const LiveRun run = liveInPieces(args, {pause}, 20000);
    EXPECT_EQ(run.status, 0) << run.output;
    std::string lastLoad;
    for (const std::string& line : run.lines) {
      if (line.find("\"event\":\"load\"") != std::string::npos) lastLoad = line;
    }
    ASSERT_FALSE(lastLoad.empty()) << run.output;
    ASSERT_NE(run.lines.back().find("\"event\":\"stopped\""), std::string::npos) << run.output;
    const std::vector<double> load = countersOf(lastLoad), stopped = countersOf(run.lines.back());
    EXPECT_GE(load[1], 1.0) << lastLoad;
    for (size_t k = 0; k < load.size(); ++k) {
      EXPECT_GE(load[k], 0.0) << lastLoad;
      EXPECT_GE(stopped[k], load[k]) << k << ": " << run.lines.back() << " after " << lastLoad;
    }
  }
}

// The scheduling policy of each thread of a process.
std::vector<int> threadPolicies(int pid) {
  std::vector<int> policies;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return policies;
  while (const dirent* entry = readdir(dir)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    const int policy = sched_getscheduler(tid);
    if (policy >= 0) policies.push_back(policy & ~SCHED_RESET_ON_FORK);
  }
  closedir(dir);
  return policies;
}

// A free-running device never waits for a clock: asked for real time (no
// --no-realtime), no thread of the process holds a real-time policy while it
// plays, and "started" says its device and worker threads are normal.
TEST_F(LiveCommand, AFreeRunningSessionHoldsNoRealTimeThread) {
  std::vector<int> policies;
  test::InputPiece look{0, "", "\"event\":\"started\"", [&policies](int pid) { policies = threadPolicies(pid); }};
  const test::ProgramResult run =
      test::runProgramInPieces(test::programPath("zent-engine"),
                               {"live", "--graph", graph, "--free", "--threads", "2", "--midi-out", "test", "--seconds",
                                "1"},
                               {look}, 20000);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  ASSERT_FALSE(run.lines.empty());
  const JsonValue started = parsed(run.lines[0]);
  EXPECT_EQ(textOf(started, "deviceThread"), "normal") << run.lines[0];
  EXPECT_EQ(textOf(started, "workerThreads"), "normal") << run.lines[0];
  EXPECT_GE(policies.size(), 4u);  // main, device, worker, MIDI out sender and more
  for (int policy : policies) EXPECT_TRUE(policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE) << policy;
}

TEST_F(LiveCommand, QuitEndOfInputAndCrLfQuitEndWith0) {
  const char* inputs[] = {"{\"cmd\":\"quit\"}\n", "{\"cmd\":\"quit\"}\r\n", ""};
  for (const char* input : inputs) {
    const auto started = std::chrono::steady_clock::now();
    // The input stays open for 20 s unless the quit ends the run first.
    const LiveRun run = live({"--free", "--precision", "32"}, input, *input ? 20000 : 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 2u) << run.output;
    EXPECT_TRUE(std::regex_match(run.lines[0], kStarted)) << run.lines[0];
    EXPECT_NE(run.lines[0].find("\"precision\":32"), std::string::npos);
    EXPECT_TRUE(std::regex_match(run.lines[1], kStopped)) << run.lines[1];
  }
}

TEST_F(LiveCommand, MalformedLinesGetOneErrorLineEachWhileThePlayGoesOn) {
  struct Case {
    std::string line;
    std::string error;  // the "error" member as printed; empty: no line
  };
  const Case cases[] = {
      {"", ""},
      {"\r", ""},
      {"{\"cmd\":", "\"the text ends where a value should be at byte 7\""},
      {"{\"cmd\":\"play\"", "\"an object that does not end at byte 13\""},
      {"[1,2]", "\"a command is a JSON object\""},
      {"{\"quit\":1}", "\"a command has a cmd\""},
      {"{\"cmd\":\"say \\\"hi\\\"\\u0007\xE9\"}", "\"unknown command say \\\"hi\\\"\\u0007\xEF\xBF\xBD\""},
      {std::string(65, '[') + "0" + std::string(65, ']'), "\"nesting deeper than 64 at byte 65\""},
      {"{\"cmd\":\"external\",\"instance\":1,\"dead\":true}",
       "\"external takes an instance the session plays and dead: true\""},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    input += c.line + "\n";
    if (!c.error.empty()) expected.push_back("{\"ok\":false,\"event\":\"command\",\"error\":" + c.error + "}");
  }
  // The session has played for 300 ms when the quit comes.
  const LiveRun run = live({"--free"}, input, 300);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), expected.size() + 2) << run.output;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.lines[i + 1], expected[i]);
  EXPECT_TRUE(std::regex_match(run.lines.back(), kStopped)) << run.lines.back();
}

TEST_F(LiveCommand, SecondsEndThePlayAndSilentInputIsReportedOnce) {
  // Paced, 0.3 s: the run ends by itself while its input is still open.
  const auto started = std::chrono::steady_clock::now();
  const LiveRun timed = live({"--seconds", "0.3"}, {}, 20000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(timed.status, 0);
  ASSERT_EQ(timed.lines.size(), 2u) << timed.output;
  EXPECT_TRUE(std::regex_match(timed.lines[1], kStopped)) << timed.lines[1];

  // Two silent inputs free-running: a second of silence is reached at once,
  // and the line comes once however long the silence lasts.
  const LiveRun silent = live({"--free", "--inputs", "2", "--seconds", "0.5"}, {}, 20000);
  EXPECT_EQ(silent.status, 0);
  ASSERT_EQ(silent.lines.size(), 3u) << silent.output;
  EXPECT_EQ(silent.lines[1], "{\"event\":\"input-silent\",\"seconds\":1,\"backend\":\"null\"}");
  EXPECT_TRUE(std::regex_match(silent.lines[2], kStopped)) << silent.lines[2];
}

TEST_F(LiveCommand, CaptureFileHoldsExactlyItsFrames) {
  const std::string capture = (folder / "c.wav").string();
  // 0.2 s at 48 kHz: trunc(9600.0) frames of 3 channels.
  const LiveRun run = live({"--free", "--capture", capture, "--capture-seconds", "0.2", "--capture-channels", "3"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u) << run.output;
  const test::ProgramResult probe = test::runProgram(
      test::toolPath("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,duration_ts",
                           "-of", "default=noprint_wrappers=1", capture});
  EXPECT_EQ(probe.output, "codec_name=pcm_f64le\nsample_rate=48000\nchannels=3\nduration_ts=9600\n");
  const test::ProgramResult numpy = test::runProgram(
      test::toolPath("python3"),
      {"-c",
       "import sys,numpy as np;d=open(sys.argv[1],'rb').read();i=d.find(b'data');"
       "n=int.from_bytes(d[i+4:i+8],'little');a=np.frombuffer(d[i+8:i+8+n],'<f8').reshape(-1,3);"
       "print(a.shape[0],a.shape[1],int(np.isfinite(a).all()))",
       capture});
  EXPECT_EQ(numpy.output, "9600 3 1\n") << numpy.errors;
}

}  // namespace
}  // namespace zent::engine
