// A CLAP instance in this process, over the project's test plug-ins: the
// process path's edges, events in and out, precision, state and the
// plug-in's log lines, and no allocation while processing.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "host/formats/clap/clap_instance.h"
#include "host/formats/ignoring_callbacks.h"
#include "tests/host/plugins/probe_state.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/run_program.h"

namespace zent::host {
namespace {

// The plug-ins are found relative to the host program: for a program at /build/zent-plugin-host,
// "Gain" gives /build/test-plugins/Zent Test Gain.clap.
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
  // The tests load, process and check on one thread, so the answer is the same for every call.
  bool isMainThread() override { return true; }
  void paramChanged(uint32_t id, double value, int gesture) override { changes.push_back({id, value, gesture}); }

  // One paramChanged call, kept in order of arrival. A gesture arrives with NaN as its value, so
  // check value with isnan there, not with ==.
  struct Change {
    uint32_t id;
    double value;
    int gesture;
  };
  std::vector<Change> changes;
  std::vector<std::pair<int, std::string>> lines;
  int mainThreadCallbacks = 0;
  int restarts = 0;
};

// Each test gets a fresh fixture and so an empty recorder. The instances are locals of the test
// body and are destroyed before the recorder they call back into.
class ClapInstanceTest : public ::testing::Test {
 protected:
  // Precision is set before activation, so a test that wants another precision makes a new
  // instance. Failures are reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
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
    // The outputs start at -7, so a call that leaves them untouched can be told from one that
    // writes silence.
    out[0].assign(frames, -7.0f);
    out[1].assign(frames, -7.0f);
    for (uint32_t n = 0; n < frames; ++n) {
      // Sample n holds n + 1, and the second channel its negative, so an expected output names its
      // frame and channel: frame 255 reads 256 and -256.
      in[0][n] = float(n + 1);
      in[1][n] = -float(n + 1);
    }
    const float* ins[2] = {in[0].data(), in[1].data()};
    float* outs[2] = {out[0].data(), out[1].data()};
    plugin.process32(Transport{}, events.data(), events.size(), ins, outs, frames, nullptr);
  }

  // The event's data carries the parameter id; 1 is the gain of the Gain test plug-in, and also
  // the id the probe test expects back.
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
  // The instance was activated for 256 frames. The 300-frame call must still fill all 300 output
  // frames with zeros instead of leaving the -7 in place.
  run(*gain, 300);
  EXPECT_EQ(out[0], std::vector<float>(300, 0.0f));
  EXPECT_EQ(out[1], std::vector<float>(300, 0.0f));
  // An event at frame 500 of a 256-frame call acts at its last frame.
  run(*gain, 256, {gainAt(500, 2.0)});
  // Until the event acts, the gain is its initial 0.5: frame 254 gives 255 * 0.5 = 127.5. The
  // event moves from 500 to 255, where 256 * 2 = 512.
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
  // Asking for 64 gives 64-bit processing with this plug-in, while 48, which is neither width,
  // falls back to 32-bit.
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
  // A message is packed with the status in the low byte, then the two data bytes: note 60 at
  // velocity 100 is 0x643C90. An octave up, 60 becomes 72 and the other bytes stay.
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
  // The plug-in's whole state is its gain as the eight raw bytes of a double, here the initial
  // 0.5.
  ASSERT_EQ(bytes, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&half),
                                        reinterpret_cast<const uint8_t*>(&half) + 8));
  const double quarter = 0.25;
  ASSERT_TRUE(gain->loadState(reinterpret_cast<const uint8_t*>(&quarter), 8, error));
  // Three bytes are too short for a double. The refusal must leave the 0.25 loaded just before in
  // force, which the run below shows: 4 * 0.25 = 1.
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
  // The whole list is compared, so the warning must arrive exactly once. It is then cleared so
  // that the count below covers the second plug-in alone.
  EXPECT_EQ(recorder.lines, (std::vector<std::pair<int, std::string>>{{1, "a warning while scanned"}}));
  recorder.lines.clear();
  auto logs = make("Faults", "zent.test.logs");
  run(*logs, 8);
  ASSERT_EQ(recorder.lines.size(), 17u);
  EXPECT_EQ(recorder.lines[16], (std::pair<int, std::string>{2, "audio line 17"}));
}

TEST_F(ClapInstanceTest, ProcessingAllocatesNothing) {
  auto gain = make("Gain", "zent.test.gain", 256, 64);
  // A first call runs before counting starts, so that one-time work is not counted against the
  // loop.
  run(*gain, 256, {gainAt(10, 1.0)});
  // The event at frame 0 is needed because each call ends with the gain at 1.5: it sets 0.25
  // again, which holds through frame 99 until the second event acts at frame 100.
  const std::vector<ProcessEvent> events = {gainAt(0, 0.25), gainAt(100, 1.5)};
  std::vector<double> wideIn(256, 1.0), wideOut0(256), wideOut1(256);
  const double* ins[2] = {wideIn.data(), wideIn.data()};
  double* outs[2] = {wideOut0.data(), wideOut1.data()};
  MidiOutEvent none[1];
  // Declared after the vectors and buffers, so that only the loop's own allocations are counted.
  test::CountAllocations counter;
  for (int k = 0; k < 1000; ++k) {
    gain->process64(Transport{}, events.data(), events.size(), ins, outs, 256, nullptr);
    gain->takeOutputEvents(none, 1);
  }
  EXPECT_EQ(counter.count(), 0);
  EXPECT_EQ(wideOut0[99], 0.25);
  EXPECT_EQ(wideOut0[100], 1.5);
}

