// A CLAP instance in this process, over the project's test plug-ins: the
// process path's edges, events in and out, precision, state and the
// plug-in's log lines, and no allocation while processing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "host/formats/clap/clap_instance.h"
#include "host/formats/ignoring_callbacks.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/run_program.h"

namespace zent::host {
namespace {

std::string testPlugin(const std::string& name) {
  const std::string program = test::programPath("zent-plugin-host");
  return program.substr(0, program.rfind('/')) + "/test-plugins/Zent Test " + name + ".clap";
}

// Records what a plug-in calls back with.
class Recorder : public IgnoringCallbacks {
 public:
  void requestMainThreadCallback() override { ++mainThreadCallbacks; }
  void requestRestart() override { ++restarts; }
  void log(int level, const std::string& text) override { lines.emplace_back(level, text); }
  bool isMainThread() override { return true; }

  std::vector<std::pair<int, std::string>> lines;
  int mainThreadCallbacks = 0;
  int restarts = 0;
};

class ClapInstanceTest : public ::testing::Test {
 protected:
  std::unique_ptr<PluginInstance> make(const std::string& file, const std::string& uid, uint32_t frames = 256,
                                       int precision = 32) {
    std::string error;
    auto format = makeClapFormat();
    auto instance = format->load(testPlugin(file), uid, recorder, error);
    EXPECT_TRUE(instance) << error;
    if (!instance) return nullptr;
    instance->setPrecision(precision);
    EXPECT_TRUE(instance->activate(frames, false, error, 48000.0)) << error;
    return instance;
  }

  // One 32-bit call of `frames` frames over the ramp inputs.
  void run(PluginInstance& plugin, uint32_t frames, const std::vector<ProcessEvent>& events = {}) {
    in[0].resize(frames);
    in[1].resize(frames);
    out[0].assign(frames, -7.0f);
    out[1].assign(frames, -7.0f);
    for (uint32_t n = 0; n < frames; ++n) {
      in[0][n] = float(n + 1);
      in[1][n] = -float(n + 1);
    }
    const float* ins[2] = {in[0].data(), in[1].data()};
    float* outs[2] = {out[0].data(), out[1].data()};
    plugin.process32(Transport{}, events.data(), events.size(), ins, outs, frames, nullptr);
  }

  static ProcessEvent gainAt(uint32_t frame, double value) {
    ProcessEvent event;
    event.frame = frame;
    event.kind = kEventParameter;
    event.data = 1;
    event.value = value;
    return event;
  }

