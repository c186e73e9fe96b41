// The MIDI chain: steps, factors, hand-over between stages, what reaches the
// instrument and the rings, and what is refused.
#include "engine/mix/midi_chain.h"

#include <gtest/gtest.h>

#include "engine/mix/insert_chains.h"
#include "tests/engine/mix/inserts/probes.h"

namespace zent::engine {
namespace {

using test::MidiProbe;

// The status byte sits lowest, then key 60, then velocity 100, so the packed value is 0x643C90.
constexpr uint32_t kNoteOn = 0x90 | (60 << 8) | (100 << 16);

// An instrument that takes live keys, so MIDI reaches it.
InstrumentSettings keysInstrument() {
  InstrumentSettings settings;
  settings.present = true;
  settings.hasKeys = true;
  return settings;
}

// A track with two MIDI effects in series ahead of a live-key instrument. The runtime, the io and
// the slots hold pointers into this object, so it must stay where it was built: a copy would still
// point at the first one's probes.
struct Chain {
  TrackRuntime<double> rt;
  TrackIo<double> io;
  MixScratch<double> scratch;
  MidiProbe first, second;

  Chain(int32_t firstFactor, int32_t secondFactor) {
    // 512 samples hold one step of 128 frames at factor 4, the highest factor used here.
    sizeMixBuffers(scratch, 512);
    io.runtime = &rt;
    rt.instrument = std::make_unique<instruments::InstrumentTrack>();
    std::string error;
    EXPECT_TRUE(rt.instrument->load(keysInstrument(), error, 48000.0));
    addStage(first, firstFactor);
    addStage(second, secondFactor);
    rt.printMidiRing = std::make_unique<EventRing<MidiRecord>>(512);
    rt.midiOutRing = std::make_unique<EventRing<MidiRecord>>(1024);
  }
  void addStage(MidiProbe& probe, int32_t factor) {
    InsertSlot slot;
    slot.external = &probe;
    slot.timelineOffset = 10;
    // A stage at factor 1 gets no oversampler and runs at the track's own rate.
    if (factor > 1) {
      slot.oversampler = std::make_unique<dsp::Oversampler>();
      std::string error;
      EXPECT_TRUE(configureInsertOversampler(*slot.oversampler, factor, 128, 0, error)) << error;
    }
    // The index is taken before the push, so it names the slot about to be added; the order of
    // these calls is the order of the chain.
    rt.midiEffectSlots.push_back(static_cast<int32_t>(rt.slots.size()));
    rt.slots.push_back(std::move(slot));
  }
  // Popping empties the ring, so a second call returns just what was written since the first.
  std::vector<MidiRecord> printed() {
    std::vector<MidiRecord> out;
    MidiRecord r;
    while (rt.printMidiRing->pop(r)) out.push_back(r);
    return out;
  }
};

// 300 frames run as steps of 128, 128 and 44, and each stage sees them multiplied by its own
// factor. Event frames are divided by the sender's factor, rounded down, then multiplied by the
// receiver's.
TEST(MidiChain, StepsFactorsAndHandOver) {
  Chain chain(2, 4);
  chain.first.emit = {{7, kNoteOn}, {255, kNoteOn}};
  chain.second.emit = {{511, kNoteOn}};
  runMidiChain(chain.rt, 1000, 300, true, chain.io, chain.scratch);
  EXPECT_EQ(chain.first.calls, (std::vector<int32_t>{256, 256, 88}));
  EXPECT_EQ(chain.second.calls, (std::vector<int32_t>{512, 512, 176}));
  // The second step starts 128 frames in, and the slot's offset of 10 comes off before scaling: 2
  // x 1118 = 2236.
  EXPECT_EQ(chain.first.positions[1], (std::pair<int64_t, bool>{2 * (1000 + 128 - 10), true}));
  // 7 / 2 x 4 = 12 and 255 / 2 x 4 = 508; the last step's 255 lies beyond its 88 samples.
  ASSERT_EQ(chain.second.received.size(), 5u);
  EXPECT_EQ(chain.second.received[0].frame, 12);
  EXPECT_EQ(chain.second.received[1].frame, 508);
  EXPECT_EQ(chain.second.received[4].frame, 12);
  // 511 / 4 = 127 in the first two steps; beyond the third step's 176 samples.
  EXPECT_EQ(chain.rt.instrument->queued(), 2);
  EXPECT_TRUE(chain.printed().empty());  // renders fill no rings
  EXPECT_EQ(chain.rt.lostInstrumentEvents, 0);
}

// While stopped, the position is passed on without the slot's offset: 2 x 1000 = 2000. Ring frames
// count from timelineAt less the print offset, so an event at 5 prints at 5002.
TEST(MidiChain, LiveRingsGetTimelineFramesAndForeignEventsAreDropped) {
  Chain chain(2, 1);
  chain.io.timelineAt = 5000;
  chain.rt.printMidiOffset = 3;
  chain.first.emit = {{9, kNoteOn}};
  // Just the note-on at 5 and the note-off at 8 pass: -1 and 128 lie outside the block, 0xF8 is a
  // system message and 0x70 is no status byte.
  chain.second.emit = {
      {5, kNoteOn}, {-1, kNoteOn}, {128, kNoteOn}, {6, 0xF8}, {7, 0x70}, {8, 0x80 | (60 << 8)},
  };
  runMidiChain(chain.rt, 1000, 128, false, chain.io, chain.scratch);
  EXPECT_EQ(chain.first.positions[0], (std::pair<int64_t, bool>{2000, false}));
  // Frame 9 at factor 2 becomes 9 / 2 = 4 at factor 1. This event ends at the second stage, so the
  // ring holds the second stage's output alone.
  ASSERT_EQ(chain.second.received.size(), 1u);
  EXPECT_EQ(chain.second.received[0].frame, 4);
  const std::vector<MidiRecord> printed = chain.printed();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].frame, 5000 + 5 - 3);
  EXPECT_EQ(printed[1].frame, 5000 + 8 - 3);
  EXPECT_EQ(printed[1].message, 0x80 | (60 << 8));
  EXPECT_EQ(chain.rt.instrument->queued(), 2);
}

