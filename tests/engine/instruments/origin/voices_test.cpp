// Voices of the whole engine: how many a note starts, key ranges, slices,
// stealing and the polyphony fade, the low-pass start, samples outside the
// sources, pulse steps and grains.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/instruments/origin/origin_fixture.h"
#include "tests/engine/instruments/test_sources.h"

namespace zent::instruments::test {
namespace {

// Plays notes through a whole ZentOrigin and inspects its output, voice slots, grain slots and
// overflow counter. `make` gives each case a fresh start with its parameters. Consecutive calls of
// `run` continue the same engine, with event frames counted from the start of that call. Control
// work happens on ticks 16 frames apart, which is why many frame numbers here are multiples of 16.
const Params kAllLayers = {{"detail.on", 1}, {"texture.on", 1}, {"pulse.on", 1}};

class OriginVoices : public OriginFixture {};

TEST_F(OriginVoices, NoteStartsOneVoicePerLayerSharingASerial) {
  make({});
  run({{0, noteOn(60, 1)}}, 16);
  EXPECT_EQ(activeVoices(), 1);
  EXPECT_EQ(activeVoices(0), 1);

  make(kAllLayers);
  run({{0, noteOn(60, 1)}}, 16);
  ASSERT_EQ(activeVoices(), 4);
  for (int l = 0; l < 4; ++l) EXPECT_EQ(firstVoice(l)->serial, firstVoice(0)->serial);
}

TEST_F(OriginVoices, PolyphonyTwelveAllowsTwelveNotesOfFourVoices) {
  make(kAllLayers);
  std::vector<TimedEvent> notes;
  // One note per tick. The thirteenth falls on frame 192, just past the 192 frames rendered first,
  // and is sent by the next run instead.
  for (int n = 0; n < 13; ++n) notes.push_back({16 * n, noteOn(48 + n, n + 1)});
  run(notes, 16 * 12);
  EXPECT_EQ(activeVoices(), 48);
  run({{0, notes[12].event}}, 16);
  int fading = 0;
  for (const OriginVoice& v : origin->voiceSlots()) fading += v.active && v.fadeStep > 0.0;
  // Voices fading out still occupy slots but no longer count towards the polyphony: 48 of the
  // twelve newest notes plus 4 of the first.
  EXPECT_EQ(activeVoices(), 52);
  EXPECT_EQ(fading, 4);
  // 256 frames outlast the 240-frame fade and include the tick that frees the slots.
  run({}, 256);
  EXPECT_EQ(activeVoices(), 48);
}

TEST_F(OriginVoices, PolyphonyFadeLasts240Frames) {
  make({{"polyphony", 1}, {"body.attack", 0}});
  // Frame 1008 is a tick (63 · 16). The one frame rendered after it is already the first of the
  // fade.
  run({{0, noteOn(60, 1)}, {1008, noteOn(62, 2)}}, 1008 + 1);
  // Kept across later runs, so the voice slots must stay where they are in memory.
  const OriginVoice* old = nullptr;
  for (const OriginVoice& v : origin->voiceSlots())
    if (v.active && v.noteId == 1) old = &v;
  ASSERT_NE(old, nullptr);
  EXPECT_DOUBLE_EQ(old->fadeStep, 1.0 / 240.0);
  run({}, 238);  // 239 frames of fade
  EXPECT_TRUE(old->active);
  EXPECT_GT(old->fadeGain, 0.0);
  run({}, 1);  // the 240th: silent, and the chunk ends on frame 1248, a tick
  EXPECT_EQ(old->fadeGain, 0.0);
  EXPECT_FALSE(old->active);
  EXPECT_EQ(activeVoices(), 1);
}

TEST_F(OriginVoices, KeyRangesStartOnlyTheirLayers) {
  const struct {
    int key;
    int voices;
  } cases[] = {{49, 0}, {50, 1}, {70, 1}, {71, 0}};
  // Both limits belong to the range: 50 and 70 sound, 49 and 71 do not.
  for (const auto& c : cases) {
    make({{"body.keyLo", 50}, {"body.keyHi", 70}});
    run({{0, noteOn(c.key, 1)}}, 16);
    EXPECT_EQ(activeVoices(), c.voices) << c.key;
  }
}

TEST_F(OriginVoices, SlicesFollowTheKeyAroundTheRoot) {
  const struct {
    int key, slice;
  } cases[] = {{60, 0}, {68, 0}, {59, 7}, {61, 1}, {52, 0}, {45, 1}};
  // The slice is the distance from key 60, wrapped into 0 to 7: 59 gives −1 and so 7, 45 gives −15
  // and so 1.
  for (const auto& c : cases) {
    make({{"body.mode", 1}});
    run({{0, noteOn(c.key, 1)}}, 16);
    ASSERT_NE(firstVoice(0), nullptr);
    EXPECT_EQ(firstVoice(0)->slice, c.slice) << c.key;
    // In this mode the key picks the slice and does not transpose it, so playback stays at the
    // original speed.
    EXPECT_DOUBLE_EQ(firstVoice(0)->players[firstVoice(0)->current].step, 1.0) << c.key;
  }
}

TEST_F(OriginVoices, EightyVoicesThenTheOldestIsTakenAndCounted) {
  make({{"polyphony", 1}, {"body.attack", 0}});
  std::vector<TimedEvent> notes;
  // 81 notes on one frame. Polyphony 1 sends the earlier ones into their fade, but after a single
  // frame they still hold slots, so the last note finds the 80 slots taken.
  for (int n = 0; n < 81; ++n) notes.push_back({0, noteOn(40 + n % 40, n + 1)});
  run(notes, 1);
  EXPECT_EQ(activeVoices(), 80);
  EXPECT_EQ(origin->voiceOverflows(), 1u);
  bool first = false;
  for (const OriginVoice& v : origin->voiceSlots()) first = first || (v.active && v.noteId == 1);
  EXPECT_FALSE(first);
  make({});
  EXPECT_EQ(origin->voiceOverflows(), 0u);
}

// A note between two ticks on an engaged low-pass is silent until the next
// tick; other filter types and an open filter sound at once.
TEST_F(OriginVoices, LowPassStartsAtTheNextTick) {
  const struct {
    double cutoff, type;
    int64_t first;
  } cases[] = {{20000, 0, 5}, {1000, 0, 16}, {1000, 1, 16}, {1000, 2, 5}, {1000, 3, 5}};
  for (const auto& c : cases) {
    // With no attack the envelope begins at full level, so the first nonzero frame shows the
    // filter's wait alone: 5 is the note itself, 16 the next tick.
    make({{"body.attack", 0}, {"body.cutoff", c.cutoff}, {"body.filterType", c.type}, {"body.start", 0.1}});
    const Stereo out = run({{5, noteOn(60, 1)}}, 64);
    EXPECT_EQ(firstSound(out), c.first) << c.cutoff << " " << c.type;
  }
}

TEST_F(OriginVoices, SampleEntriesOutsideTheSourcesAreSilent) {
  engine::Source source = noiseSource(48000);
  const struct {
    int sample;
    bool sounds;
  } cases[] = {{0, true}, {1, false}, {2, true}};  // entry 1 names source 5; entry 2 does not exist
  for (const auto& c : cases) {
    // Built by hand instead of with `make`, because the sample entries are set before prepare.
    origin = std::make_unique<ZentOrigin>();
    std::string error;
    ASSERT_TRUE(origin->setSamples({{0, 0, 48000}, {5, 0, 48000}}, error));
    ASSERT_TRUE(origin->prepare(512, {{"body.sample", static_cast<double>(c.sample)}, {"body.attack", 0}}, error,
                                48000.0));
    // One source is bound, so entry 1, which names source 5, has nothing to read.
    origin->bindSources(&source, 1);
    const Stereo out = run({{0, noteOn(60, 1)}}, 4096);
    // A voice without a usable sample is started all the same and takes its slot.
    EXPECT_EQ(activeVoices(), 1) << c.sample;
    EXPECT_EQ(peak(out) > 0.0, c.sounds) << c.sample;
  }
}

// Onsets of a pulse layer: the first frame of each sounding stretch.
std::vector<int64_t> onsets(const Stereo& out) {
  std::vector<int64_t> at;
  bool sounding = false;
  for (size_t i = 0; i < out.left.size(); ++i) {
    // Silence means exactly zero, on the left channel alone. A zero sample inside a sound would
    // split it into two onsets.
    const bool now = out.left[i] != 0.0f;
    if (now && !sounding) at.push_back(static_cast<int64_t>(i));
    sounding = now;
  }
  return at;
}

TEST_F(OriginVoices, PulseStepsFollowPatternChanceAndSwing) {
  const Params pulse = {{"body.on", 0}, {"pulse.on", 1}, {"pulse.attack", 0}};
  auto with = [&](Params extra) {
    // Works on a copy, so the cases do not affect one another.
    Params p = pulse;
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  };
  // 120 bpm, quarter beats: a step every 6000 frames, gate 3000 plus the 96-frame ramp.
  const struct {
    const char* what;
    Params params;
    // Swing puts step 1 on frame 8250, between the ticks 8240 and 8256, so it is heard from 8240.
    std::vector<int64_t> want;
  } cases[] = {
      {"every step", {}, {0, 6000, 12000, 18000, 24000, 30000, 36000, 42000}},
      {"pattern 0", {{"pulse.pattern", 0}}, {}},
      {"chance 0", {{"pulse.chance", 0}}, {}},
      {"steps 0 and 2 of 3", {{"pulse.pattern", 5}, {"pulse.steps", 3}}, {0, 12000, 18000, 30000, 36000}},
      // Odd steps 2250 frames late, sounding from the tick at or before them.
      {"swing 75", {{"pulse.swing", 75}}, {0, 8240, 12000, 20240, 24000, 32240, 36000, 44240}},
  };
  for (const auto& c : cases) {
    make(with(c.params));
    const Stereo out = run({{0, noteOn(60, 1)}}, 48000);
    EXPECT_EQ(onsets(out), c.want) << c.what;
    // The voice stays active even when no step fires, as with pattern 0: the steps open and close
    // a held voice instead of starting new ones.
    EXPECT_EQ(activeVoices(), 1) << c.what;
  }
}

TEST_F(OriginVoices, PulseChanceFiresSomeSteps) {
  make({{"body.on", 0}, {"pulse.on", 1}, {"pulse.attack", 0}, {"pulse.chance", 50}});
  // Eight seconds hold 64 steps, so about 32 should fire; the limits leave 16 to either side.
  const size_t n = onsets(run({{0, noteOn(60, 1)}}, 48000 * 8)).size();
  EXPECT_GT(n, 16u);
  EXPECT_LT(n, 48u);
}

TEST_F(OriginVoices, GranularVoiceAtDensityOneEmitsPointSixGrainsPerSecond) {
  make({{"body.on", 0}, {"texture.on", 1}, {"texture", 0}, {"texture.density", 1}});
  std::vector<bool> was(ZentOrigin::kGrains, false);
  int starts = 0;
  const std::vector<TimedEvent> on = {{0, noteOn(60, 1)}};
  // Renders one tick per pass, so that the grain slots are looked at after each of them.
  for (int64_t at = 0; at < 48000 * 20; at += 16) {
    run(at == 0 ? on : std::vector<TimedEvent>{}, 16, 16);
    for (size_t g = 0; g < was.size(); ++g) {
      const bool active = origin->grainSlots()[g].active;
      // Counts a slot going from idle to active. At 0.6 grains per second a wait is 80000 frames,
      // which makes 12 in 20 seconds.
      starts += active && !was[g];
      was[g] = active;
    }
  }
  EXPECT_GE(starts, 11);  // 12 expected, each wait within ±15 %
  EXPECT_LE(starts, 13);
}

TEST_F(OriginVoices, BusyGrainsAreDroppedAndCounted) {
  make({{"body.on", 0}, {"texture.on", 1}, {"texture", 100}, {"texture.density", 100}, {"texture.grain", 500}});
  run({{0, noteOn(60, 1)}, {0, noteOn(67, 2)}}, 48000);
  EXPECT_EQ(activeGrains(), ZentOrigin::kGrains);
  // Dropped grains go into the same counter as voices taken for lack of slots.
  EXPECT_GT(origin->voiceOverflows(), 0u);
}

TEST_F(OriginVoices, PerNoteEventsReachOnlyTheirNote) {
  make({{"body.attack", 0}});
  // Used for its note id; type and value are replaced below, and the two copies inherit the id.
  NoteEvent pitch = noteOn(0, 1);
  pitch.type = NotePitch;
  pitch.value = 12.0;
  NoteEvent pressure = pitch;
  pressure.type = NotePressure;
  pressure.value = 3.0;
  NoteEvent timbre = pitch;
  timbre.type = NoteTimbre;
  timbre.value = std::nan("");
  // Both notes have key 60, so the id is all that tells them apart.
  run({{0, noteOn(60, 1)}, {0, noteOn(60, 2)}, {16, pitch}, {16, pressure}, {16, timbre}}, 32);
  for (const OriginVoice& v : origin->voiceSlots()) {
    if (!v.active) continue;
    const bool mine = v.noteId == 1;
    EXPECT_DOUBLE_EQ(v.perNotePitch, mine ? 12.0 : 0.0);
    // 12 semitones up doubles the step: 2^(12/12) = 2.
    EXPECT_DOUBLE_EQ(v.players[v.current].step, mine ? 2.0 : 1.0);
    // The pressure of 3 is limited to 1.
    EXPECT_DOUBLE_EQ(v.pressure, mine ? 1.0 : 0.0);
    // A timbre that is not a number leaves the middle value of 0.5 in place.
    EXPECT_DOUBLE_EQ(v.timbre, 0.5);
  }
}

TEST_F(OriginVoices, NoteOffReleasesOrHolds) {
  // With freeze on, a note-off holds the texture voice (layer 2) while the body voice is released
  // as usual.
  make({{"texture.on", 1}, {"freeze", 1}});
  run({{0, noteOn(60, 1)}, {32, noteOff(1)}}, 48);
  ASSERT_NE(firstVoice(0), nullptr);
  EXPECT_TRUE(firstVoice(0)->released);
  ASSERT_NE(firstVoice(2), nullptr);
  EXPECT_TRUE(firstVoice(2)->held);
  EXPECT_FALSE(firstVoice(2)->released);
  // Switching freeze off carries out the release that was put off, with no second note-off.
  run({{0, parameterEvent(index("freeze"), 0)}}, 16);
  EXPECT_FALSE(firstVoice(2)->held);
  EXPECT_TRUE(firstVoice(2)->released);
}

}  // namespace
}  // namespace zent::instruments::test