  Recorder recorder;
  std::vector<float> in[2], out[2];
};

TEST_F(ClapInstanceTest, CallsBeyondTheActivatedSizeAreSilentAndEventsAreClampedIntoTheCall) {
  auto gain = make("Gain", "zent.test.gain");
  run(*gain, 300);
  EXPECT_EQ(out[0], std::vector<float>(300, 0.0f));
  EXPECT_EQ(out[1], std::vector<float>(300, 0.0f));
  // An event at frame 500 of a 256-frame call acts at its last frame.
  run(*gain, 256, {gainAt(500, 2.0)});
  EXPECT_EQ(out[0][254], 255.0f * 0.5f);
  EXPECT_EQ(out[0][255], 256.0f * 2.0f);
  EXPECT_EQ(out[1][255], -256.0f * 2.0f);
  // The value table took the change: the instance lists the plug-in's value.
  EXPECT_EQ(gain->parameters().at(0).value, 2.0);
}

TEST_F(ClapInstanceTest, PrecisionFollowsTheRequestAndThePorts) {
  struct Case {
    int asked;
    bool wide;
  } cases[] = {{64, true}, {32, false}, {48, false}};
  for (const Case& c : cases) {
    auto gain = make("Gain", "zent.test.gain", 64, c.asked);
    EXPECT_EQ(gain->uses64Bit(), c.wide) << c.asked;
  }
}

TEST_F(ClapInstanceTest, MidiNotesComeBackAnOctaveUpInFrameOrder) {
  auto midi = make("Plugins", "zent.test.midi");
  std::vector<ProcessEvent> events(2);
  events[0].frame = 3;
  events[0].kind = kEventMidi;
  events[0].data = 0x90 | 60 << 8 | 100 << 16;
  events[1].frame = 9;
  events[1].kind = kEventMidi;
  events[1].data = 0x80 | 60 << 8;
  run(*midi, 16, events);
  MidiOutEvent got[4];
  ASSERT_EQ(midi->takeOutputEvents(got, 4), 2u);
  EXPECT_EQ(got[0].frame, 3u);
  EXPECT_EQ(got[0].message, 0x90u | 72u << 8 | 100u << 16);
  EXPECT_EQ(got[1].frame, 9u);
  EXPECT_EQ(got[1].message, 0x80u | 72u << 8);
  // Capacity 0 takes nothing and empties the list.
  run(*midi, 16, events);
  EXPECT_EQ(midi->takeOutputEvents(got, 0), 0u);
  EXPECT_EQ(midi->takeOutputEvents(got, 4), 0u);
}

TEST_F(ClapInstanceTest, StateRoundTripsAndTextsComeFromThePlugin) {
  auto gain = make("Gain", "zent.test.gain");
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(gain->saveState(bytes, error));
  const double half = 0.5;
  ASSERT_EQ(bytes, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&half),
                                        reinterpret_cast<const uint8_t*>(&half) + 8));
  const double quarter = 0.25;
  ASSERT_TRUE(gain->loadState(reinterpret_cast<const uint8_t*>(&quarter), 8, error));
  EXPECT_FALSE(gain->loadState(bytes.data(), 3, error));
  EXPECT_EQ(error, "The plug-in did not take that state.");
  run(*gain, 4);
  EXPECT_EQ(out[0][3], 1.0f);
  std::string text;
  ASSERT_TRUE(gain->valueToText(1, 1.0 / 3.0, text));
  EXPECT_EQ(text, "0.33");
  auto delay = make("Plugins", "zent.test.delay");
  EXPECT_FALSE(delay->saveState(bytes, error));
  EXPECT_EQ(error, "This plug-in keeps no state.");
  EXPECT_EQ(delay->latency(), 64u);
}

TEST_F(ClapInstanceTest, LogLinesArriveWithTheirLevels) {
  auto talker = make("Faults", "zent.test.talker");
  EXPECT_EQ(recorder.lines, (std::vector<std::pair<int, std::string>>{{1, "a warning while scanned"}}));
  recorder.lines.clear();
  auto logs = make("Faults", "zent.test.logs");
  run(*logs, 8);
  ASSERT_EQ(recorder.lines.size(), 17u);
  EXPECT_EQ(recorder.lines[16], (std::pair<int, std::string>{2, "audio line 17"}));
}

TEST_F(ClapInstanceTest, ProcessingAllocatesNothing) {
  auto gain = make("Gain", "zent.test.gain", 256, 64);
  run(*gain, 256, {gainAt(10, 1.0)});
  const std::vector<ProcessEvent> events = {gainAt(0, 0.25), gainAt(100, 1.5)};
  std::vector<double> wideIn(256, 1.0), wideOut0(256), wideOut1(256);
  const double* ins[2] = {wideIn.data(), wideIn.data()};
  double* outs[2] = {wideOut0.data(), wideOut1.data()};
  MidiOutEvent none[1];
  test::CountAllocations counter;
  for (int k = 0; k < 1000; ++k) {
    gain->process64(Transport{}, events.data(), events.size(), ins, outs, 256, nullptr);
    gain->takeOutputEvents(none, 1);
  }
  EXPECT_EQ(counter.count(), 0);
  EXPECT_EQ(wideOut0[99], 0.25);
  EXPECT_EQ(wideOut0[100], 1.5);
}

}  // namespace
}  // namespace zent::host
