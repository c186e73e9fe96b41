// The engine's services allocate nothing on the device thread or the
// workers: 10,000 blocks with MIDI out of clip events, MIDI clock and time
// code, echoed notes, an arpeggiator, a note repeat pad, automation writing
// on every track and the reference fading in and out, with three workers
// rendering ahead, the MIDI out sender's thread sending and a session-side
// thread reading the automation rings. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/devices/midi_out_backends.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/midi_out_sender.h"
#include "engine/live/engine/reference_monitor.h"
#include "engine/live/engine/scheduler.h"
#include "tests/engine/live/engine/worker_allocations.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

using test::armWorkers;
using test::workerAllocations;

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 64;
// A run is 640,000 frames, about 13.3 seconds at 48 kHz.
constexpr int64_t kBlocks = 10000;

// Takes every message without keeping it.
class Counter final : public Processor {
 public:
  void prepare(int32_t, int32_t, double) override {}
  void process(const double* const* in, double* const* out, int32_t frames) override {
    for (int c = 0; c < 2; ++c) std::copy(in[c], in[c] + frames, out[c]);
  }
  bool queueMidi(uint32_t, int64_t) override {
    // Relaxed order is enough, since nothing else is published through the count and the test
    // reads it after the engine has stopped.
    taken.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<long> taken{0};
};

Graph servicesGraph() {
  Graph g;
  g.rate = kRate;
  g.sync.on = true;
  g.sync.clock = {"a"};
  g.sync.mtc = {"b"};
  g.sync.rate = 29.97;
  g.reference.enabled = true;
  g.reference.on = false;
  g.reference.source = 0;
  for (int32_t t = 0; t < 4; ++t) {
    Track track;
    track.fader = AutomatedValue(0.5);
    track.write.mode = 3;  // latch
    Clip c;
    c.length = 40000;
    track.clips.push_back(c);
    track.midiOut.on = true;
    track.midiOut.channel = t;
    // Rounds start at 0, 3,000 and so on up to 639,000, which makes 214 rounds and 642 events per
    // track in ascending order. `frames` and `messages` are parallel, so both must grow by the
    // same number of entries.
    for (int64_t at = 0; at < kBlocks * kBlock; at += 3000) {
      track.midiOut.frames.insert(track.midiOut.frames.end(), {at, at + 1000, at + 2000});
      // The status is in the lowest byte: a note on for key 60, its note off 1,000 frames later,
      // then controller 7 with a value that differs from round to round. For at = 3000 the
      // remainder is 79, giving 0x4F07B0; a remainder of at most 126 fits a 7-bit data byte.
      track.midiOut.messages.insert(track.midiOut.messages.end(),
                                    {0x503C90 + t, 0x003C80 + t, static_cast<int32_t>(0x0007B0 + (at % 127 << 16))});
    }
    g.tracks.push_back(track);
  }
  g.tracks[0].arp.on = true;
  g.tracks[0].arp.per = 8.0;
  g.tracks[0].arp.octaves = 3;
  g.tracks[0].arp.mode = 2;
  g.tracks[0].arp.patternLength = 3;
  g.tracks[0].arp.pattern = {'x', '-', 'X'};
  return g;
}

class ServicesTrap : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Live, ServicesTrap, ::testing::Values(32, 64));

