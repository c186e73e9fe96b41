// HostProcess with the real zent-plugin-host and the test plug-ins: a gain
// on a lane driven through an ExternalInsert, its requests, and the watchdog
// with a plug-in that hangs and one that crashes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/external/external_insert.h"
#include "engine/external/host_process.h"
#include "tests/support/run_program.h"

namespace zent::engine::live {
namespace {

std::string testPlugin(const std::string& file) {
  const std::string host = test::programPath("zent-plugin-host");
  return host.substr(0, host.rfind('/')) + "/test-plugins/" + file;
}

// The /dev/shm names this process made.
std::vector<std::string> ourSharedNames() {
  std::vector<std::string> names;
  const std::string prefix = "zent-lane-" + std::to_string(getpid()) + "-";
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir))
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// An insert in latency-bridge mode with a host launched on its lane, and the
// events the host client delivered.
struct Rig {
  explicit Rig(const std::string& uid, const std::string& file = "Zent Test Gain.clap") {
    setenv("ZENT_HOST_NO_REALTIME", "1", 1);
    BridgeOptions o;
    o.stallAfterAnswerSeconds = 0.2;
    std::string error;
    insert = ExternalInsert::make(o, 128, error);
    EXPECT_NE(insert, nullptr) << error;
    if (!insert) return;
    insert->prepare(128, 2, 48000.0);
    HostLaunchOptions launch;
    launch.hostPath = test::programPath("zent-plugin-host");
    launch.format = "CLAP";
    launch.path = testPlugin(file);
    launch.uid = uid;
    launch.title = "test";
    launch.maxFrames = static_cast<uint32_t>(insert->chunk());
    launch.lane = insert->lane().name();
    launch.loadTimeout = 20.0;
    host = HostProcess::launch(launch, error);
    EXPECT_NE(host, nullptr) << error;
  }
  // Keeps the watchdog's events (kinds 5-8) and the host's LOG lines but its
  // lane thread's priority line.
  void watch(double limit) {
    host->startWatchdog(insert.get(), [this](const HostEvent& e) {
      if (e.kind == 0 && e.text.find("runs on a thread raised as") != std::string::npos) return;
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
      times.push_back(std::chrono::steady_clock::now());
    }, limit);
  }
  std::vector<HostEvent> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // One 128-frame block of 0.25 through the insert; the left output's first
  // and last sample.
  std::pair<double, double> block() {
    std::vector<double> left(128, 0.25), right(128, 0.25);
    double* io[2] = {left.data(), right.data()};
    insert->process(io, io, 128);
    return {left[0], left[127]};
  }
  // Plays blocks about 1 ms apart until a whole block comes out as 0.25 x
  // gain; false after 5 s.
  bool playsGain(double gain) {
    for (int k = 0; k < 5000; ++k) {
      const auto [first, last] = block();
      if (first == 0.25 * gain && last == 0.25 * gain) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::unique_ptr<ExternalInsert> insert;
  std::unique_ptr<HostProcess> host;
  std::mutex mutex;
  std::vector<HostEvent> events;
  std::vector<std::chrono::steady_clock::time_point> times;
};

std::vector<uint8_t> stateOf(double gain) {
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &gain, 8);  // little-endian double
  return bytes;
}

TEST(HostProcessWithTheHost, GainOnALaneAnswersItsRequests) {
  Rig rig("zent.test.gain");
  ASSERT_NE(rig.host, nullptr);
  rig.watch(10.0);
  const JsonValue* lane = jsonMember(rig.host->loadedReply(), "lane");
  ASSERT_NE(lane, nullptr);
  EXPECT_TRUE(lane->kind == JsonValue::Bool && lane->boolean);
  EXPECT_EQ(rig.host->pluginLatency(), 0u);
  EXPECT_TRUE(rig.host->isRunning());
  EXPECT_GT(rig.host->processId(), 0);

  EXPECT_TRUE(rig.playsGain(0.5));  // the plug-in's default
  EXPECT_TRUE(rig.insert->attached());
  for (int k = 0; k < 100 && !ourSharedNames().empty(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ourSharedNames().empty());  // the watchdog removed the names once the host attached

  EXPECT_TRUE(rig.host->setParameter(1, 0.25));
  EXPECT_TRUE(rig.playsGain(0.25));
  std::string error;
  std::vector<uint8_t> state;
  ASSERT_TRUE(rig.host->getState(state, error, 5.0)) << error;
  EXPECT_EQ(state, stateOf(0.25));
  ASSERT_TRUE(rig.host->setState(stateOf(1.5), error, 5.0)) << error;
  EXPECT_TRUE(rig.playsGain(1.5));
  EXPECT_FALSE(rig.host->setState({1, 2, 3}, error, 5.0));
  EXPECT_EQ(error, "the plug-in did not take that state");

  // A refused parameter comes back as an event, not as a kept reply.
  EXPECT_TRUE(rig.host->setParameter(9, 0.1));
  for (int k = 0; k < 500 && rig.seen().empty(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto events = rig.seen();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, 0);
  EXPECT_EQ(events[0].text, "No parameter 9.");

  // Off this lane and onto another insert's.
  ASSERT_TRUE(rig.host->detachLane(error, 5.0)) << error;
  BridgeOptions o;
  auto second = ExternalInsert::make(o, 128, error);
  ASSERT_NE(second, nullptr) << error;
  second->prepare(128, 2, 48000.0);
  EXPECT_FALSE(rig.host->attachLane("/zent-lane-1-999999", false, error, 5.0));
  EXPECT_NE(error, "the host did not answer ATTACH_LANE");
  EXPECT_NE(error, "");
  ASSERT_TRUE(rig.host->attachLane(second->lane().name(), false, error, 5.0)) << error;
  bool answered = false;
  for (int k = 0; k < 5000 && !answered; ++k) {
    std::vector<double> left(128, 0.25), right(128, 0.25);
    double* io[2] = {left.data(), right.data()};
    second->process(io, io, 128);
    answered = left[0] == 0.25 * 1.5 && left[127] == 0.25 * 1.5;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(second->stats().hostPrecision, 64u);

  const pid_t pid = rig.host->processId();
  const auto start = std::chrono::steady_clock::now();
  rig.host.reset();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped and gone
  rig.insert.reset();
  second.reset();
  EXPECT_TRUE(ourSharedNames().empty());
  EXPECT_EQ(rig.seen().size(), 1u);  // no exit event after the teardown
}

TEST(HostProcessWithTheHost, TheWatchdogStopsAHostThatHangs) {
  Rig rig("zent.test.hang", "Zent Test Plugins.clap");
  ASSERT_NE(rig.host, nullptr);
  rig.watch(1.0);
  const pid_t pid = rig.host->processId();
  // Blocks at about real time until the insert is dead (the plug-in hangs
  // for 3 s after 24,000 frames).
  const auto start = std::chrono::steady_clock::now();
  while (rig.insert->stats().state != kExternalDead &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    rig.block();
    std::this_thread::sleep_for(std::chrono::microseconds(2667));
  }
  ASSERT_EQ(rig.insert->stats().state, kExternalDead);
  const auto events = rig.seen();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, 6);
  EXPECT_EQ(events[0].text, "The plug-in is not answering; its insert passes its input meanwhile.");
  EXPECT_EQ(events[1].kind, 8);
  EXPECT_EQ(events[1].text, "The plug-in stopped answering for 1 s and was stopped by Doru Vivido.");
  const double stalledFor = std::chrono::duration<double>(rig.times[1] - rig.times[0]).count();
  EXPECT_GE(stalledFor, 1.0);
  EXPECT_LT(stalledFor, 2.0);  // well before the plug-in's 3 s would end
  std::string text;
  for (int k = 0; k < 200 && !rig.host->reapExit(text); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(text, "The plug-in's host ended with signal 9.");
  // The dead insert passes its input.
  for (int k = 0; k < 4; ++k) rig.block();
  EXPECT_EQ(rig.block().second, 0.25);
  rig.host.reset();
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(rig.seen().size(), 2u);
  rig.insert.reset();
  EXPECT_TRUE(ourSharedNames().empty());
}

TEST(HostProcessWithTheHost, AHostThatCrashesIsReportedAndItsInsertDies) {
  Rig rig("zent.test.crash", "Zent Test Plugins.clap");
  ASSERT_NE(rig.host, nullptr);
  rig.watch(1.0);
  const auto start = std::chrono::steady_clock::now();
  while (rig.seen().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    rig.block();
    std::this_thread::sleep_for(std::chrono::microseconds(2667));
  }
  const auto events = rig.seen();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 5);
  EXPECT_EQ(events[0].text, "The plug-in's host ended with signal 11.");
  EXPECT_EQ(rig.insert->dead.load(), 1);
  rig.block();  // the insert takes its state from the flag as it plays
  EXPECT_EQ(rig.insert->stats().state, kExternalDead);
  EXPECT_FALSE(rig.host->isRunning());
  rig.host.reset();
  rig.insert.reset();
  EXPECT_TRUE(ourSharedNames().empty());
}

}  // namespace
}  // namespace zent::engine::live
