// Two generations' slots over one kept insert: only the slot reset last
// plays it; the other replays the tap while it has frames, then passes its
// input. The plug-in never sees a block twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/external/external_slot.h"
#include "engine/stream/processor_tempo.h"
#include "tests/engine/external/lane_host.h"

namespace zent::engine::live {
namespace {

using test::LaneHost;

struct Stretch {
  std::vector<double> left, right;
  explicit Stretch(int64_t at) : left(128), right(128) {
    for (int32_t i = 0; i < 128; ++i) {
      left[static_cast<size_t>(i)] = static_cast<double>(at + i + 1);
      right[static_cast<size_t>(i)] = 0.5 * static_cast<double>(at + i + 1);
    }
  }
  void through(ExternalSlot& slot) {
    double* io[2] = {left.data(), right.data()};
    slot.process(io, io, 128);
  }
};

// The host's answer to a block comes out one block later.
std::unique_ptr<ExternalInsert> gainInsert() {
  BridgeOptions o;
  o.bridgeLatency = 128;
  std::string error;
  auto insert = ExternalInsert::make(o, 128, error);
  EXPECT_NE(insert, nullptr) << error;
  insert->prepare(128, 2, 48000.0);  // a tap of 8192 frames
  return insert;
}

TEST(ExternalSlot, ASlotNeverResetPassesItsInputAndForwardsNothing) {
  auto insert = gainInsert();
  LaneHost host(*insert);
  ExternalSlot slot(*insert);
  slot.prepare(128, 2, 48000.0);
  Stretch r(0);
  r.through(slot);
  EXPECT_EQ(r.left[5], 6.0);
  EXPECT_EQ(r.right[5], 3.0);
  EXPECT_FALSE(slot.queueMidi(0x403C90, 10));
  EXPECT_FALSE(slot.addMidi(0x403C90, 0));
  const MidiOutEvent* out = nullptr;
  EXPECT_EQ(slot.takeMidiOut(&out), 0);
  EXPECT_EQ(host.serve(), 0);
}

TEST(ExternalSlot, TheOldSlotReplaysTheTapThenPassesItsInput) {
  auto insert = gainInsert();
  LaneHost host(*insert);
  host.gain = 2.0;
  ExternalSlot old(*insert), next(*insert);
  old.prepare(128, 2, 48000.0);
  next.prepare(128, 2, 48000.0);
  old.activate();
  for (int64_t b = 0; b < 4; ++b) {
    Stretch r(b * 128);
    r.through(old);
    host.serve();
  }
  next.activate();
  old.setParameter(9, 1.0);  // the old slot forwards nothing any more
  EXPECT_FALSE(old.queueMidi(0x403C90, 10));
  // 8192 tap frames: 64 blocks of 128 replayed, then the input passes.
  for (int64_t b = 4; b < 4 + 66; ++b) {
    SCOPED_TRACE(b);
    Stretch played(b * 128), replayed(b * 128);
    played.through(next);
    replayed.through(old);
    const bool inTap = b < 4 + 64;
    EXPECT_EQ(played.left[3], 2.0 * static_cast<double>((b - 1) * 128 + 4));
    for (size_t k = 0; k < 128; k += 31) {
      EXPECT_EQ(replayed.left[k], inTap ? played.left[k] : static_cast<double>(b * 128 + static_cast<int64_t>(k) + 1));
      EXPECT_EQ(replayed.right[k], inTap ? played.right[k] : 0.5 * static_cast<double>(b * 128 + static_cast<int64_t>(k) + 1));
    }
    host.serve();
  }
  // One slot per block reached the host, and no parameter 9.
  EXPECT_EQ(host.slots.size(), 70u);
  for (const auto& events : host.events) {
    for (const zent::host::ProcessEvent& e : events) EXPECT_FALSE(e.kind == zent::host::kEventParameter && e.data == 9);
  }
}

TEST(ExternalSlot, TakingOverHandsTheInsertTheSlotsTempo) {
  auto insert = gainInsert();
  LaneHost host(*insert);
  ExternalSlot slot(*insert);
  slot.prepare(128, 2, 48000.0);
  const TempoMapPoint one = {0.0, 0.0, 96.0, 5, 8, 0.0};
  slot.setTempoMap(&one, 1);
  slot.activate();
  slot.setPosition(48000, true);
  Stretch r(0);
  r.through(slot);
  host.serve();
  EXPECT_DOUBLE_EQ(host.slots.back().tempo, 96.0);
  EXPECT_DOUBLE_EQ(host.slots.back().beat, 96.0 / 60.0);
  EXPECT_EQ(host.slots.back().meterNumerator, 5);
  EXPECT_EQ(host.slots.back().meterDenominator, 8);
}

TEST(ExternalSlot, ABiggerDelayRingIsAdoptedAtTheTakeOver) {
  auto insert = gainInsert();
  const int32_t before = insert->delayCapacityShown.load();
  ExternalSlot slot(*insert);
  slot.delayRing = insert->makeDelayRing(before + 1000);
  const int32_t wanted = slot.delayRing.capacity;
  EXPECT_GE(wanted, before + 1000);
  slot.activate();
  EXPECT_EQ(insert->delayCapacityShown.load(), wanted);
  // A smaller ring later changes nothing.
  ExternalSlot small(*insert);
  small.delayRing = insert->makeDelayRing(10);
  small.activate();
  EXPECT_EQ(insert->delayCapacityShown.load(), wanted);
}

}  // namespace
}  // namespace zent::engine::live
