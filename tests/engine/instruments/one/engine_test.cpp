// The engine frame: prepare, the render loop's chunks and effect pieces,
// activity, reset, the hand-over, split independence and real-time safety.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <span>
#include <string>

#include "tests/engine/instruments/doubling_processor.h"
#include "tests/engine/instruments/one/one_fixture.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments::test {
namespace {

// Drives a whole `ZentOne` from the outside: events go in through `render`, and the tests read
// back samples, voice slots, the clock and the activity state. The engine under test lives in the
// fixture's `one`, which `make` and `makeWith` replace, so a test that still needs the old engine
// moves it out first. `makeWith` also swaps the effects for recording doublers, whose logs are
// read before the next `make`. Where exact output matters, a second render of the same events
// serves as the reference instead of stored samples.
class ZentOneEngine : public OneFixture {
 protected:
  // The factory has to be in place before `prepare`, because that is when the effects are built.
  // `made` is emptied first so that it holds no entries from the previous engine.
  ZentOne& makeWith(ZentOne::ProcessorFactory factory, const Params& params) {
    made.clear();
    one = std::make_unique<ZentOne>();
    one->makeProcessor = factory;
    std::string error;
    EXPECT_TRUE(one->prepare(512, params, error, 48000.0)) << error;
    return *one;
  }
};

TEST_F(ZentOneEngine, RateAndBlockLimits) {
  struct Case {
    double rate;
    int maxFrames;
    bool ok;
  };
  // Both rate bounds belong to the range: 8000 and 768000 pass while 7999 and 768001 fail. NaN
  // needs its own care in such a check, since comparing it with either bound gives false.
  const Case cases[] = {{7999, 512, false},  {768001, 512, false}, {48000, 0, false}, {48000, -5, false},
                        {std::nan(""), 512, false}, {8000, 1, true}, {768000, 1, true}, {44100, 4096, true}};
  for (const Case& c : cases) {
    ZentOne engine;
    std::string error;
    EXPECT_EQ(engine.prepare(c.maxFrames, {}, error, c.rate), c.ok) << c.rate << " " << c.maxFrames;
    if (!c.ok) {
      EXPECT_EQ(error, "zent-one: a rate from 8000 to 768000 and a block of one frame or more");
    }
  }
  ZentOne engine;
  // The parameters are empty, so the echo is switched off, yet `prepare` still fails without it:
  // the effects are built whether or not they are on.
  engine.makeProcessor = &noEcho;
  std::string error;
  EXPECT_FALSE(engine.prepare(128, {}, error, 48000));
  EXPECT_EQ(error, "zent-one: no zent-echo");
}

TEST_F(ZentOneEngine, MemoryExhaustionIsASentence) {
  // Called before the allocation limit is set, so that whatever this call allocates is already in
  // place and the failure comes from `prepare` itself.
  zentOneWaveSet();
  {
    ZentOne engine;
    std::string error;
    zent::test::FailLargeAllocations fail(64 * 1024);
    EXPECT_FALSE(engine.prepare(512, {{"verb", 1}}, error, 192000.0));
    EXPECT_EQ(error, "zent-one: not enough memory");
  }
  ZentOne engine;
  std::string error;
  EXPECT_TRUE(engine.prepare(512, {}, error, 192000.0)) << error;
}

TEST_F(ZentOneEngine, ZeroFrameCallAndLateEvents) {
  make({});
  NoteEvent on = noteOn(0, 60, 1);
  // A call of zero frames may pass null buffers; its events still take effect and the clock stays
  // where it was. The parameter tests rely on this to send events without rendering.
  one->render(&on, 1, nullptr, nullptr, 0);
  EXPECT_EQ(activeVoices(), 1);
  EXPECT_EQ(one->clock(), 0);
  // An event at or beyond the call's frames is applied after its render.
  make({});
  std::vector<float> l(256), r(256);
  NoteEvent late = noteOn(256, 60, 1);
  one->render(&late, 1, l.data(), r.data(), 256);
  EXPECT_EQ(activeVoices(), 1);
  for (float x : l) EXPECT_EQ(x, 0.0f);
  one->render(nullptr, 0, l.data(), r.data(), 256);
  EXPECT_NE(l[255], 0.0f);
}

TEST_F(ZentOneEngine, EffectPiecesFollowTheClock) {
  makeWith(&makeDoubler, {{"motion", 1}});
  Doubler* motion = made["zent-motion"];
  std::vector<float> l(512), r(512);
  NoteEvent on = noteOn(0, 60, 1);
  one->render(&on, 1, l.data(), r.data(), 100);
  one->render(nullptr, 0, l.data() + 100, r.data() + 100, 256);
  // Pieces end on multiples of 128 of the engine clock, not of the call. The first call stops at
  // 100; the second covers 100 to 356 and is cut at 128 and 256, giving 28, 128 and 100.
  EXPECT_EQ(motion->pieces, (std::vector<int>{100, 28, 128, 100}));
  EXPECT_TRUE(made["zent-echo"]->pieces.empty());
  // Every frame went through the chain once: twice the dry engine's output.
  make({});
  std::vector<float> dl(512), dr(512);
  one->render(&on, 1, dl.data(), dr.data(), 100);
  one->render(nullptr, 0, dl.data() + 100, dr.data() + 100, 256);
  for (int i = 0; i < 356; ++i) {
    ASSERT_EQ(l[static_cast<size_t>(i)], 2.0f * dl[static_cast<size_t>(i)]) << i;
    ASSERT_EQ(r[static_cast<size_t>(i)], 2.0f * dr[static_cast<size_t>(i)]) << i;
  }
}

TEST_F(ZentOneEngine, EffectSwitchAndSettingsFollowThe128Grid) {
  makeWith(&makeDoubler, {});
  Doubler* motion = made["zent-motion"];
  Doubler* echo = made["zent-echo"];
  // At prepare every named parameter is sent once: the echo's time is 3/4 beat at 120 bpm.
  ASSERT_EQ(echo->sent.size(), 4u);
  EXPECT_EQ(echo->sent[0], (std::pair<int, double>{0, 1.0}));     // mode
  EXPECT_EQ(echo->sent[1], (std::pair<int, double>{2, 375.0}));   // timeL
  EXPECT_EQ(echo->sent[2], (std::pair<int, double>{1, 0.25}));    // mix
  EXPECT_EQ(echo->sent[3], (std::pair<int, double>{3, 3.0}));     // engine
  EXPECT_EQ(motion->sent[0], (std::pair<int, double>{0, 0.0}));   // mode
  EXPECT_EQ(motion->sent[1], (std::pair<int, double>{1, 0.4}));   // mix
  EXPECT_EQ(motion->sent[2], (std::pair<int, double>{3, 2.0}));   // engine
  const int motionOn = index("motion");
  std::vector<float> l(256), r(256), dl(256), dr(256);
  NoteEvent events[] = {noteOn(0, 60, 1), event(10, Parameter, motionOn, 1), event(20, Parameter, index("bpm"), 60),
                        event(30, Parameter, index("macro1"), 0.5), event(30, Parameter, index("mod2Src"), 7),
                        event(30, Parameter, index("mod2Dst"), 15), event(30, Parameter, index("mod2Amt"), 1)};
  // The parameter events fall at frames 10 to 30, but effect switches and settings are taken over
  // at the next multiple of 128. Frames 0 to 127 therefore bypass the motion effect, and it gets
  // one piece, 128 to 255.
  one->render(events, 7, l.data(), r.data(), 256);
  EXPECT_EQ(motion->pieces, std::vector<int>{128});
  // Changed values only, at clock 128: time 750 ms, mix 0.25 + 0.5 x 1.
  ASSERT_EQ(echo->sent.size(), 6u);
  EXPECT_EQ(echo->sent[4], (std::pair<int, double>{2, 750.0}));
  EXPECT_EQ(echo->sent[5], (std::pair<int, double>{1, 0.75}));
  make({});
  one->render(events, 1, dl.data(), dr.data(), 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(l[static_cast<size_t>(i)], (i < 128 ? 1.0f : 2.0f) * dl[static_cast<size_t>(i)]) << i;
}

TEST_F(ZentOneEngine, ActivityWithAndWithoutEffects) {
  make({{"a.release", 0.01}});
  run({noteOn(0, 60, 1), noteOff(480, 1)}, 481);
  EXPECT_TRUE(one->isActive());
  int frames = 0;
  while (activeVoices() > 0 && frames < 48000) {
    run({}, 16, 16);
    frames += 16;
  }
  EXPECT_FALSE(one->isActive());
  // With the reverb on it stays active for the tail time after the last voice.
  make({{"a.release", 0.01}, {"verb", 1}, {"verbDecay", 0.5}});
  run({noteOn(0, 60, 1), noteOff(480, 1)}, 481);
  while (activeVoices() > 0) run({}, 16, 16);
  // 0.025 s of release, 0.6 s of reverb and 0.05 s on top make 0.675 s, about 32400 frames at 48
  // kHz.
  const double tail = 2.5 * 0.01 + 1.2 * 0.5 + 0.05;
  EXPECT_NEAR(one->tailSeconds(), tail, 1e-12);
  // Set while a voice sounds at the end of a call; the call in which the
  // last voice ended already counts its 16 frames.
  const int64_t countdown = static_cast<int64_t>(std::ceil(tail * 48000.0)) - 16;
  EXPECT_EQ(one->tailCountdown(), countdown);
  run({}, static_cast<int>(countdown) - 1, 256);
  EXPECT_TRUE(one->isActive());
  run({}, 1);
  EXPECT_FALSE(one->isActive());
}

TEST_F(ZentOneEngine, ResetDropsVoicesAndLists) {
  make({{"arp", 1}, {"strum", 0.1}, {"chord", 1}});
  // The strum spaces chord notes 4800 frames apart, so after 100 frames there are sounding voices
  // as well as notes waiting in the strum list, which gives `reset` both to clear.
  run({noteOn(0, 60, 1)}, 100);
  EXPECT_GT(activeVoices(), 0);
  EXPECT_GT(one->strumCount(), 0);
  const int64_t clock = one->clock();
  one->reset();
  EXPECT_EQ(activeVoices(), 0);
  EXPECT_EQ(one->strumCount(), 0);
  EXPECT_EQ(one->arpNoteCount(), 0);
  EXPECT_EQ(one->arpReleaseCount(), 0);
  EXPECT_FALSE(one->isActive());
  EXPECT_EQ(one->clock(), clock);
  run({noteOff(0, 1)}, 100);
  EXPECT_EQ(activeVoices(), 0);
  // A Reset event does the same at its frame.
  make({});
  run({noteOn(0, 60, 1), event(50, Reset, 0, 0)}, 100);
  EXPECT_EQ(activeVoices(), 0);
}

TEST_F(ZentOneEngine, HandOver) {
  const Params both = {{"b.on", 1}, {"b.waveA", 2}};
  const std::vector<NoteEvent> chord = {noteOn(0, 60, 1), noteOn(0, 64, 2), noteOn(0, 67, 3), event(100, PitchBend, 0, 0.5)};
  // Between equal rates the chord continues exactly as if nothing happened.
  std::string error;
  ZentOne twin;
  ASSERT_TRUE(twin.prepare(512, both, error, 48000.0));
  make(both);
  run(chord, 1000);
  renderRun(twin, chord, 1000);
  // Moved out, not dropped, because `make` replaces `one` while the new engine still has to read
  // the old one's state.
  std::unique_ptr<ZentOne> running = std::move(one);
  make(both);
  one->adoptStateFrom(*running);
  const Stereo continued = run({}, 2000);
  const Stereo reference = renderRun(twin, {}, 2000);
  EXPECT_EQ(std::memcmp(reference.left.data(), continued.left.data(), sizeof(float) * 2000), 0);
  EXPECT_EQ(std::memcmp(reference.right.data(), continued.right.data(), sizeof(float) * 2000), 0);
  EXPECT_EQ(activeVoices(), 6);

  // A layer off in the new engine fades out; from another rate nothing is taken.
  make(both);
  run(chord, 1000);
  std::unique_ptr<ZentOne> previous = std::move(one);
  // Layer b is off in this engine, so its three adopted voices (layer index 1) are marked stolen
  // and fade, while the three of layer a go on.
  make({});
  one->adoptStateFrom(*previous);
  int stolen = 0;
  for (const ZentOneVoice& v : one->voiceSlots()) stolen += v.active != 0 && v.stolen != 0 && v.layer == 1;
  EXPECT_EQ(stolen, 3);
  run({}, 480);
  EXPECT_EQ(activeVoices(), 3);
  make({}, 44100.0);
  one->adoptStateFrom(*previous);
  EXPECT_EQ(activeVoices(), 0);
}

// The same performance rendered in calls of 1, 37, 128, 256 and 512 frames.
TEST_F(ZentOneEngine, OutputDoesNotDependOnTheCallSizes) {
  const std::vector<NoteEvent> script = {
      noteOn(3, 60, 1),           noteOn(77, 64, 2, 0.5),     event(90, Modulation, 0, 0.7),
      event(130, PitchBend, 0, -0.3), noteOff(700, 1),        noteOn(1001, 67, 3),
      event(1200, Parameter, 29, 900), noteOn(1500, 72, 4, 1.0, 0.05), noteOff(2600, 2),
      event(2601, NotePressure, 0, 0.8, 3), noteOff(3000, 3), noteOn(3333, 48, 5), noteOff(5000, 5)};
  for (const Params& params :
       {Params{{"b.on", 1}, {"b.unison", 3}, {"a.lfoPitch", 1}, {"a.drive", 0.5}, {"chord", 2}, {"strum", 0.003}},
        Params{{"arp", 1}, {"arpMode", 3}, {"arpRate", 5}, {"arpSwing", 0.3}, {"engine", 2}, {"a.mono", 1}},
        Params{{"motion", 1}, {"echo", 1}, {"verb", 1}, {"a.glide", 0.05}, {"a.noise", 0.3}}}) {
    make(params);
    const Stereo whole = run(script, 8000, 512);
    for (int block : {1, 37, 128, 256}) {
      SCOPED_TRACE(block);
      make(params);
      const Stereo split = run(script, 8000, block);
      double worst = 0.0;
      for (size_t i = 0; i < 8000; ++i) {
        worst = std::max(worst, static_cast<double>(std::abs(split.left[i] - whole.left[i])));
        worst = std::max(worst, static_cast<double>(std::abs(split.right[i] - whole.right[i])));
      }
      EXPECT_LT(worst, 1e-6);
      // The set with the effects is recognised by its first parameter and may differ by less than
      // 1e-6; the others must match exactly. Putting another parameter first in that set would
      // make this check demand exactness there too.
      if (params.front().name != "motion") {
        EXPECT_EQ(worst, 0.0);
      }
    }
  }
}

TEST_F(ZentOneEngine, RenderAllocatesNothing) {
  Params params = {{"arp", 1}, {"arpOctaves", 3}, {"arpRate", 5}, {"motion", 1}, {"echo", 1}, {"verb", 1}};
  for (const char* layer : {"a", "b", "c", "d"}) {
    params.push_back({std::string(layer) + ".on", 1});
    params.push_back({std::string(layer) + ".unison", 8});
    params.push_back({std::string(layer) + ".sub", 0.3});
    params.push_back({std::string(layer) + ".noise", 0.1});
  }
  make(params);
  std::vector<float> l(512), r(512);
  NoteEvent events[] = {noteOn(0, 60, 1), noteOn(10, 64, 2), noteOn(20, 67, 3), event(30, Parameter, 29, 500),
                        event(40, PitchBend, 0, 0.2), noteOff(400, 2), event(500, Parameter, 204 + 46, 0)};
  ZentOne other;
  std::string error;
  ASSERT_TRUE(other.prepare(512, params, error, 48000.0));
  // Counting starts here, so the buffers, the events and both prepared engines have to exist
  // before it.
  zent::test::CountAllocations count;
  for (int block = 0; block < 200; ++block) {
    // The hand-over and the later `reset` run inside the counted stretch, so they must not
    // allocate either. The events are sent in blocks 0, 50, 100 and 150.
    if (block == 100) other.adoptStateFrom(*one);
    ZentOne& engine = block < 100 ? *one : other;
    engine.render(block % 50 == 0 ? events : nullptr, block % 50 == 0 ? 7 : 0, l.data(), r.data(), 512);
    if (block == 150) engine.reset();
  }
  EXPECT_EQ(count.count(), 0);
  // `one` has not rendered since block 99; voices still active in it show that the count was taken
  // under load.
  EXPECT_GT(activeVoices(), 0);
}

}  // namespace
}  // namespace zent::instruments::test
