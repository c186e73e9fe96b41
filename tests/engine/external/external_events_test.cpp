// What an external insert tells its plug-in besides audio, read from the
// lane slots a host stand-in receives: clip notes, chasing, parameter
// changes, queued MIDI with its note-off, the note-off schedule's limit and
// the tempo of a sloped segment, and the delay of the MIDI a passing insert
// lets through. Values worked by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/external/external_insert.h"
#include "engine/stream/processor_tempo.h"
#include "tests/engine/external/lane_host.h"

namespace zent::engine::live {
namespace {

using test::LaneHost;
using zent::host::ProcessEvent;

struct Played {
  std::unique_ptr<ExternalInsert> insert;
  std::unique_ptr<LaneHost> host;
  std::vector<double> left, right;

  Played() : left(128, 0.0), right(128, 0.0) {
    BridgeOptions o;
    o.bridgeLatency = 0;
    std::string error;
    insert = ExternalInsert::make(o, 128, error);
    EXPECT_NE(insert, nullptr) << error;
    insert->prepare(128, 2, 48000.0);
    host = std::make_unique<LaneHost>(*insert);
  }
  // One block of 128 frames at `position`; the events of its one slot.
  std::vector<ProcessEvent> block(int64_t position, bool playing) {
    double* io[2] = {left.data(), right.data()};
    insert->setPosition(position, playing);
    insert->process(io, io, 128);
    host->serve();
    return host->events.back();
  }
};

struct Expected {
  uint16_t kind;
  uint32_t data;
  double value;
  uint32_t frame;
};

void expectEvents(const std::vector<ProcessEvent>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].data, want[i].data);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(got[i].frame, want[i].frame);
  }
}

constexpr uint16_t kParam = zent::host::kEventParameter;
constexpr uint16_t kMidi = zent::host::kEventMidi;

TEST(ExternalEvents, BackToBackNotesReleaseBeforeTheyStrikeAgain) {
  Played p;
  // C4 from 0 to 480, again from 480 to 960; a note begun before the start.
  setNotes(p.insert->ownAutomation, {{0, 480, 60, 100, 0}, {480, 480, 60, 0, 0}, {-100, 200, 64, 90, 0}});
  expectEvents(p.block(0, true), {{kMidi, 0x643C90, 0, 0}});  // the E4 note-off at 100 is skipped
  expectEvents(p.block(128, true), {});
  expectEvents(p.block(256, true), {});
  // Frame 480 is offset 96 of the block at 384: off first, then on (velocity 0 counts as 1).
  expectEvents(p.block(384, true), {{kMidi, 0x3C80, 0, 96}, {kMidi, 0x013C90, 0, 96}});
}

TEST(ExternalEvents, AJumpReleasesHeldNotesAndChasesTheAutomation) {
  Played p;
  setAutomation(p.insert->ownAutomation, {{2000, 1, 0.9}, {0, 1, 0.1}, {1000, 1, 0.5}, {500, 2, 0.3}});
  setNotes(p.insert->ownAutomation, {{0, 100000, 60, 100, 0}});
  // Starting at 1500: the latest value before it of each parameter, once.
  expectEvents(p.block(1500, true), {{kParam, 1, 0.5, 0}, {kParam, 2, 0.3, 0}});
  // Jumping to 0: no note sounded, nothing lies before 0; the point and the
  // note at 0 play.
  expectEvents(p.block(0, true), {{kParam, 1, 0.1, 0}, {kMidi, 0x643C90, 0, 0}});
  // Back to 1500: the held note off, control change 123 on its channel,
  // then the chased value of 1 (2's equals the one last sent).
  expectEvents(p.block(1500, true), {{kMidi, 0x3C80, 0, 0}, {kMidi, 0x7BB0, 0, 0}, {kParam, 1, 0.5, 0}});
}

