// The live hand-over at a graph switch: two tracks rendered across the
// switch (the old one up to it, the new one from it) against one track that
// never switched, sample for sample; and nothing carried where the
// instruments differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/track/instrument_track.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments {
namespace {

constexpr double kRate = 48000.0;
constexpr int32_t kBlock = 64;

// A note engine of the tests' own: 0.25 on both sides for every note it
// holds, from the frame of its note-on to the frame of its note-off.
class HeldNotes : public NoteEngine {
 public:
  static constexpr int kMost = 64;
  int32_t held[kMost] = {};
  int count = 0;

  bool prepare(int, const std::vector<EngineParameter>&, std::string&, double) override { return true; }
  void render(const NoteEvent* events, int eventCount, float* left, float* right, int frames) override {
    int e = 0;
    for (int i = 0; i < frames; ++i) {
      for (; e < eventCount && events[e].frame <= i; ++e) apply(events[e]);
      left[i] += 0.25f * static_cast<float>(count);
      right[i] += 0.25f * static_cast<float>(count);
    }
    for (; e < eventCount; ++e) apply(events[e]);
  }
  void reset() override { count = 0; }
  bool isActive() const override { return count > 0; }
  double tailSeconds() const override { return 0.0; }
  void adoptStateFrom(const NoteEngine& previous) override {
    const auto& from = dynamic_cast<const HeldNotes&>(previous);
    std::copy(from.held, from.held + from.count, held);
    count = from.count;
  }
  uint64_t voiceOverflows() const override { return 0; }
  int parameterIndex(const char*, size_t) const override { return -1; }
  bool setSamples(const std::vector<EngineSample>&, std::string&) override { return true; }
  void bindSources(const engine::Source*, size_t) override {}

