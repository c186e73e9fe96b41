// The frame planner of engines 3 and up through the correction core: a
// sharp sung tone lands on the note, vibrato is kept or taken out, the
// retune speed, MIDI targets and flex act, and planning allocates nothing.
// Pitches are measured on the output audio by a windowed DFT peak search.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "tests/engine/tune/main/core_driver.h"
#include "tests/support/allocation_counter.h"

namespace zent::tune::main {
namespace {

constexpr double kRate = 48000;

// A sung-like tone whose pitch follows 452 Hz x 2^(cents(t) / 1200).
std::vector<double> vibratoTone(double centre, double rateHz, double depthCents, double seconds) {
  std::vector<double> x(static_cast<std::size_t>(seconds * kRate));
  double phase = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.3 * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase));
    const double c = depthCents * std::sin(6.283185307179586 * rateHz * static_cast<double>(i) / kRate);
    phase += 6.283185307179586 * centre * std::pow(2, c / 1200) / kRate;
  }
  return x;
}

// Output pitch in cents against 440 Hz, one value per `hop` samples from `from`.
std::vector<double> centsTrack(const std::vector<double>& x, std::size_t from, std::size_t window, std::size_t hop) {
  std::vector<double> track;
  for (std::size_t at = from; at + window <= x.size(); at += hop) {
    track.push_back(cents(peakFrequency(x, at, window, kRate, 440), 440));
  }
  return track;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }

// Depth of a sinusoidal track: sqrt(2) x its standard deviation.
double depth(const std::vector<double>& v) {
  const double m = mean(v);
  double sum = 0;
  for (double x : v) sum += (x - m) * (x - m);
  return std::sqrt(2 * sum / static_cast<double>(v.size()));
}

struct Render {
  Core c;
  std::vector<double> out0, out1;
  std::size_t latency = 0;

  Render(double engine, std::initializer_list<std::pair<int, double>> settings, const std::vector<double>& in) {
    c.set(param::kEngine, engine);
    c.set(param::kScale, 1);
    for (const auto& [row, value] : settings) c.set(row, value);
    c.run(in, in, out0, out1, 128);
    latency = static_cast<std::size_t>(c.core.settings.latencySamples);
  }
};

TEST(TunePlanner, SharpToneSettlesOnTheNoteWithinAFewTenthsOfASecond) {
  for (double engine : {3.0, 20.0, 27.0, 30.0}) {
    const std::vector<double> in = tone(452, 1.0, kRate);
    Render r(engine, {}, in);
    // From 0.3 s after the onset on, every window is within 3 cents of A4.
    for (std::size_t from = r.latency + 14400; from + 4096 <= in.size(); from += 4000) {
      const double f = peakFrequency(r.out0, from, 4096, kRate, 440);
      EXPECT_LT(std::fabs(cents(f, 440)), 3) << "engine " << engine << " at " << from << ": " << f;
    }
    EXPECT_EQ(r.c.core.frames.targetNote, 69) << engine;
  }
}

TEST(TunePlanner, NoteTrackerWithStudioLookAheadLandsOnTheNote) {
  // pro 3 with "decode" in the studio mode runs the 25-state tracker over the look-ahead.
  std::vector<double> in = tone(452, 0.6, kRate);
  const std::vector<double> next = tone(440 * std::pow(2, 3.3 / 12), 0.6, kRate);  // C5 + 30 cents
  in.insert(in.end(), next.begin(), next.end());
  Render r(20, {{param::kStudio, 1}, {param::kPro, 3}, {param::kDecode, 1}}, in);
  ASSERT_EQ(r.c.core.settings.decodeOn, 1);
  EXPECT_GE(r.c.core.planner.tracker.trackerNext, r.c.core.frames.frameCounter);
  EXPECT_LT(std::fabs(cents(peakFrequency(r.out0, r.latency + 14400, 8192, kRate, 440), 440)), 3);
  const double c5 = 440 * std::pow(2, 3.0 / 12);
  EXPECT_LT(std::fabs(cents(peakFrequency(r.out0, r.latency + 28800 + 14400, 8192, kRate, c5), c5)), 3);
  EXPECT_EQ(r.c.core.frames.targetNote, 72);
}

