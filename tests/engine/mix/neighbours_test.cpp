// What the mix relies on of the instruments and the render's external
// inserts until those subsystems arrive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/external/render_inserts.h"
#include "engine/instruments/note_engine.h"
#include "engine/instruments/track/instrument_track.h"
#include "engine/mix/event_ring.h"

namespace zent::engine {
namespace {

TEST(Neighbours, NoteEngineNamesAreExact) {
  for (const char* name : {"zent-origin", "zent-drums", "zent-loops", "zent-one"}) {
    EXPECT_TRUE(instruments::hasNoteEngine(name, std::strlen(name))) << name;
  }
  // The length argument bounds the name, not the terminating zero: 7 leaves "zent-on", a mere
  // prefix, and 9 takes in the extra "2". Neither may match, nor may a capital letter.
  EXPECT_FALSE(instruments::hasNoteEngine("zent-one", 7));
  EXPECT_FALSE(instruments::hasNoteEngine("zent-one2", 9));
  EXPECT_FALSE(instruments::hasNoteEngine("Zent-one", 8));
  EXPECT_FALSE(instruments::hasNoteEngine("", 0));
}

TEST(Neighbours, InstrumentTrackWithoutVoicesRendersSilence) {
  instruments::InstrumentTrack track;
  EXPECT_EQ(track.placedUntil, -1);
  EXPECT_EQ(track.synth().cutoff, 1800.0);
  EXPECT_FALSE(track.queueEvent(0x90, 0, 10, 1.0));  // no keys
  InstrumentSettings settings;
  settings.present = true;
  std::string error;
  ASSERT_TRUE(track.load(settings, error, 44100.0));
  EXPECT_FALSE(track.stereo);
  float left[4] = {}, right[4] = {};
  // Both buffers start at zero, so the check that follows shows that no sound was put in, not that
  // render clears what was there.
  EXPECT_TRUE(track.render(0, 4, true, -1, left, right, -1));
  EXPECT_EQ(left[3], 0.0f);
  EXPECT_FALSE(track.render(4, 4, false, -1, left, right, -1));
}

TEST(Neighbours, RenderInsertsAreHealthy) {
  RenderInserts inserts;
  std::string error;
  EXPECT_TRUE(reportRenderInserts(inserts, error));
  EXPECT_TRUE(error.empty());
}

TEST(Neighbours, EventRingDropsWhenFull) {
  auto owned = std::make_unique<EventRing<MidiRecord>>(4);
  EventRing<MidiRecord>& ring = *owned;
  // The ring must keep its 64-byte alignment on the heap too, which is why it is made with
  // make_unique here and not as a local.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&ring) % 64, 0u);
  // Four records fill the ring, so the fifth push is refused and must leave the queue as it was.
  // Popping 0 frees one slot for 5, and the order 1, 2, 3, 5 then shows that 9 was dropped and
  // nothing older was overwritten.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.push({i, i}));
  EXPECT_FALSE(ring.push({9, 9}));
  MidiRecord record;
  ASSERT_TRUE(ring.pop(record));
  EXPECT_EQ(record.message, 0);
  EXPECT_TRUE(ring.push({5, 5}));
  for (int expected : {1, 2, 3, 5}) {
    ASSERT_TRUE(ring.pop(record));
    EXPECT_EQ(record.message, expected);
  }
  EXPECT_FALSE(ring.pop(record));
}

}  // namespace
}  // namespace zent::engine