 private:
  void apply(const NoteEvent& event) {
    if (event.type == NoteOn && count < kMost) held[count++] = event.noteId;
    if (event.type != NoteOff) return;
    for (int i = 0; i < count; ++i) {
      if (held[i] == event.noteId) {
        held[i] = held[--count];
        break;
      }
    }
  }
};

std::unique_ptr<NoteEngine> makeHeldNotes(const char*, size_t) { return std::make_unique<HeldNotes>(); }

// The instrument kinds of the cases.
enum class Kind { keysEngine, otherKeysEngine, keyVoices, voicesWithoutKeys, engineWithoutKeys };

engine::InstrumentSettings settingsOf(Kind kind) {
  engine::InstrumentSettings s;
  s.present = true;
  s.hasKeys = kind != Kind::voicesWithoutKeys && kind != Kind::engineWithoutKeys;
  s.keysId = "k";
  if (kind == Kind::keysEngine || kind == Kind::engineWithoutKeys) s.engine = "zent-one";
  if (kind == Kind::otherKeysEngine) s.engine = "zent-drums";
  return s;
}

std::unique_ptr<InstrumentTrack> loaded(Kind kind) {
  auto track = std::make_unique<InstrumentTrack>();
  track->makeEngine = &makeHeldNotes;
  std::string error;
  EXPECT_TRUE(track->load(settingsOf(kind), error, kRate)) << error;
  return track;
}

// One MIDI message on the keys clock.
struct Message {
  int64_t frame;
  int32_t message;
  int64_t length = 0;
};

constexpr int32_t on(int32_t key, int32_t velocity = 100) { return 0x90 | key << 8 | velocity << 16; }
constexpr int32_t off(int32_t key) { return 0x80 | key << 8; }

// Renders blocks [from, to) of the keys clock (the transport stopped),
// queueing each message in the block before it sounds; left and right
// side by side.
void play(InstrumentTrack& track, int64_t from, int64_t to, const std::vector<Message>& messages,
          std::vector<float>& out) {
  for (int64_t k = from; k < to; k += kBlock) {
    for (const Message& m : messages) {
      if (m.frame >= k && m.frame < k + kBlock) track.queueEvent(m.message, m.frame, m.length, 0.0);
    }
    float left[kBlock] = {}, right[kBlock] = {};
    track.render(0, kBlock, false, -1, left, right, k);
    for (int i = 0; i < kBlock; ++i) {
      out.push_back(left[i]);
      out.push_back(right[i]);
    }
  }
}

struct Case {
  const char* name;
  Kind before, after;
  std::vector<Message> messages;
  bool carried;  // else the new track sounds as one that heard nothing before the switch
};

// The switch falls at frame 6400.
constexpr int64_t kSwitch = 6400;
constexpr int64_t kEnd = 48000;

TEST(HandOver, LiveNotesSoundOnAcrossASwitchOnlyBetweenLikeInstruments) {
  const std::vector<Message> held = {{1000, on(60)}, {3000, on(64, 80)}, {20000, off(60)}, {30000, off(64)}};
  const std::vector<Message> lengths = {{1000, on(60), 10000}, {2000, on(67, 50), 30000}};
  const Case cases[] = {
      {"held notes through the same note engine, their note-offs after the switch", Kind::keysEngine,
       Kind::keysEngine, held, true},
      {"notes with lengths through the same note engine end on the keys clock", Kind::keysEngine, Kind::keysEngine,
       lengths, true},
      {"held built-in key voices", Kind::keyVoices, Kind::keyVoices, held, true},
      {"built-in key voices with lengths", Kind::keyVoices, Kind::keyVoices, lengths, true},
      {"another note engine carries nothing", Kind::keysEngine, Kind::otherKeysEngine, held, false},
      {"built-in voices before a note engine carry nothing", Kind::keyVoices, Kind::keysEngine, held, false},
      {"a note engine before built-in voices carries nothing", Kind::keysEngine, Kind::keyVoices, held, false},
      {"key voices before a track that takes no keys", Kind::keyVoices, Kind::voicesWithoutKeys, held, false},
      {"a track that took no keys before key voices", Kind::voicesWithoutKeys, Kind::keyVoices, held, false},
      {"a note engine without keys before one with them", Kind::engineWithoutKeys, Kind::keysEngine, held, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switched pair.
    std::unique_ptr<InstrumentTrack> old = loaded(c.before), next = loaded(c.after);
    std::vector<float> switched;
    play(*old, 0, kSwitch, c.messages, switched);
    next->adoptStateFrom(*old);
    play(*next, kSwitch, kEnd, c.messages, switched);
    // The reference: the new instrument all along, or one that heard only
    // what came after the switch.
    std::unique_ptr<InstrumentTrack> steady = loaded(c.after);
    std::vector<float> reference;
    if (c.carried) {
      play(*steady, 0, kEnd, c.messages, reference);
    } else {
      std::vector<float> ignored;
      play(*steady, 0, kSwitch, {}, ignored);
      play(*steady, kSwitch, kEnd, c.messages, reference);
      reference.insert(reference.begin(), switched.begin(), switched.begin() + 2 * kSwitch);
    }
    ASSERT_EQ(switched.size(), reference.size());
    bool sounded = false;
    for (size_t i = 0; i < switched.size(); ++i) {
      ASSERT_EQ(switched[i], reference[i]) << "frame " << i / 2;
      sounded = sounded || (i >= 2 * kSwitch && switched[i] != 0.0f);
    }
    // Carried notes are heard after the switch; the last note-off or
    // length has ended them all by the end.
    if (c.carried) {
      EXPECT_TRUE(sounded);
    }
    EXPECT_EQ(switched.back(), 0.0f);
  }
}

// Messages queued on the old track and not taken before the switch are
// queued again on the new one, in order.
TEST(HandOver, QueuedMessagesFollowInOrder) {
  for (Kind kind : {Kind::keysEngine, Kind::keyVoices}) {
    SCOPED_TRACE(kind == Kind::keysEngine ? "note engine" : "key voices");
    const std::vector<Message> later = {{kSwitch + 10, on(60)}, {kSwitch + 20, off(60)}, {kSwitch + 30, on(62)},
                                        {kSwitch + 5000, off(62)}};
    std::unique_ptr<InstrumentTrack> old = loaded(kind), next = loaded(kind), steady = loaded(kind);
    std::vector<float> switched, reference;
    play(*old, 0, kSwitch, {}, switched);
    for (const Message& m : later) old->queueEvent(m.message, m.frame, m.length, 0.0);
    next->adoptStateFrom(*old);
    EXPECT_EQ(next->queued(), 4);
    play(*next, kSwitch, kEnd, {}, switched);
    play(*steady, 0, kSwitch, {}, reference);
    for (const Message& m : later) steady->queueEvent(m.message, m.frame, m.length, 0.0);
    play(*steady, kSwitch, kEnd, {}, reference);
    ASSERT_EQ(switched, reference);
  }
}

// Real time: 96 sounding key voices, and a note engine's full list of
// pending note-offs with a full queue, handed over without allocating.
TEST(HandOver, AllocatesNothing) {
  {
    std::unique_ptr<InstrumentTrack> old = loaded(Kind::keyVoices), next = loaded(Kind::keyVoices);
    std::vector<float> out;
    out.reserve(1 << 16);
    std::vector<Message> notes;
    for (int32_t i = 0; i < InstrumentTrack::kKeyVoices; ++i) notes.push_back({i, on(i % 128), 48000});
    play(*old, 0, 128, notes, out);
    EXPECT_EQ(old->keyActive.size(), static_cast<size_t>(InstrumentTrack::kKeyVoices));
    zent::test::CountAllocations count;
    next->adoptStateFrom(*old);
    EXPECT_EQ(count.count(), 0);
    EXPECT_EQ(next->keyActive.size(), static_cast<size_t>(InstrumentTrack::kKeyVoices));
  }
  {
    std::unique_ptr<InstrumentTrack> old = loaded(Kind::keysEngine), next = loaded(Kind::keysEngine);
    std::vector<float> out;
    out.reserve(1 << 16);
    // 256 notes with lengths over four blocks (64 messages a block), then
    // 256 messages left queued.
    std::vector<Message> notes;
    for (int32_t i = 0; i < InstrumentTrack::kQueueSize; ++i) notes.push_back({i, on(i % 128), 96000});
    play(*old, 0, InstrumentTrack::kQueueSize, notes, out);
    ASSERT_EQ(old->keysPendingOffs.size(), static_cast<size_t>(InstrumentTrack::kQueueSize));
    for (int32_t i = 0; i < InstrumentTrack::kQueueSize; ++i) old->queueEvent(on(i % 128), 100000, 0, 0.0);
    zent::test::CountAllocations count;
    next->adoptStateFrom(*old);
    EXPECT_EQ(count.count(), 0);
    EXPECT_EQ(next->keysPendingOffs.size(), static_cast<size_t>(InstrumentTrack::kQueueSize));
    EXPECT_EQ(next->queued(), InstrumentTrack::kQueueSize);
  }
}

}  // namespace
}  // namespace zent::instruments
