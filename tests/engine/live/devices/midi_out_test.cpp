// The MIDI out systems and sender, through the test system: port lookup,
// message lengths, due times from one clock pair, due-time order for a
// system that takes no timestamps, the 32-output limit, note-offs and Stop
// on stop, the full ring, a failing factory; and the ALSA sequencer system's
// listing where the machine has a sequencer. The sender's thread runs in
// the normal class (realtime false).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/live/devices/midi_out_backends.h"
#include "engine/live/engine/midi_out_sender.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

// Collects the test system's records on the sending thread.
struct Recorder {
  // Guards the records, which the sender's thread appends while the test thread copies them.
  std::mutex mutex;
  std::vector<MidiTestSend> records;

  // The callback holds this object's address, so the recorder has to outlive the system it is
  // given to. The tests declare it before the sender, which is therefore destroyed first.
  std::function<void(const MidiTestSend&)> callback() {
    return [this](const MidiTestSend& r) {
      std::lock_guard<std::mutex> hold(mutex);
      records.push_back(r);
    };
  }
  std::vector<MidiTestSend> snapshot() {
    std::lock_guard<std::mutex> hold(mutex);
    return records;
  }
  // Waits up to 5 s for `count` records.
  std::vector<MidiTestSend> await(size_t count) {
    // Polls a fresh copy each millisecond. On a timeout it returns what has arrived, so callers
    // check the size themselves before they index.
    for (int i = 0; i < 5000 && snapshot().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return snapshot();
  }
};

TEST(MidiPorts, LookupPrefersExactNameThenDisplayThenCase) {
  std::vector<MidiPort> test;
  std::string error;
  ASSERT_TRUE(makeTestMidiOut({}, true)->listOutputs(test, error));
  // Each name fits two ports by different rules: "Piano" is port 1's name but also port 0's third
  // field, and "synth" is port 2's exact name but port 0's only when case is ignored. "SYNTH" fits
  // neither exactly, so the first match wins.
  const std::vector<MidiPort> tricky = {{"a", "Synth", "Piano"}, {"b", "Piano", ""}, {"c", "synth", "Lead"}};
  struct Case {
    const std::vector<MidiPort>* ports;
    const char* wanted;
    int expected;
  } cases[] = {
      {&test, "zent test midi out", 0}, {&test, "Zent Test: Out 2", 1}, {&test, "", -1},
      {&test, "Zent Test", -1},         {&tricky, "Piano", 1},          {&tricky, "synth", 2},
      {&tricky, "SYNTH", 0},            {&tricky, "lead", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(findMidiPort(*c.ports, c.wanted), c.expected) << c.wanted;
}

TEST(MidiPorts, TestSystemOpensItsTwoIdsOnly) {
  std::unique_ptr<MidiOutSystem> system = makeTestMidiOut({}, true);
  std::string error;
  EXPECT_EQ(system->open({"test:1", "", ""}, error), 0);
  // The result counts opens and does not come from the id: the same port opened twice gives 0,
  // then 1.
  EXPECT_EQ(system->open({"test:1", "", ""}, error), 1);
  EXPECT_EQ(system->open({"test:2", "", ""}, error), -1);
  EXPECT_EQ(error, "no such test output");
}

TEST(MidiMessage, Lengths) {
  const struct {
    // The status byte is lowest and the data bytes follow upwards, so 0x7F3C90 goes out as 90 3C
    // 7F. Length 0 marks what cannot be sent: a first byte without the status bit, such as 0x3C,
    // or the SysEx bytes F0 and F7.
    uint32_t message;
    int length;
  } cases[] = {{0x7F3C90, 3}, {0x00, 0}, {0x3C, 0}, {0x05C5, 2}, {0x40D0, 2}, {0x40E0, 3}, {0xF0, 0},
               {0xF7, 0},     {0xF2, 3}, {0xF1, 2}, {0xF3, 2},   {0xF6, 1},   {0xF8, 1},   {0xFF, 1}};
  for (const auto& c : cases) {
    uint8_t bytes[3];
    EXPECT_EQ(midiMessageLength(c.message, bytes), c.length) << std::hex << c.message;
  }
  uint8_t bytes[3];
  midiMessageLength(0xFFFF90, bytes);  // data bytes keep 7 bits
  EXPECT_EQ(bytes[1], 0x7F);
  EXPECT_EQ(bytes[2], 0x7F);
}

TEST(MidiOutSender, DueTimeFromOneClockPairHandedOverAtOnce) {
  Recorder recorder;
  MidiOutSender sender;
  constexpr int kRate = 48000;
  constexpr int64_t kLatency = 480;  // 10 ms
  sender.prepare(makeTestMidiOut(recorder.callback(), true), kRate, kLatency, false);
  std::string error;
  ASSERT_EQ(sender.openOutput("Zent Test MIDI Out", error), 0) << error;
  sender.startThread();
  const int64_t t0 = steadyNowNs();
  // Ties frame 1000 to the time t0; the due time of a later frame is counted from this pair.
  sender.addClockPair(1000, t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the pair is taken first
  const int64_t queued = steadyNowNs();
  sender.queueScheduled(0, 0x643C90, 1000 + 48000 * 60);  // due in a minute
  const std::vector<MidiTestSend> got = recorder.await(1);
  sender.stop();
  ASSERT_GE(got.size(), 1u);
  // The frame lies 2,880,000 frames after the pair's, which is 60 s at 48 kHz, and the latency of
  // 480 frames adds 10 ms.
  EXPECT_EQ(got[0].atNs, t0 + 60 * 1000000000LL + 10000000LL);
  EXPECT_EQ(got[0].midi, 0x643C90u);
  EXPECT_EQ(got[0].length, 3);
  EXPECT_LT(got[0].sentNs - queued, 1000000000LL);  // long before it is due
  EXPECT_EQ(sender.sent(), 1u);
}

TEST(MidiOutSender, WithoutTimestampsSendsInDueOrderNotBefore) {
  Recorder recorder;
  MidiOutSender sender;
  sender.prepare(makeTestMidiOut(recorder.callback(), false), 1000, 0, false);
  std::string error;
  ASSERT_EQ(sender.openOutput("Zent Test MIDI Out", error), 0) << error;
  const int64_t t0 = steadyNowNs();
  sender.addClockPair(0, t0);
  // Frames are milliseconds; equal frames keep their arrival order.
  const struct {
    uint32_t message;
    int64_t frame;
  } queued[] = {{0x01B0, 60}, {0x02B0, 20}, {0x03B0, 40}, {0x04B0, 20}, {0x05B0, 40}};
  // All five are in the ring before the thread runs, so the order they come out in is the sender's
  // sorting and not the timing of the queueing.
  for (const auto& q : queued) sender.queueScheduled(0, q.message, q.frame);
  sender.startThread();
  // Stopping before the last message is due, at 60 ms, could cut it off, so the test waits for all
  // five first.
  recorder.await(5);
  sender.stop();
  const std::vector<MidiTestSend> got = recorder.snapshot();
  ASSERT_EQ(got.size(), 6u);  // and the flush of stop
  const uint32_t order[] = {0x02B0, 0x04B0, 0x03B0, 0x05B0, 0x01B0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].midi, order[i]) << i;
    // Only sending early is an error here; how late a message goes depends on the machine's load,
    // so it is not bounded.
    EXPECT_GE(got[i].sentNs, got[i].atNs) << i;
  }
  EXPECT_TRUE(got[5].flush);
}

TEST(MidiOutSender, RefusesTheThirtyThirdOutput) {
  MidiOutSender sender;
  sender.prepare(makeTestMidiOut({}, true), 48000, 0, false);
  std::string error;
  std::string name = "zent test midi out";
  for (int i = 0; i < kMaxMidiOutputs; ++i) {
    std::string variant = name;  // a distinct spelling that finds the same output
    for (int bit = 0; bit < 6; ++bit) {
      // Each set bit of i makes one letter upper case. Bits 0 to 3 take the letters of "zent" and
      // bit 4 skips the space at index 4, so i = 17 gives "Zent Test midi out". Subtracting from
      // the space would spoil the name.
      if (i & (1 << bit)) variant[bit + (bit >= 4 ? 1 : 0)] -= 'a' - 'A';
    }
    ASSERT_EQ(sender.openOutput(variant, error), i) << variant << ": " << error;
  }
  // The plain spelling was the one for i = 0. It is found again even with all outputs taken,
  // because only a new spelling needs a free place.
  EXPECT_EQ(sender.openOutput(name, error), 0);  // already open
  EXPECT_EQ(sender.openOutput("Zent Test MIDI Out 2", error), -1);
  EXPECT_EQ(error, "the session has 32 MIDI outputs open, the most it opens");
  EXPECT_EQ(sender.openOutput("Nothing", error), -1);
}

TEST(MidiOutSender, UnknownNameAndFailingFactory) {
  MidiOutSender sender;
  sender.prepare(makeTestMidiOut({}, true), 48000, 0, false);
  std::string error;
  EXPECT_EQ(sender.openOutput("Nothing", error), -1);
  EXPECT_EQ(error, "no MIDI output is called \"Nothing\"");

  int made = 0;
  sender.prepareWithFactory(
      [&made](std::string& why) {
        ++made;
        why = "MIDI out is off for this session";
        return std::unique_ptr<MidiOutSystem>();
      },
      48000, 0, false);
  for (int i = 0; i < 2; ++i) {
    // Cleared so that the second round proves the text is given again, although the factory is not
    // called again.
    error.clear();
    EXPECT_EQ(sender.openOutput("Zent Test MIDI Out", error), -1);
    EXPECT_EQ(error, "MIDI out is off for this session");
  }
  EXPECT_EQ(made, 1);
  // Preparing again forgets the earlier failure: the error is now the one for having no factory.
  sender.prepareWithFactory(nullptr, 48000, 0, false);
  EXPECT_EQ(sender.openOutput("Zent Test MIDI Out", error), -1);
  EXPECT_EQ(error, "Doru Vivido has no MIDI out on this system");
}

TEST(MidiOutSender, StopReleasesNotesAndStopsClocks) {
  Recorder recorder;
  MidiOutSender sender;
  sender.prepare(makeTestMidiOut(recorder.callback(), true), 48000, 0, false);
  std::string error;
  ASSERT_EQ(sender.openOutput("Zent Test MIDI Out", error), 0);
  ASSERT_EQ(sender.openOutput("Zent Test MIDI Out 2", error), 1);
  sender.queueImmediate(0, 0x403C93);  // note on, channel 3, key 60
  sender.queueImmediate(0, 0x403D93);  // key 61, released below
  // A note-on with velocity 0 counts as a release, so key 61 needs no note-off at stop.
  sender.queueImmediate(0, 0x003D93);
  // Continue sets output 1's clock running just as Start would, which is why stop owes it a Stop
  // message.
  sender.queueImmediate(1, 0xFB);      // Continue
  sender.queueImmediate(0, 0xF0);      // not sendable, not counted
  sender.queueImmediate(1, 0x05C5);    // program change: two bytes
  sender.queueImmediate(1, 0xF8);      // clock: one byte
  sender.queueImmediate(2, 0x403C90);  // no such output: ignored
  sender.startThread();
  recorder.await(6);
  sender.stop();
  const std::vector<MidiTestSend> got = recorder.snapshot();
  EXPECT_EQ(sender.sent(), 6u);
  EXPECT_EQ(sender.dropped(), 0u);
  // Six messages, one flush for each of the two outputs, one note-off and one Stop. What stop adds
  // is not in the sent count, and neither F0 nor the unknown output counts as dropped.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[4].length, 2);
  EXPECT_EQ(got[5].length, 1);
  // Both outputs are flushed before the note-off and the Stop go out.
  EXPECT_TRUE(got[6].flush && got[6].port == 0);
  EXPECT_TRUE(got[7].flush && got[7].port == 1);
  EXPECT_EQ(got[8].port, 0);
  // Note-off on the same channel: status 83 for the earlier 93, key 3C, velocity 0.
  EXPECT_EQ(got[8].midi, 0x003C83u);
  EXPECT_EQ(got[9].port, 1);
  EXPECT_EQ(got[9].midi, 0xFCu);
  EXPECT_EQ(got[9].length, 1);
}

TEST(MidiOutSender, FullScheduledRingDropsAndCounts) {
  Recorder recorder;
  MidiOutSender sender;
  sender.prepare(makeTestMidiOut(recorder.callback(), true), 48000, 0, false);
  std::string error;
  ASSERT_EQ(sender.openOutput("Zent Test MIDI Out", error), 0);
  // No thread is started, so nothing empties the ring while it fills: 8192 messages fit and one is
  // dropped.
  for (int i = 0; i < 8193; ++i) sender.queueScheduled(0, 0xF8, i);
  EXPECT_EQ(sender.dropped(), 1u);
  // Runs the sender's work on the test's own thread; one call empties the whole ring.
  sender.pump(steadyNowNs());
  EXPECT_EQ(sender.sent(), 8192u);
}

TEST(AlsaMidiOut, ListsOtherClientsWritablePorts) {
  std::string error;
  std::unique_ptr<MidiOutSystem> system = makeAlsaMidiOut(error);
  // A made-up entry, so that an empty list further down proves the listing clears what it was
  // given.
  std::vector<MidiPort> ports{{"x", "y", "z"}};
  // Has to hold without a sequencer too: the listing then succeeds with no ports.
  EXPECT_TRUE(system->listOutputs(ports, error));
  EXPECT_STREQ(system->name(), "alsa");
  EXPECT_TRUE(system->takesTimestamps());
  if (access("/dev/snd/seq", F_OK) != 0) {
    EXPECT_TRUE(ports.empty());
    // Skipping returns from the test, so the port checks below run only where the sequencer
    // exists.
    GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq is absent)";
  }
  for (const MidiPort& port : ports) {
    EXPECT_NE(port.id.find(':'), std::string::npos) << port.id;
    EXPECT_EQ(port.name.find("Rero Rodadu"), std::string::npos);  // not our own port
  }
}

}  // namespace
}  // namespace zent::engine::live