TEST(ExternalEvents, ChangesWithinABlockArriveOnceAtItsStart) {
  Played p;
  p.insert->setParameter(4, 0.1);
  p.insert->setParameter(4, 0.2);
  p.insert->setParameter(4, 0.3);
  p.insert->setParameter(-1, 1.0);                  // ignored
  p.insert->setParameter(5, std::nan(""));          // ignored
  EXPECT_TRUE(p.insert->addMidi(0x7F4090, 40));
  EXPECT_TRUE(p.insert->addMidi(0x2040B0, 500));    // clamped into the block
  expectEvents(p.block(0, false),
               {{kMidi, 0x7F4090, 0, 40}, {kMidi, 0x2040B0, 0, 127}, {kParam, 4, 0.3, 0}});
}

TEST(ExternalEvents, QueuedNotesEndOnTheirOwn) {
  Played p;
  EXPECT_TRUE(p.insert->queueMidi(0x503C91, 480));
  expectEvents(p.block(0, false), {{kMidi, 0x503C91, 0, 0}});
  expectEvents(p.block(128, false), {});
  expectEvents(p.block(256, false), {});
  expectEvents(p.block(384, false), {{kMidi, 0x3C81, 0, 96}});
}

TEST(ExternalEvents, ANoteOnWhoseNoteOffCannotBeScheduledIsNotSent) {
  Played p;
  for (uint32_t i = 0; i < 129; ++i) ASSERT_TRUE(p.insert->queueMidi(0x400090 | (i & 0x7F) << 8, 100000));
  const std::vector<ProcessEvent> events = p.block(0, false);
  EXPECT_EQ(events.size(), 128u);
  EXPECT_EQ(p.insert->stats().droppedEvents, 1u);
}

TEST(ExternalEvents, ASlopedTempoSegmentGivesTheChunkItsTempoAndBeat) {
  Played p;
  const TempoMapPoint map[2] = {{0.0, 0.0, 120.0, 3, 4, 10.0}, {100.0, 0.0, 200.0, 4, 4, 0.0}};
  p.insert->setTempoMap(map, 2);
  p.block(96000, true);  // 2 s on the song
  const LaneSlotHead& s = p.host->slots.back();
  EXPECT_DOUBLE_EQ(s.tempo, 140.0);
  EXPECT_DOUBLE_EQ(s.beat, 2.0 * (120.0 + 10.0) / 60.0);
  EXPECT_EQ(s.meterNumerator, 3);
  EXPECT_EQ(s.meterDenominator, 4);
  // Without a map: 90 BPM, beat 90 x t / 60.
  p.insert->setMeter(7, 8, 90.0);
  p.block(48000, true);
  EXPECT_DOUBLE_EQ(p.host->slots.back().tempo, 90.0);
  EXPECT_DOUBLE_EQ(p.host->slots.back().beat, 1.5);
  EXPECT_EQ(p.host->slots.back().meterNumerator, 7);
}

TEST(ExternalEvents, TheHostsMidiComesOutAtItsFrame) {
  Played p;
  p.block(0, false);
  p.host->sendMidi(128 + 10, 0x64409A);
  p.host->sendMidi(128 + 300, 0x4090);  // a later chunk's
  double* io[2] = {p.left.data(), p.right.data()};
  p.insert->process(io, io, 128);
  const MidiOutEvent* out = nullptr;
  ASSERT_EQ(p.insert->takeMidiOut(&out), 1);
  EXPECT_EQ(out[0].frame, 10);
  EXPECT_EQ(out[0].message, 0x64409Au);
}

