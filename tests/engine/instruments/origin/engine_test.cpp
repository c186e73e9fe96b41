// The engine frame: prepare's limits and errors, events at their frames,
// ticks and effect pieces on the running counter, the effect chain, tails
// and activity, reset, the hand-over, determinism and real-time safety.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "engine/instruments/one/zent_one.h"
#include "tests/engine/instruments/doubling_processor.h"
#include "tests/engine/instruments/origin/origin_fixture.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments::test {
namespace {

// Drives whole engines through prepare, render and adoptStateFrom, and compares output buffers,
// counters and voice counts. Where effects matter, doubling processors stand in for the real ones:
// they log the pieces and settings they receive and multiply the sound by two, so the chain can be
// checked with exact numbers. Control ticks fall on multiples of 16 and effect updates on
// multiples of 128 of the frame counter, which runs on across render calls. Tests of the hand-over
// build a second engine, play it, and pass its state to the fixture's one.
class OriginEngine : public OriginFixture {};

// Both ends of the rate range are accepted. NaN needs its own case because it compares false with
// both limits, so a check for being below or above them would let it pass.
TEST_F(OriginEngine, PrepareLimits) {
  const struct {
    double rate;
    int maxFrames;
    bool ok;
  } cases[] = {{7999, 512, false}, {768001, 512, false}, {48000, 0, false}, {std::nan(""), 512, false},
               {8000, 1, true},    {768000, 1, true},    {44100, 4096, true}};
  for (const auto& c : cases) {
    ZentOrigin engine;
    std::string error;  // no layer on: no tone is made at these rates
    EXPECT_EQ(engine.prepare(c.maxFrames, {{"body.on", 0}}, error, c.rate), c.ok) << c.rate << " " << c.maxFrames;
    EXPECT_EQ(error, c.ok ? "" : "zent-origin: a rate from 8000 to 768000 and a block of one frame or more");
  }
}

TEST_F(OriginEngine, AMissingProcessorIsNamed) {
  ZentOrigin engine;
  // The factory has to be replaced before prepare, which is where the processors are made. The
  // parameters leave the echo at its default of off, yet prepare still fails without the
  // processor.
  engine.makeProcessor = &noEcho;
  std::string error;
  EXPECT_FALSE(engine.prepare(512, {}, error, 48000.0));
  EXPECT_EQ(error, "zent-origin: no zent-echo");
}

TEST_F(OriginEngine, ZeroFramesAppliesEveryEvent) {
  make({});
  const NoteEvent events[2] = {noteOn(60, 1), parameterEvent(index("gain"), -6)};
  // The value 7 marks the buffers: a call of zero frames must leave them as they are and not clear
  // them.
  float left = 7.0f, right = 7.0f;
  origin->render(events, 2, &left, &right, 0);
  EXPECT_EQ(activeVoices(), 1);
  EXPECT_EQ(origin->parameterValues()[static_cast<size_t>(index("gain"))], -6.0);
  EXPECT_EQ(left, 7.0f);
  EXPECT_EQ(right, 7.0f);
  EXPECT_EQ(origin->frameCounter(), 0);
}

TEST_F(OriginEngine, EventAtFrame200AppliesAfterFrame199) {
  // With no attack and a start point inside the tone, the very first frame of the note is nonzero,
  // so its onset can be located exactly. Frame 200 is not a multiple of 16, so the event must
  // split the render between two ticks.
  make({{"body.attack", 0}, {"body.start", 0.1}});
  NoteEvent on = noteOn(60, 1);
  on.frame = 200;
  std::vector<float> left(256), right(256);
  origin->render(&on, 1, left.data(), right.data(), 256);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(left[static_cast<size_t>(i)], 0.0f) << i;
  EXPECT_NE(left[200], 0.0f);
}

TEST_F(OriginEngine, TicksAndEffectPiecesFollowTheRunningCounter) {
  make({{"space", 50}}, 48000.0, 512, &makeDoubler);
  // The three calls end at counters 10, 40 and 140. The last crosses 128 and is cut into 88 and 12
  // frames, while the first two stay whole. Only the verb is switched on, so the other two
  // processors get no pieces.
  for (int frames : {10, 30, 100}) run({}, frames, frames);
  EXPECT_EQ(origin->controlTicks(), 9);    // counter 0, 16, ..., 128
  EXPECT_EQ(origin->effectUpdates(), 2);   // 0 and 128
  EXPECT_EQ(made["zent-verb"]->pieces, (std::vector<int>{10, 30, 88, 12}));
  EXPECT_TRUE(made["zent-motion"]->pieces.empty());
  EXPECT_TRUE(made["zent-echo"]->pieces.empty());
}

TEST_F(OriginEngine, EffectsRunInSeriesFromPairToPair) {
  const Params note = {{"body.attack", 0}};
  auto render = [&](Params extra) {
    Params p = note;
    p.insert(p.end(), extra.begin(), extra.end());
    // One call: from the next on, the motion and verb tail runs motion too.
    make(p, 48000.0, 2048, &makeDoubler);
    return run({{5, noteOn(60, 1)}}, 2000, 2000);
  };
  const Stereo dry = render({});
  const Stereo verb = render({{"space", 50}});
  // The motion macro also moves the layers' pans and cutoffs: the same dry
  // sound through one stage and through three.
  const Stereo motion = render({{"motion", 50}});
  const Stereo all = render({{"space", 50}, {"echo", 50}, {"motion", 50}});
  ASSERT_GT(peak(dry), 0.0);
  for (size_t i = 0; i < dry.left.size(); ++i) {
    // Exact equality is fair here, since multiplying a float by two or four changes only its
    // exponent.
    ASSERT_EQ(verb.left[i], 2.0f * dry.left[i]) << i;
    ASSERT_EQ(all.right[i], 4.0f * motion.right[i]) << i;
  }
}

TEST_F(OriginEngine, EffectSettingsFollowTheMacros) {
  make({{"space", 50}}, 48000.0, 512, &makeDoubler);
  const Doubler& verb = *made["zent-verb"];
  // mode 1, size 0.7 + 0.9 × 0.5, mix 0.5 × 0.5, engine 3 at prepare.
  EXPECT_EQ(verb.sent,
            (std::vector<std::pair<int, double>>{{0, 1.0}, {4, 0.7 + 0.9 * 0.5}, {1, 0.25}, {3, 3.0}}));
  // These 256 frames span two effect updates, yet just two settings are added: a setting is sent
  // when its value changes, so the mode and engine are not repeated. Full space gives size 0.7 +
  // 0.9 = 1.6 and mix 0.5.
  run({{0, parameterEvent(index("space"), 100)}}, 256);
  ASSERT_EQ(verb.sent.size(), 6u);  // size and mix changed, sent once at frame 128
  EXPECT_EQ(verb.sent[4], (std::pair<int, double>{4, 1.6}));
  EXPECT_EQ(verb.sent[5], (std::pair<int, double>{1, 0.5}));
}

// The tail is the longest release among the layers that are on plus 0.05 s, then 5 s for space,
// 0.1 s for motion and the echo's decay to a thousandth, about 2.47 s at 35 % feedback. At 95 %
// that decay would be about 50 s, hence the cap. A scene value or a route that could open an
// effect counts even while the effect's own macro is at zero.
TEST_F(OriginEngine, TailTimes) {
  const struct {
    const char* what;
    Params params;
    double seconds;
  } cases[] = {
      {"defaults", {}, 0.73},
      {"space", {{"space", 50}}, 5.73},
      {"a scene's space", {{"s2.space", 10}}, 5.73},
      {"motion", {{"motion", 1}}, 0.83},
      {"release of the longest layer on", {{"detail.on", 1}, {"detail.release", 2000}}, 2.05},
      {"a layer that is off", {{"detail.release", 2000}}, 0.73},
      // 3/4 beat at 120 bpm, 35 % feedback: 0.375 ln 0.001 / ln 0.35.
      {"echo", {{"echo", 10}}, 0.73 + 0.375 * std::log(0.001) / std::log(0.35)},
      {"echo capped at 6 s", {{"echo", 10}, {"echoFeedback", 95}}, 6.73},
      {"a route to echo", {{"mod1Src", 8}, {"mod1Dst", 15}, {"mod1Amount", 10}}, 0.73 + 0.375 * std::log(0.001) / std::log(0.35)},
  };
  for (const auto& c : cases) {
    make(c.params);
    EXPECT_NEAR(origin->tailSeconds(), c.seconds, 1e-12) << c.what;
  }
}

TEST_F(OriginEngine, ActiveWhileTheVerbTailRings) {
  make({});
  EXPECT_FALSE(origin->isActive());
  make({{"space", 50}, {"body.release", 0}}, 48000.0, 512, &makeDoubler);
  EXPECT_FALSE(origin->isActive());
  run({{0, noteOn(60, 1)}, {480, noteOff(1)}}, 512);
  run({}, 512);
  EXPECT_EQ(activeVoices(), 0);
  EXPECT_TRUE(origin->isActive());
  const int64_t tail = static_cast<int64_t>(std::ceil(5.05 * 48000));  // release 0 + 5 s + 0.05 s
  // The first run, in which the note sounded, leaves the tail at its full length; the silent
  // second run uses up 512 frames. After the next run 512 remain, so the engine goes quiet exactly
  // one block later.
  EXPECT_EQ(origin->effectTail(0), tail - 512);
  run({}, tail - 1024);
  EXPECT_TRUE(origin->isActive());
  run({}, 512);
  EXPECT_FALSE(origin->isActive());
}

TEST_F(OriginEngine, ResetSilencesButKeepsValuesAndCounter) {
  make({{"texture.on", 1}, {"perfKeys", 1}});
  NoteEvent reset;
  reset.type = Reset;
  run({{0, noteOn(60, 1)}, {0, noteOn(30, 2)}, {64, parameterEvent(index("gain"), -3)}}, 128);
  EXPECT_GT(activeVoices(), 0);
  EXPECT_GT(origin->stutterState().length, 0);
  // The counter reads 144 afterwards, 128 + 16: reset does not restart it, so the tick grid stays
  // where it was.
  run({{0, reset}}, 16);
  EXPECT_EQ(activeVoices(), 0);
  EXPECT_EQ(activeGrains(), 0);
  EXPECT_EQ(origin->stutterState().length, 0);
  EXPECT_EQ(origin->frameCounter(), 144);
  EXPECT_EQ(origin->parameterValues()[static_cast<size_t>(index("gain"))], -3.0);
}

TEST_F(OriginEngine, LayerSwitchedOnLiveWithAnUnfetchedToneStaysSilent) {
  make({});
  // Switching the layer on while rendering changes its flag but does not fetch its tone. A note
  // must then skip the layer with the empty region and still start on the body layer.
  run({{0, parameterEvent(index("detail.on"), 1)}, {16, noteOn(60, 1)}}, 64);
  EXPECT_TRUE(origin->layer(1).on);
  EXPECT_TRUE(origin->layer(1).regionEmpty());
  EXPECT_EQ(activeVoices(1), 0);
  EXPECT_EQ(activeVoices(0), 1);
}

// Each render starts from a fresh engine, so anything random, such as the pulse chance of 60, must
// repeat from the same start. The second run cuts the same frames into different calls. Comparing
// bytes is stricter than comparing floats: it also tells 0.0 from -0.0.
TEST_F(OriginEngine, SplitsAndRunsGiveTheSameBits) {
  const Params rich = {{"detail.on", 1},    {"detail.mode", 1}, {"texture.on", 1}, {"pulse.on", 1},
                       {"pulse.swing", 40}, {"pulse.chance", 60}, {"space", 30},   {"echo", 30},
                       {"motion", 40},      {"s1.body.gain", -12}, {"morphX", 0.3}, {"mod1Src", 1},
                       {"mod1Dst", 6},      {"mod1Amount", 30},   {"body.cutoff", 3000}, {"body.drive", 40}};
  const std::vector<TimedEvent> events = {{100, noteOn(60, 1, 0.8)}, {3000, noteOn(64, 2, 0.5)},
                                          {9000, noteOff(1)},        {20000, noteOff(2)}};
  make(rich);
  const Stereo a = run(events, 30000, 256);
  make(rich);
  const Stereo b = run(events, 30000, -301);
  make(rich);
  const Stereo c = run(events, 30000, 256);
  ASSERT_GT(peak(a), 0.0);
  EXPECT_EQ(std::memcmp(a.left.data(), c.left.data(), a.left.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.right.data(), c.right.data(), a.right.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.left.data(), b.left.data(), a.left.size() * sizeof(float)), 0);
}

// An engine prepared again at another rate sounds as one made at that rate:
// its tones (and all else the rate shapes) are made anew, not kept from the
// first rate with every pitch off by the ratio.
TEST_F(OriginEngine, PreparedAgainAtAnotherRateSoundsAsAFreshEngine) {
  const Params layers = {{"detail.on", 1}, {"texture.on", 1}, {"pulse.on", 1}, {"body.tone", 7},
                         {"space", 20},    {"echo", 20},      {"motion", 20}};
  const std::vector<TimedEvent> events = {{0, noteOn(57, 1, 0.9)}, {7000, noteOn(64, 2, 0.6)}, {16000, noteOff(1)}};
  make(layers, 44100.0);
  const Stereo first = run(events, 4000);
  ASSERT_GT(peak(first), 0.0);
  std::string error;
  // The same object is prepared a second time after it has played, so voices, counters and effect
  // state left from 4000 frames at 44.1 kHz would also break the comparison.
  ASSERT_TRUE(origin->prepare(512, layers, error, 48000.0)) << error;
  const Stereo again = run(events, 24000);
  // This replaces the engine, so the second render of the old one has to be finished before it.
  make(layers, 48000.0);
  const Stereo fresh = run(events, 24000);
  ASSERT_GT(peak(fresh), 0.0);
  EXPECT_EQ(std::memcmp(again.left.data(), fresh.left.data(), fresh.left.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(again.right.data(), fresh.right.data(), fresh.right.size() * sizeof(float)), 0);
}

TEST_F(OriginEngine, AdoptStateOnlyFromASameRateOrigin) {
  ZentOne one;
  std::string error;
  ASSERT_TRUE(one.prepare(512, {}, error, 48000.0));
  make({});
  origin->adoptStateFrom(one);
  EXPECT_EQ(activeVoices(), 0);

  ZentOrigin other;
  ASSERT_TRUE(other.prepare(512, {}, error, 44100.0));
  NoteEvent on = noteOn(60, 1);
  std::vector<float> l(64), r(64);
  other.render(&on, 1, l.data(), r.data(), 64);
  // The other engine has rendered 64 frames with a note on. A counter still at 0 shows that
  // nothing was taken over, not even the position.
  origin->adoptStateFrom(other);
  EXPECT_EQ(activeVoices(), 0);
  EXPECT_EQ(origin->frameCounter(), 0);
}

TEST_F(OriginEngine, AdoptStateKeepsVoicesOfLayersWithTheSameSound) {
  ZentOrigin old;
  std::string error;
  ASSERT_TRUE(old.prepare(512, {{"texture.on", 1}, {"texture.tone", 6}}, error, 48000.0));
  NoteEvent on = noteOn(60, 1);
  std::vector<float> l(512), r(512);
  old.render(&on, 1, l.data(), r.data(), 512);
  // The body layer is alike in both engines, so its voice carries on. The texture layer has
  // another tone, so its voice is dropped along with its grains, which would otherwise read from a
  // different sound.
  make({{"texture.on", 1}, {"texture.tone", 7}});
  origin->adoptStateFrom(old);
  EXPECT_EQ(activeVoices(0), 1);
  EXPECT_EQ(activeVoices(2), 0);
  // The counter comes along too, so the kept voices continue on the same tick grid.
  EXPECT_EQ(origin->frameCounter(), 512);
  const Stereo next = run({}, 256);
  EXPECT_GT(peak(next), 0.0);
  EXPECT_EQ(activeGrains(), 0);
}

TEST_F(OriginEngine, AdoptStateCarriesHeldPerformanceKeys) {
  const struct {
    const char* what;
    Params next;
    bool stutterOn;
    double octave;
  } cases[] = {
      {"same keys", {{"perfKeys", 1}}, true, -12.0},
      {"keys off", {}, false, 0.0},
      {"another base", {{"perfKeys", 1}, {"perfBase", 36}}, false, 0.0},
  };
  for (const auto& c : cases) {
    ZentOrigin old;
    std::string error;
    ASSERT_TRUE(old.prepare(512, {{"perfKeys", 1}}, error, 48000.0));
    // With the default base, 24, key 29 is the half-beat stutter and 31 the octave down, so only
    // key 60 makes a voice. Moving the base to 36 puts both keys below the performance range, and
    // their effect ends as it does with the keys switched off.
    const NoteEvent keys[3] = {noteOn(60, 1), noteOn(29, 2), noteOn(31, 3)};  // a note, stutter, octave down
    std::vector<float> l(512), r(512);
    old.render(keys, 3, l.data(), r.data(), 512);
    make(c.next);
    origin->adoptStateFrom(old);
    EXPECT_EQ(origin->stutterState().on, c.stutterOn) << c.what;
    EXPECT_EQ(origin->stutterState().length, 12000) << c.what;  // an unsounding stutter is kept until it fades
    EXPECT_EQ(origin->octaveShift(), c.octave) << c.what;
    EXPECT_EQ(activeVoices(0), 1) << c.what;
  }
}

TEST_F(OriginEngine, RenderDoesNotAllocate) {
  const Params everything = {{"detail.on", 1},  {"detail.mode", 1}, {"texture.on", 1}, {"pulse.on", 1},
                             {"space", 40},     {"echo", 40},       {"motion", 40},    {"seq", 1},
                             {"perfKeys", 1},   {"s1.body.gain", -6}, {"s2.texture.cutoff", 800},
                             {"mod1Src", 1},    {"mod1Dst", 2},     {"mod1Amount", 40}, {"body.cutoff", 4000}};
  make(everything, 48000.0, 512);
  std::vector<TimedEvent> events;
  for (int n = 0; n < 12; ++n) events.push_back({64 * n, noteOn(48 + n, n + 1)});
  events.push_back({4000, noteOn(29, 100)});  // stutter
  events.push_back({9000, noteOff(100)});
  events.push_back({12000, noteOn(35, 101)});  // kill
  events.push_back({12500, noteOff(101)});
  run(events, 1, 1);  // the first call may touch lazily made processor state
  Stereo out{std::vector<float>(48000), std::vector<float>(48000)};
  // The events are sorted into calls beforehand, since filling vectors allocates; the fixture's
  // run is avoided in the measured part for that reason. Frames become relative to their call:
  // 4000 goes to call 8 at frame 160. The list is in time order, so each call's events are too.
  std::vector<NoteEvent> calls[100];
  for (size_t e = 0; e < events.size(); ++e) {
    NoteEvent ev = events[e].event;
    ev.frame = static_cast<int32_t>(events[e].frame % 480);
    calls[events[e].frame / 480].push_back(ev);
  }
  // Counting starts here, after all buffers exist, and the total is read before any other check.
  zent::test::CountAllocations count;
  for (int c = 0; c < 100; ++c)
    origin->render(calls[c].data(), static_cast<int>(calls[c].size()), out.left.data() + 480 * c,
                   out.right.data() + 480 * c, 480);
  EXPECT_EQ(count.count(), 0);
  // Live grains and a nonzero peak show that the counted calls did real work; a silent engine
  // would pass the count trivially.
  EXPECT_GT(activeGrains(), 0);
  EXPECT_GT(peak(out), 0.0);
}

}  // namespace
}  // namespace zent::instruments::test