TEST_P(ServicesTrap, NoAllocationWithEveryServiceActive) {
  std::vector<Source> sources;
  {
    Audio a;
    a.rate = kRate;
    a.channels.assign(2, std::vector<double>(100000, 0.25));
    sources.emplace_back(std::move(a));
  }
  Counter arpTaker, padTaker;
  std::vector<LiveTrackSetup> setups(4);
  setups[0].live = true;
  setups[0].extraProcessors = {&arpTaker};
  setups[1].extraProcessors = {&padTaker};  // rendered ahead: its notes travel through the node ring
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, GetParam());
  LiveEngineOptions o;
  o.block = kBlock;
  o.threads = 4;
  o.ahead = 4;
  o.initialTransport.playing = 1;
  o.initialTransport.looping = 1;
  o.initialTransport.loopStart = 10000;
  o.initialTransport.loopEnd = 200000;
  std::string error;
  ASSERT_TRUE(engine->prepare(servicesGraph(), &sources, setups, o, error)) << error;

  MidiOutSender sender;
  sender.prepare(makeTestMidiOut({}, true), kRate, 0, false);
  // The returned indices, 0 and then 1, are the port numbers that the routes, clock and time code
  // below refer to, so the order of opening matters.
  ASSERT_EQ(sender.openOutput("Zent Test MIDI Out", error), 0) << error;
  ASSERT_EQ(sender.openOutput("Zent Test MIDI Out 2", error), 1) << error;
  engine->midiOut.queue = &sender;
  for (int32_t t = 0; t < 4; ++t) engine->midiOut.routes[static_cast<size_t>(t)].port = t % 2;
  engine->midiOut.sync.clockPorts[0] = 0;
  engine->midiOut.sync.clockPortCount = 1;
  engine->midiOut.sync.timeCodePorts[0] = 1;
  engine->midiOut.sync.timeCodePortCount = 1;
  ReferenceRing ring;
  ring.rate = kRate;
  // This is the step per frame of a one-pole smoother with an 8 ms time constant: 48000 * 0.008 =
  // 384 frames, so about 0.0026.
  ring.defaultCoefficient = 1.0 - std::exp(-1.0 / (kRate * 0.008));
  ring.coefficient = ring.defaultCoefficient;
  // The records get their full size here, outside the counted section in which `pushReference`
  // runs.
  ring.commands.assign(ReferenceRing::kRecords, ReferenceCommand{});
  engine->referenceRing = &ring;

  // The counter outlives a test, so the second precision would otherwise start from the first
  // one's count. The hook must be in place before `start` brings in the workers.
  workerAllocations.store(0);
  setWorkerHook(&armWorkers);
  ASSERT_TRUE(engine->start(error)) << error;
  sender.startThread();
  std::atomic<bool> done{false};
  std::atomic<long> points{0};
  // From here to the join no ASSERT may return early: destroying a thread that is still joinable
  // terminates the program.
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      for (int32_t t = 0; t < 4; ++t) {
        AutomationPoint p;
        while (engine->trackState(t)->events.pop(p)) points.fetch_add(1, std::memory_order_relaxed);
      }
      std::this_thread::yield();
    }
  });

  std::vector<double> left(kBlock), right(kBlock);
  long device = 0;
  {
    // Only the block loop is counted, so buffers and threads are made before this scope, and the
    // count is read before it closes.
    zent::test::CountAllocations count;
    for (int64_t b = 0; b < kBlocks; ++b) {
      // The shift applies last, so this adds b / 500 % 12 semitones to the key byte. Blocks 510
      // and 800 both give 0x100, which turns key 60 into 61, so the release below matches the key
      // pressed in the same period.
      const auto key = static_cast<uint32_t>(b / 500 % 12 << 8);
      if (b % 500 == 10) {  // a key for the arpeggiator and a pad
        engine->pushCommand(makeMidi({.track = 0, .message = 0x643C90 + key, .echo = true}));
        engine->pushCommand(makeRepeat({.track = 1, .message = 0x502499, .perBeat = 6.0, .swing = 0.3}));
      }
      if (b % 500 == 300) {
        // A note on with velocity 0 is a note off in MIDI.
        engine->pushCommand(makeMidi({.track = 0, .message = 0x003C90 + key}));
        engine->pushCommand(makeRepeat({.track = -1, .message = 0x003C90 + key}));
      }
      if (b % 50 == 0) {  // touches in latch mode on every track
        const double value = static_cast<double>(b % 700) / 700.0;
        engine->pushCommand(makeTouch(
            {static_cast<int32_t>(b / 50 % 4), static_cast<int32_t>(b / 50 % 64), b % 100 == 0, value, value}));
      }
      if (b % 1000 == 400) pushReference(ring, {static_cast<uint8_t>(b / 1000 % 2), 0.7, 0.05});
      if (b % 2500 == 2000) engine->pushCommand(makeStop());
      if (b % 2500 == 2100) {
        // The target lies 50,000 frames before the loop end, so about 781 blocks later playback
        // reaches 200,000 and wraps to 10,000. Only the last locate, at block 9,600, has too few
        // blocks left for that.
        engine->pushCommand(makeLocate({150000}));
        engine->pushCommand(makePlay());
      }
      engine->process(nullptr, left.data(), right.data());
    }
    device = count.count();
  }
  // The engine stops first, so it no longer feeds the automation rings or the sender when the
  // reader and then the sender are shut down.
  setWorkerHook(nullptr);
  engine->stop();
  done.store(true, std::memory_order_release);
  reader.join();
  sender.stop();
  EXPECT_EQ(device, 0);
  EXPECT_EQ(workerAllocations.load(), 0);
  // These lower bounds show that the notes, automation and MIDI output really ran; without them,
  // zero allocations could simply mean idle services.
  EXPECT_GT(arpTaker.taken.load(), 100);
  EXPECT_GT(padTaker.taken.load(), 100);
  EXPECT_GT(points.load(), 100);
  EXPECT_GT(sender.sent(), 1000u);
  EXPECT_EQ(sender.dropped(), 0u);
  EXPECT_EQ(engine->nonFinite.load(), 0u);
}

}  // namespace
}  // namespace zent::engine::live