// The probe shares its state with this process once the format loaded it.
testplugin::ProbeState& probeState() {
  // RTLD_NOLOAD finds the library only if it is already in the process, so make("Probe", ...) must
  // come before this call. The handle is not closed, which keeps the library loaded and the
  // returned reference valid.
  void* library = dlopen(testPlugin("Probe").c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto state = reinterpret_cast<testplugin::ProbeStateFunction>(dlsym(library, testplugin::kProbeStateSymbol));
  return *state();
}

template <class T>
T eventAt(const testplugin::ProbeState& probe, uint32_t k) {
  // The probe keeps events as raw bytes, and copying them into a T avoids reading them through a
  // mismatched pointer. T is not checked against the stored event, so the tests also compare
  // header.type.
  T event;
  std::memcpy(&event, probe.events[k].bytes, sizeof event);
  return event;
}

TEST_F(ClapInstanceTest, TransportInFixedPointWithBarsAndDefaults) {
  auto plugin = make("Probe", "zent.test.probe");
  testplugin::ProbeState& probe = probeState();
  const std::vector<ProcessEvent> none;
  const float* ins[2] = {nullptr, nullptr};
  std::vector<float> silence(64, 0.0f);
  // One buffer serves both channels, in and out, because this test looks only at the transport.
  ins[0] = ins[1] = silence.data();
  float* outs[2] = {silence.data(), silence.data()};
  struct Case {
    Transport transport;
    uint32_t flags;
    double tempo;
    int64_t songBeats, barStart;
    int32_t bar;
    uint16_t numerator, denominator;
  } cases[] = {
      // 9.5 beats in 3/4, playing and looping, no tempo: bars of 3 beats.
      {{0, 0, 9.5, 1 | 4, 3, 4}, 2 | 8 | 16 | 64, 120.0, 20401094656, 19327352832, 3, 3, 4},
      // Signature 0/0 is 4/4; a tempo sets the tempo flag; recording.
      {{0, 90, 9.5, 2, 0, 0}, 1 | 2 | 8 | 32, 90.0, 20401094656, 17179869184, 2, 4, 4},
      // Before the first beat the bar is 0.
      {{0, 120, -2.0, 0, 6, 8}, 1 | 2 | 8, 120.0, -4294967296, 0, 0, 6, 8},
  };
  // All cases go through one instance, so each call has to set every field anew; a bar or flag
  // left from the previous case would fail here.
  for (const Case& c : cases) {
    plugin->process32(c.transport, none.data(), 0, ins, outs, 64, nullptr);
    EXPECT_EQ(probe.transport.header.size, 104u);
    EXPECT_EQ(probe.transport.header.type, CLAP_EVENT_TRANSPORT);
    EXPECT_EQ(probe.transport.flags, c.flags);
    EXPECT_EQ(probe.transport.tempo, c.tempo);
    EXPECT_EQ(probe.transport.song_pos_beats, c.songBeats);
    EXPECT_EQ(probe.transport.song_pos_seconds, 0);
    EXPECT_EQ(probe.transport.bar_number, c.bar);
    EXPECT_EQ(probe.transport.bar_start, c.barStart);
    EXPECT_EQ(probe.transport.tsig_num, c.numerator);
    EXPECT_EQ(probe.transport.tsig_denom, c.denominator);
  }
}

TEST_F(ClapInstanceTest, MidiBecomesClapNotesOrMidiEvents) {
  auto plugin = make("Probe", "zent.test.probe");
  testplugin::ProbeState& probe = probeState();
  auto midi = [](uint32_t frame, uint32_t message) {
    ProcessEvent event;
    event.frame = frame;
    event.kind = kEventMidi;
    event.data = message;
    return event;
  };
  // Five events go in and four reach the plug-in: the one at frame 4 has status 0x40, without the
  // top bit of a status byte, and is dropped. The note-on at frame 1 has velocity 0 and so becomes
  // a note-off, and velocity 127 is scaled to 1.0.
  run(*plugin, 32,
      {midi(1, 0x92 | 60 << 8), midi(2, 0x91 | 64 << 8 | 127 << 16), midi(3, 0xB0 | 7 << 8 | 100 << 16),
       midi(4, 0x40 | 1 << 8), gainAt(5, 0.75)});
  ASSERT_EQ(probe.eventCount, 4u);
  const auto off = eventAt<clap_event_note_t>(probe, 0);
  EXPECT_EQ(off.header.type, CLAP_EVENT_NOTE_OFF);
  EXPECT_EQ(off.header.size, 40u);
  EXPECT_EQ(off.header.time, 1u);
  EXPECT_EQ(off.channel, 2);
  EXPECT_EQ(off.key, 60);
  EXPECT_EQ(off.note_id, -1);
  EXPECT_EQ(off.velocity, 0.0);
  const auto on = eventAt<clap_event_note_t>(probe, 1);
  EXPECT_EQ(on.header.type, CLAP_EVENT_NOTE_ON);
  EXPECT_EQ(on.channel, 1);
  EXPECT_EQ(on.velocity, 1.0);
  const auto control = eventAt<clap_event_midi_t>(probe, 2);
  EXPECT_EQ(control.header.type, CLAP_EVENT_MIDI);
  EXPECT_EQ(control.header.size, 24u);
  EXPECT_EQ((std::vector<int>{control.data[0], control.data[1], control.data[2]}), (std::vector<int>{0xB0, 7, 100}));
  const auto change = eventAt<clap_event_param_value_t>(probe, 3);
  EXPECT_EQ(change.header.type, CLAP_EVENT_PARAM_VALUE);
  EXPECT_EQ(change.header.time, 5u);
  EXPECT_EQ(change.param_id, 1u);
  EXPECT_EQ(change.value, 0.75);
  // In CLAP, -1 matches everything, so the change applies to the whole parameter and not to a
  // single note, port, channel or key.
  EXPECT_EQ((std::vector<int>{change.note_id, change.port_index, change.channel, change.key}),
            (std::vector<int>{-1, -1, -1, -1}));
}

TEST_F(ClapInstanceTest, OutputEventsBecomeMidiAndParameterNotices) {
  auto plugin = make("Probe", "zent.test.probe");
  testplugin::ProbeState& probe = probeState();
  auto note = [](uint16_t type, uint32_t time, int16_t channel, int16_t key, double velocity) {
    clap_event_note_t e{};
    e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
    e.note_id = -1;
    e.channel = channel;
    e.key = key;
    e.velocity = velocity;
    testplugin::ProbeEvent out{};
    std::memcpy(out.bytes, &e, sizeof e);
    return out;
  };
  clap_event_midi_t late{};
  late.header = {sizeof late, 900, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
  late.data[0] = 0xE1;
  // This data byte has its top bit set, which MIDI does not allow in data; it must come out masked
  // to seven bits, as 0x05.
  late.data[1] = 0x85;
  late.data[2] = 0x40;
  clap_event_param_gesture_t gesture{};
  gesture.header = {sizeof gesture, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0};
  gesture.param_id = 77;
  clap_event_midi_t clock = late;
  clock.data[0] = 0xF8;
  probe.pushCount = 6;
  // Channel and key -1 mean every note on every channel. MIDI has no such note-off, so it becomes
  // controller 123, all notes off, once for each of the 16 channels.
  probe.push[0] = note(CLAP_EVENT_NOTE_OFF, 7, -1, -1, 0.0);
  probe.push[1] = note(CLAP_EVENT_NOTE_ON, 5, 3, 10, 0.0);
  std::memcpy(probe.push[2].bytes, &late, sizeof late);
  std::memcpy(probe.push[3].bytes, &gesture, sizeof gesture);
  std::memcpy(probe.push[4].bytes, &clock, sizeof clock);
  // Key 200 is beyond the MIDI range of 0 to 127, so this note yields no message.
  probe.push[5] = note(CLAP_EVENT_NOTE_ON, 0, 0, 200, 0.5);
  run(*plugin, 256);
  // The plug-in is told that each event was accepted, even those that lead to no MIDI output.
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(probe.pushed[k]) << k;
  MidiOutEvent got[32];
  // One note-on, 16 all-notes-off messages and the pitch bend make 18. The gesture goes to the
  // callbacks, while the clock and key 200 are left out. The list is sorted by frame, so the
  // note-on pushed second comes first.
  ASSERT_EQ(plugin->takeOutputEvents(got, 32), 18u);
  EXPECT_EQ(got[0].frame, 5u);
  EXPECT_EQ(got[0].message, 0x93u | 10u << 8 | 1u << 16);  // a note-on never has velocity 0
  for (uint32_t c = 0; c < 16; ++c) {
    EXPECT_EQ(got[1 + c].frame, 7u);
    EXPECT_EQ(got[1 + c].message, (0xB0u | c) | 123u << 8);
  }
  // The event's time of 900 lies past the 256-frame call and is clamped to its last frame.
  EXPECT_EQ(got[17].frame, 255u);
  EXPECT_EQ(got[17].message, 0xE1u | 0x05u << 8 | 0x40u << 16);
  ASSERT_EQ(recorder.changes.size(), 1u);
  EXPECT_EQ(recorder.changes[0].id, 77u);
  EXPECT_TRUE(std::isnan(recorder.changes[0].value));
  EXPECT_EQ(recorder.changes[0].gesture, 1);
}

}  // namespace
}  // namespace zent::host