TEST(TunePlanner, VibratoIsKeptOrTakenOut) {
  // 5.5 Hz, +-40 cents around 452 Hz (47 cents sharp of A4).
  const std::vector<double> in = vibratoTone(452, 5.5, 40, 2.0);
  for (double engine : {3.0, 20.0, 27.0, 30.0}) {
    SCOPED_TRACE("engine " + std::to_string(engine));
    Render kept(engine, {{param::kVibrato, 1}}, in);
    const std::vector<double> track = centsTrack(kept.out0, kept.latency + 24000, 1024, 128);
    EXPECT_LT(std::fabs(mean(track)), 8);
    EXPECT_NEAR(depth(track), 40, 10);
    Render removed(engine, {{param::kVibrato, 0}}, in);
    const std::vector<double> flat = centsTrack(removed.out0, removed.latency + 24000, 1024, 128);
    EXPECT_LT(std::fabs(mean(flat)), 8);
    EXPECT_LT(depth(flat), 10);
  }
}

// Seconds from the onset until the output stays within 10 cents of A4.
double timeToNote(const Render& r) {
  const std::size_t hop = 256;
  const std::vector<double> track = centsTrack(r.out0, r.latency, 1024, hop);
  std::size_t settled = track.size();
  for (std::size_t i = track.size(); i-- > 0;) {
    if (std::fabs(track[i]) >= 10) break;
    settled = i;
  }
  return static_cast<double>(settled * hop + 512) / kRate;
}

TEST(TunePlanner, RetuneSpeedSetsHowFastTheNoteIsReached) {
  const std::vector<double> in = tone(452, 1.5, kRate);
  for (double engine : {3.0, 20.0}) {
    SCOPED_TRACE("engine " + std::to_string(engine));
    const double fast = timeToNote(Render(engine, {{param::kRetune, 0}}, in));
    const double slow = timeToNote(Render(engine, {{param::kRetune, 200}}, in));
    EXPECT_LT(fast, 0.15);
    // A 200 ms time constant from 47 cents to 10 cents takes ln(4.7) x 0.2 = 0.31 s more.
    EXPECT_GT(slow, fast + 0.2);
    EXPECT_LT(slow, 0.5);
  }
}

TEST(TunePlanner, MidiNoteAndFlex) {
  {
    SCOPED_TRACE("a MIDI note pulls 380 Hz to G4");
    const std::vector<double> in = tone(380, 1.0, kRate);
    Render r(20, {{param::kMidi, 1}, {param::kMidiNote, 67}}, in);
    const double f = peakFrequency(r.out0, r.latency + 24000, 8192, kRate, 392);
    EXPECT_LT(std::fabs(cents(f, 392)), 5) << f;
    EXPECT_EQ(r.c.core.frames.targetNote, 67);
  }
  {
    SCOPED_TRACE("flex 1 leaves a 20-cent deviation alone, flex 0 corrects it");
    const double sung = 440 * std::pow(2, 0.2 / 12);
    const std::vector<double> in = tone(sung, 1.0, kRate);
    Render loose(20, {{param::kFlex, 1}}, in);
    EXPECT_LT(std::fabs(cents(peakFrequency(loose.out0, loose.latency + 24000, 8192, kRate, sung), sung)), 3);
    Render tight(20, {{param::kFlex, 0}}, in);
    EXPECT_LT(std::fabs(cents(peakFrequency(tight.out0, tight.latency + 24000, 8192, kRate, 440), 440)), 3);
  }
}

TEST(TunePlanner, UnvoicedGapsKeepOrDropTheNote) {
  // 0.5 s of tone, a gap, then the tone again: a 0.1 s gap keeps the target,
  // a 0.5 s gap drops it (checked at the end of the gap).
  for (const auto& [gap, kept] : std::vector<std::pair<double, bool>>{{0.1, true}, {0.5, false}}) {
    std::vector<double> in = tone(452, 0.5, kRate);
    Core c;
    c.set(param::kEngine, 20);
    c.set(param::kScale, 1);
    std::vector<double> out0, out1;
    c.run(in, in, out0, out1, 128);
    const std::vector<double> silence(static_cast<std::size_t>(gap * kRate), 0.0);
    c.run(silence, silence, out0, out1, 128);
    EXPECT_EQ(c.core.frames.targetNote >= 0, kept) << gap;
    EXPECT_EQ(c.core.frames.correction != 0, kept) << gap;
  }
}