TEST(ExternalEvents, PassingReleasesTheHostsNotesAndPassesTheInsertsOwnMidi) {
  Played p;
  p.block(0, false);
  p.host->sendMidi(130, 0x64409A);  // a note-on on channel 11, frame 2 of the next block
  double* io[2] = {p.left.data(), p.right.data()};
  p.insert->process(io, io, 128);
  const MidiOutEvent* out = nullptr;
  ASSERT_EQ(p.insert->takeMidiOut(&out), 1);
  EXPECT_EQ(out[0].frame, 2);
  // The host dies: its held note is released at once, and the insert's own
  // MIDI comes out in its place (no latency to make up here).
  p.insert->dead = 1;
  ASSERT_TRUE(p.insert->addMidi(0x503C90, 10));
  p.insert->process(io, io, 128);
  ASSERT_EQ(p.insert->takeMidiOut(&out), 2);
  EXPECT_EQ(out[0].frame, 0);
  EXPECT_EQ(out[0].message, 0x408Au);
  EXPECT_EQ(out[1].frame, 10);
  EXPECT_EQ(out[1].message, 0x503C90u);
}

// While the insert passes its input, the MIDI it sent its plug-in comes out
// as late as the dry audio: the bridge plus the plug-in's latency, at most
// the delay ring's capacity (256 - 128 - 2 = 126 frames for a ring sized for
// no plug-in latency).
TEST(ExternalEvents, PassedMidiIsDelayedLikeTheDryInput) {
  struct Case {
    const char* name;
    uint32_t mode;
    int32_t bridge;
    uint32_t hostLatency;
    int32_t maxPluginLatency;
    int64_t deadFrom;  // the first block the host is dead in
    int64_t expected;  // the frame the MIDI given at 10 comes out at
  };
  const Case cases[] = {
      {"a latency bridge of 256", kLatencyBridge, 256, 0, 32768, 0, 266},
      {"synchronous, plug-in latency 64", kSynchronous, 0, 64, 32768, 0, 74},
      {"bridge 128 and plug-in latency 64", kLatencyBridge, 128, 64, 32768, 0, 202},
      {"plug-in latency 200 beyond the ring's 126", kSynchronous, 0, 200, 0, 0, 136},
      {"given while the host played, due after it died", kLatencyBridge, 256, 0, 32768, 1, 266},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeOptions o;
    o.mode = c.mode;
    o.bridgeLatency = c.bridge;
    o.maxPluginLatency = c.maxPluginLatency;
    std::string error;
    auto insert = ExternalInsert::make(o, 128, error);
    ASSERT_NE(insert, nullptr) << error;
    insert->prepare(128, 2, 48000.0);
    LaneHost host(*insert, c.hostLatency);
    std::vector<double> left(128), right(128);
    double* io[2] = {left.data(), right.data()};
    std::vector<std::pair<int64_t, uint32_t>> out;
    for (int64_t block = 0; block < 4; ++block) {
      if (block == c.deadFrom) insert->dead = 1;
      if (block == 0) {
        ASSERT_TRUE(insert->addMidi(0x503C90, 10));
      }
      insert->process(io, io, 128);
      host.serve();
      const MidiOutEvent* events = nullptr;
      const int32_t n = insert->takeMidiOut(&events);
      for (int32_t i = 0; i < n; ++i) out.emplace_back(block * 128 + events[i].frame, events[i].message);
    }
    EXPECT_EQ(out, (std::vector<std::pair<int64_t, uint32_t>>{{c.expected, 0x503C90u}}));
  }
}

TEST(ExternalEvents, BeforeItsFirstAnswerAHostHasTheLongerStallThreshold) {
  BridgeOptions o;
  o.bridgeLatency = 0;
  o.stallBeforeAnswerSeconds = 0.02;
  o.stallAfterAnswerSeconds = 60.0;
  std::string error;
  auto insert = ExternalInsert::make(o, 128, error);
  ASSERT_NE(insert, nullptr) << error;
  insert->prepare(128, 2, 48000.0);
  LaneHost host(*insert);  // attached, never answering
  std::vector<double> left(128), right(128);
  double* io[2] = {left.data(), right.data()};
  for (int i = 0; i < 2000 && insert->stats().state != kExternalStalled; ++i) {
    insert->process(io, io, 128);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_EQ(insert->stats().state, kExternalStalled);
  EXPECT_EQ(insert->stats().stalls, 1u);
}

}  // namespace
}  // namespace zent::engine::live
