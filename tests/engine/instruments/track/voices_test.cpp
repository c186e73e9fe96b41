// The built-in branch: scheduled voices, live keys, bends and the voice
// limit on the pools of built-in voices.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/track/instrument_track.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments {
namespace {

// Every track here is loaded at this rate, so a frame in the tests is a time in seconds times
// 48000.
constexpr double kRate = 48000.0;

// Fixed pitch and level for every voice: the jump test counts on the 330 Hz when it checks the
// output's frequency. With no duration given it stays 0.
engine::InstrumentVoice voice(uint8_t kind, double time, double duration = 0.0, bool placed = false) {
  engine::InstrumentVoice v;
  v.kind = kind;
  v.time = time;
  v.freq = 330.0;
  v.duration = duration;
  v.velocity = 0.8;
  v.placed = placed ? 1 : 0;
  return v;
}

// Takes the settings by value, so a caller can load several tracks from one set. EXPECT_TRUE is
// used because the fatal ASSERT forms need a function returning void; after a failed load the
// track is still returned.
std::unique_ptr<InstrumentTrack> loaded(engine::InstrumentSettings settings) {
  settings.present = true;
  auto track = std::make_unique<InstrumentTrack>();
  std::string error;
  EXPECT_TRUE(track->load(settings, error, kRate)) << error;
  return track;
}

// Renders [0, total) in calls of `split` frames; keys clock = timeline.
std::vector<float> renderAll(InstrumentTrack& track, int64_t total, int32_t split, std::vector<float>* right = nullptr) {
  std::vector<float> left(static_cast<size_t>(total)), r(static_cast<size_t>(total));
  for (int64_t p = 0; p < total; p += split) {
    // The last call is cut to what is left: 24000 frames in calls of 256 end with one of 192.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(split, total - p));
    track.render(p, n, true, -1, left.data() + p, r.data() + p, track.settings.hasKeys ? p : -1);
  }
  if (right != nullptr) *right = r;
  return left;
}

// Twenty-four overlapping voices: one starts about every 514 frames and durations run from 2400 to
// 3360 frames, so starts and ends land at uneven places within a block.
engine::InstrumentSettings mixture(bool placed) {
  engine::InstrumentSettings settings;
  const uint8_t kinds[] = {0, 1, 2, 3, 4, 5, 6, 0};
  for (int i = 0; i < 24; ++i) {
    engine::InstrumentVoice v = voice(kinds[i % 8], 0.0107 * i + 0.001, 0.05 + 0.01 * (i % 3), placed);
    v.freq = 110.0 * (1 + i % 5);
    v.pan = placed ? -1.0 + 0.1 * i : 0.0;
    // Picks voices 3, 10 and 17. Each is stolen 20 ms after its start, well before its duration of
    // at least 50 ms is over.
    if (i % 7 == 3) v.steal = v.time + 0.02;
    settings.voices.push_back(v);
  }
  settings.bend = {0.0, 0.0, 0.2, 2.0};
  settings.mod = {0.1, 0.0, 0.3, 1.0};
  return settings;
}

// Compares every split with one reference rendered in calls of 128 frames. Each split gets a
// freshly loaded track, because rendering changes the track's state.
TEST(BuiltInVoices, EveryBlockSplitGivesTheSameBits) {
  for (bool placed : {false, true}) {
    SCOPED_TRACE(placed);
    std::vector<float> referenceRight;
    auto reference = loaded(mixture(placed));
    const std::vector<float> expected = renderAll(*reference, 24000, 128, &referenceRight);
    // 1 and 45 make calls end inside a 128-frame block, while 256 and 512 span whole ones. With 45
    // the last call has only 15 frames.
    for (int32_t split : {1, 45, 256, 512}) {
      SCOPED_TRACE(split);
      auto track = loaded(mixture(placed));
      std::vector<float> right;
      const std::vector<float> left = renderAll(*track, 24000, split, &right);
      // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as different.
      EXPECT_EQ(std::memcmp(left.data(), expected.data(), left.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(right.data(), referenceRight.data(), right.size() * sizeof(float)), 0);
    }
  }
}

TEST(BuiltInVoices, AVoiceStartsAtItsFrameAndEndsInExactZeros) {
  engine::InstrumentSettings settings;
  settings.voices = {voice(1, 1.001)};  // frameOf(1.001) = 48048
  auto track = loaded(settings);
  // Calls of 300 frames put the onset inside a call: 48048 is 160 calls and 48 frames.
  const std::vector<float> out = renderAll(*track, 72000, 300);
  for (int64_t i = 0; i < 48048; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0.0f) << i;
  EXPECT_EQ(out[48048], 0.0f);  // a sine from phase 0
  EXPECT_NE(out[48049], 0.0f);
  // From a third of a second after the start, the output has to be exactly zero, not just quiet.
  for (size_t i = 48048 + 16000; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_TRUE(track->poolActive.empty());  // returned to the pool
  // A voice that left the active list without going back to the free list would pass the check
  // above but fail here.
  EXPECT_EQ(track->poolFree.size(), track->pool.size());
}

TEST(BuiltInVoices, JumpsDropOrRebuild) {
  engine::InstrumentSettings settings;
  // Twenty seconds long, so the voice is still sounding at each position the test jumps to, 1 s
  // and 15 s.
  settings.voices = {voice(0, 0.5, 20.0)};
  // Without rebuild a jump into the voice leaves it silent.
  auto plain = loaded(settings);
  std::vector<float> left(512), right(512);
  // Gives the track a position at the start of the timeline, so that the next call is a jump and
  // not a first render.
  plain->render(0, 256, true, -1, left.data(), right.data(), -1);
  plain->render(15 * 48000, 512, true, -1, left.data(), right.data(), -1);
  for (float x : left) ASSERT_EQ(x, 0.0f);
  // With rebuild it sounds at once, with the envelope of a full rebuild
  // (every block from the voice's start), also when only the last 10 s are
  // rendered.
  const auto waves = getWaves(kRate);
  const auto noise = getNoise(kRate);
  auto scratch = std::make_unique<SynthScratch>();
  // At 1 s the voice is half a second old, so its whole past fits in the 10 s limit; at 15 s it is
  // 14.5 s old and does not.
  for (double at : {1.0, 15.0}) {
    SCOPED_TRACE(at);
    const int64_t p = static_cast<int64_t>(at * kRate);
    auto rebuilt = loaded(settings);
    const uint8_t flag = 1;
    // The track keeps the address, not a copy, so the flag has to outlive the render calls below.
    rebuilt->rebuildOnJump = &flag;
    std::vector<float> out(4800), outRight(4800);
    rebuilt->render(p, 512, true, -1, out.data(), outRight.data(), -1);
    auto full = std::make_unique<Synth>();
    full->start(settings.voices[0], settings.synth, *waves, *noise, 1.0, 0.5, -1.0, kRate);
    // 23936 is 187 * 128, the start of the block that holds the onset at frame 24000. The loop
    // ends at p + 512, a block boundary for both positions, so both voices have rendered up to the
    // same frame when they are compared.
    for (int64_t b = 23936; b < p + 512; b += 128) full->render(b, *scratch);
    ASSERT_EQ(rebuilt->poolActive.size(), 1u);
    const Synth& voice = rebuilt->pool[static_cast<size_t>(rebuilt->poolActive[0])];
    EXPECT_EQ(voice.envelope.value, full->envelope.value);
    // Without this, two envelopes that had both fallen to zero would pass as equal.
    EXPECT_GT(voice.envelope.value, 0.0f);
    // The output's frequency: 330 Hz, by the rising zero crossings of 0.1 s.
    rebuilt->render(p + 512, 4288, true, -1, out.data() + 512, outRight.data() + 512, -1);
    int crossings = 0;
    // A sample of exactly zero counts as not negative, so one crossing is never counted twice.
    for (size_t i = 1; i < out.size(); ++i) crossings += out[i - 1] < 0.0f && out[i] >= 0.0f;
    // 330 Hz over 0.1 s gives 33 periods; depending on the phase at the edges, the count can be
    // one off.
    EXPECT_NEAR(crossings, 33.0, 1.0);
  }
}

// Queues one note per key and reads the chosen mode and slot end straight from the key pools.
// Channel 9 takes the drum map, but key 84 there falls back to the synth, as does key 36 on
// channel 0.
TEST(BuiltInKeys, DrumMapAndSilentKeys) {
  struct Case {
    int32_t key;
    int32_t channel;
    uint8_t mode;       // 0 synth layers, 1 pitched, 2 noise
    // Drum ends ignore the queued duration: 14400 frames is 0.3 s and 9600 is 0.2 s. A synth note
    // ends 19200 frames (0.4 s) after its 4800 frames of duration.
    int64_t end;        // slot end after the note-on frame
  };
  const Case cases[] = {{35, 9, 1, 14400}, {36, 9, 1, 14400}, {38, 9, 1, 14400}, {40, 9, 1, 14400},
                        {39, 9, 2, 9600},  {41, 9, 1, 14400}, {50, 9, 1, 14400}, {42, 9, 2, 9600},
                        {44, 9, 2, 9600},  {46, 9, 2, 9600},  {60, 9, 2, 9600},  {81, 9, 2, 9600},
                        {84, 9, 0, 4800 + 19200},           {36, 0, 0, 4800 + 19200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    engine::InstrumentSettings settings;
    settings.hasKeys = true;
    auto track = loaded(settings);
    // The event packs the status in the low byte, then key and velocity; the arguments after it
    // are the frame and the duration. Key 36 on channel 9 at frame 100 thus ends at 14500.
    ASSERT_TRUE(track->queueEvent(0x90 | c.channel | c.key << 8 | 100 << 16, 100, 4800, 0.0));
    std::vector<float> left(128), right(128);
    track->render(0, 128, true, -1, left.data(), right.data(), 0);
    ASSERT_EQ(track->keyActive.size(), 1u);
    const int32_t v = track->keyActive[0];
    EXPECT_EQ(track->keyPool[static_cast<size_t>(v)].mode, c.mode);
    EXPECT_EQ(track->keySlots[static_cast<size_t>(v)].end, 100 + c.end);
  }
  engine::InstrumentSettings settings;
  settings.hasKeys = true;
  settings.keysSilent = true;
  auto track = loaded(settings);
  track->queueEvent(0x99 | 36 << 8 | 100 << 16, 0, 0, 0.0);
  std::vector<float> left(128), right(128);
  EXPECT_FALSE(track->render(0, 128, false, -1, left.data(), right.data(), 0));
  // The note is taken off the queue although it starts no voice, so silent keys do not pile up
  // events.
  EXPECT_EQ(track->queued(), 0);
  EXPECT_TRUE(track->keyActive.empty());
}

// The limit is 32 voices for synth notes and 48 for drum notes. One note more cuts the oldest.
TEST(BuiltInKeys, VoiceLimit) {
  struct Case {
    int32_t channel;
    int32_t notes;
    bool firstCut;
  };
  const Case cases[] = {{0, 32, false}, {0, 33, true}, {9, 48, false}, {9, 49, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes);
    engine::InstrumentSettings settings;
    settings.hasKeys = true;
    auto track = loaded(settings);
    // Note i starts at frame i, so all of them start within the one rendered block and overlap.
    for (int i = 0; i < c.notes; ++i) track->queueEvent(0x90 | c.channel | 36 << 8 | 100 << 16, i, 4800, 0.0);
    std::vector<float> left(128), right(128);
    track->render(0, 128, true, -1, left.data(), right.data(), 0);
    const KeySlot& first = track->keySlots[static_cast<size_t>(track->keyActive[0])];
    EXPECT_EQ(!first.live, c.firstCut);
    // The cut falls on the frame of the note that went over the limit: the 33rd synth note starts
    // at frame 32, so the first is cut there.
    EXPECT_EQ(first.cut, c.firstCut ? c.notes - 1 : InstrumentTrack::kNever);
  }
  // Scheduled voices starting with a held key at one frame: the limit
  // removes the scheduled ones that have not started (they count as older
  // than the key voice), it fades nothing.
  engine::InstrumentSettings settings;
  settings.hasKeys = true;
  for (int i = 0; i < 33; ++i) settings.voices.push_back(voice(0, 0.5, 1.0));
  auto track = loaded(settings);
  track->queueEvent(0x90 | 60 << 8 | 100 << 16, 24000, 0, 0.0);  // held
  std::vector<float> left(256), right(256);
  for (int64_t p = 0; p < 24000 + 256; p += 256) track->render(p, 256, true, -1, left.data(), right.data(), p);
  EXPECT_TRUE(track->keySlots[static_cast<size_t>(track->keyVoice[60])].live);
  // 33 scheduled voices and the key make 34 for a limit of 32, so two scheduled ones go and 31
  // remain beside the key.
  EXPECT_EQ(track->poolActive.size(), 31u);
  EXPECT_EQ(track->poolFree.size(), track->pool.size() - 31);
  // Scheduled voices removed by the limit are not counted as dropped notes.
  EXPECT_EQ(track->droppedNotes, 0u);
}

TEST(BuiltInKeys, BendTwoSemitonesPlusPerNoteBend) {
  engine::InstrumentSettings settings;
  settings.hasKeys = true;
  auto track = loaded(settings);
  constexpr int32_t kExpr = 1 << 24;
  track->queueEvent(0x90 | 60 << 8 | 100 << 16, 0, 0, 0.0);
  // Comes before the note on the same channel, so the note has to pick up a bend that is already
  // set.
  track->queueEvent(kExpr | 0xE3 | 0x00 << 8 | 0x50 << 16, 0, 0, 0.0);  // channel 4 bend
  track->queueEvent(kExpr | 0x93 | 64 << 8 | 100 << 16, 0, 0, 0.0);
  track->queueEvent(0xE0 | 0x7F << 8 | 0x7F << 16, 256, 0, 0.0);  // fully up
  std::vector<float> left(512), right(512);
  track->render(0, 512, true, -1, left.data(), right.data(), 0);
  // 0x50 * 128 is 10240, or 2048 above the centre 8192; over a range of 48 semitones that is about
  // 12.
  const double perNote = (0x50 * 128 - 8192) / 8191.0 * 48.0;
  EXPECT_EQ(track->keysBend, 2.0);
  struct Case {
    int32_t key;
    double semitones;
  };
  // The main bend reaches both notes: key 60 ends at 200 cents and key 64, with its own bend
  // added, at about 1400.
  for (const Case& c : {Case{60, 2.0}, Case{64, 2.0 + perNote}}) {
    SCOPED_TRACE(c.key);
    const int32_t v = track->keyVoice[static_cast<size_t>(c.key)];
    ASSERT_GE(v, 0);
    const wa::Param& detune = track->keyPool[static_cast<size_t>(v)].oscA.detune;
    EXPECT_FLOAT_EQ(detune.events[detune.count - 1].value, static_cast<float>(c.semitones * 100.0));
    // The change is dated at the bend's own frame, 256, not at the start of the render call.
    EXPECT_EQ(detune.events[detune.count - 1].time, 256.0 / kRate);
  }
}

TEST(BuiltInKeys, PlacedDrumNotesOpenTheLiveWindow) {
  engine::InstrumentSettings settings;
  settings.hasKeys = true;
  settings.keysPlaced = true;
  auto track = loaded(settings);
  track->queueEvent(0x99 | 36 << 8 | 100 << 16, 1000, 0, 0.0);
  EXPECT_EQ(track->liveWindowStart, 1000);
  // 15400 is rounded up to the next multiple of 128, which is 121 * 128 = 15488. No render is
  // needed: queueing alone moves the window.
  EXPECT_EQ(track->liveWindowEnd, 15488);  // frameOf(1000 / 48000 + 0.3) = 15400
  track->queueEvent(0x99 | 42 << 8 | 100 << 16, 2000, 0, 0.0);  // a hat has no end
  EXPECT_EQ(track->liveWindowStart, 1000);
  EXPECT_EQ(track->liveWindowEnd, InstrumentTrack::kNever);
}

TEST(BuiltInRealTime, RenderAndQueueAllocateNothing) {
  engine::InstrumentSettings settings = mixture(false);
  settings.hasKeys = true;
  auto track = loaded(settings);
  const uint8_t flag = 1;
  std::vector<float> left(512), right(512);
  // Declared after the track is loaded and the buffers are sized, so that their allocations stay
  // out of the count.
  zent::test::CountAllocations count;
  for (int64_t p = 0; p < 48000; p += 512) {
    // The key cycles through 40, 72, 64, 56 and 48, and the duration alternates between 0 (held)
    // and 512 frames, so held and timed notes mix.
    track->queueEvent(0x90 | static_cast<int32_t>(40 + p % 40) << 8 | 100 << 16, p + 3, p % 1024, 0.0);
    track->queueEvent(0xE0 | 0x7F << 8 | 0x7F << 16, p + 5, 0, 0.0);
    track->render(p, 512, true, -1, left.data(), right.data(), p);
  }
  track->rebuildOnJump = &flag;
  // A jump back with rebuild switched on, so the rebuilding of voices has to do without allocation
  // too.
  track->render(4000, 512, true, -1, left.data(), right.data(), 48000);
  track->render(0, 512, false, -1, left.data(), right.data(), 48512);
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::instruments