struct DelayCase {
  std::string name;
  std::vector<std::pair<int, double>> settings;
  std::size_t latency;
};

TEST(TunePlanner, MixZeroIsTheExactlyDelayedInputAtEveryLatency) {
  const std::vector<DelayCase> cases = {
      {"mode 2, engine 6", {{param::kEngine, 6}, {param::kMode, 2}}, 32},
      {"mode 2, engine 3", {{param::kEngine, 3}, {param::kMode, 2}, {param::kLive32, 0}}, 128},
      {"mode 2, engine 3, live32", {{param::kEngine, 3}, {param::kMode, 2}, {param::kLive32, 1}}, 32},
      {"studio, type 4 (look-ahead 0.09 s)", {{param::kEngine, 4}, {param::kStudio, 1}, {param::kType, 4}}, 6300},
      {"studio look-ahead, type 4",
       {{param::kEngine, 4}, {param::kStudio, 1}, {param::kType, 4}, {param::kStudioLook, 1}}, 9360},
      {"studio look-ahead, type 4, engine 20",
       {{param::kEngine, 20}, {param::kStudio, 1}, {param::kType, 4}, {param::kStudioLook, 1}}, 9360},
  };
  const std::vector<double> in0 = vibratoTone(452, 5.5, 40, 0.6), in1 = tone(300, 0.6, kRate);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    core.set(param::kScale, 1);
    for (const auto& [row, value] : c.settings) core.set(row, value);
    core.set(param::kMix, 0);
    std::vector<double> out0, out1;
    core.run(in0, in1, out0, out1, 128);
    ASSERT_EQ(static_cast<std::size_t>(core.core.settings.latencySamples), c.latency);
    for (std::size_t i = 200; i < in0.size(); ++i) {
      const double d0 = i >= c.latency ? in0[i - c.latency] : 0, d1 = i >= c.latency ? in1[i - c.latency] : 0;
      ASSERT_EQ(out0[i], static_cast<double>(static_cast<float>(d0))) << i;
      ASSERT_EQ(out1[i], static_cast<double>(static_cast<float>(d1))) << i;
    }
  }
}

TEST(TunePlanner, ClicksPassWhileTheVoiceIsCorrectedWithShiftedFormants) {
  // A sharp voice with air above 6 kHz (7 and 9.5 kHz partials) and a click at
  // 0.7 s, its formants shifted up 3 semitones.
  std::vector<double> in = tone(452, 1.2, kRate);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    in[i] += 0.02 * std::sin(6.283185307179586 * 7000 * t) + 0.015 * std::sin(6.283185307179586 * 9500 * t);
  }
  const std::size_t clickAt = 33600;
  in[clickAt] += 0.9;
  Render r(20, {{param::kFormant, 3}}, in);
  const std::size_t from = r.latency + 38400;  // 0.8 s on, past the click
  ASSERT_LE(from + 8192, in.size());
  EXPECT_LT(std::fabs(cents(peakFrequency(r.out0, from, 8192, kRate, 440), 440)), 3);
  // The click comes out at its time, one latency later.
  std::size_t peak = 0;
  for (std::size_t i = r.latency + clickAt - 2400; i < r.latency + clickAt + 2400; ++i) {
    if (std::fabs(r.out0[i]) > std::fabs(r.out0[peak])) peak = i;
  }
  EXPECT_NEAR(static_cast<double>(peak), static_cast<double>(r.latency + clickAt), 2);
  EXPECT_GT(std::fabs(r.out0[peak]), 0.9);
}

TEST(TunePlanner, PlanningAllocatesNothing) {
  for (double engine : {3.0, 20.0, 30.0}) {
    Core c;
    c.set(param::kEngine, engine);
    c.set(param::kScale, 1);
    const std::vector<double> in = vibratoTone(452, 5.5, 40, 0.6);
    std::vector<double> out0(in.size()), out1(in.size());
    c.run(in, in, out0, out1);
    const zent::test::CountAllocations count;
    for (std::size_t at = 0; at + 128 <= in.size(); at += 128) {
      c.core.correctBlock(in.data() + at, in.data() + at, out0.data() + at, out1.data() + at, 0, 128);
    }
    EXPECT_EQ(count.count(), 0) << engine;
  }
}

}  // namespace
}  // namespace zent::tune::main