// The instrument's queue takes 256 events; of 300 sent in one block, the other 44 add to the lost
// count.
TEST(MidiChain, EventsBeyondTheQueueAreCountedAndNothingRunsWithoutAnInstrument) {
  Chain chain(1, 1);
  chain.second.emit.assign(300, {0, kNoteOn});
  runMidiChain(chain.rt, 0, 128, true, chain.io, chain.scratch);
  EXPECT_EQ(chain.rt.instrument->queued(), 256);
  EXPECT_EQ(chain.rt.lostInstrumentEvents, 44);
  chain.rt.instrument.reset();
  // The first run left an entry in the log, which has to go before an empty log can prove that the
  // stage was skipped.
  chain.first.calls.clear();
  runMidiChain(chain.rt, 0, 128, true, chain.io, chain.scratch);
  EXPECT_TRUE(chain.first.calls.empty());
}

TEST(MidiChain, RenderInstrumentAddsNothingWhenSilentAndStopped) {
  instruments::InstrumentTrack instrument;
  std::string error;
  ASSERT_TRUE(instrument.load(keysInstrument(), error, 48000.0));
  MixScratch<float> scratch;
  sizeMixBuffers(scratch, 128);
  // A stale sample that would survive if the buffer were not cleared before rendering.
  scratch.f(27)[0] = 5.0f;
  std::vector<float> left(128, 0.25f), right(128, -0.25f);
  EXPECT_FALSE(renderInstrument(instrument, 0, 128, false, -1, 2, left.data(), right.data(), scratch, -1));
  EXPECT_EQ(scratch.f(27)[0], 0.0f);  // the instrument still rendered into zeroed buffers
  EXPECT_EQ(left, std::vector<float>(128, 0.25f));
  EXPECT_EQ(right, std::vector<float>(128, -0.25f));
}

}  // namespace
}  // namespace zent::engine
