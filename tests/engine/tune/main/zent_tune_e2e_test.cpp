// zent-engine render of one-track graphs with a "zent-tune" insert whose
// latency is not declared, so the file shows the true delay: with "mix" 0
// the file is the input delayed by the processor's latency, bit for bit;
// engines 1, 2, 3, 20, 27 and 30 take a sung-like voice 46 cents sharp onto its note and
// keep a vibrato's depth, or take it out with "vibrato" 0 (numpy's pitch
// track, the first corrector's pitch_track.py); a slow retune reaches the
// note later; a MIDI note and flex set the target; shifted formants keep the
// air above 6 kHz as the grains weight it, and a click on time; after a long
// digital silence the output is exact zeros and picks the voice up again on
// time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/engine/tune/first/sung_tone.h"
#include "tests/engine/tune/tune_render.h"

namespace zent::engine::test {
namespace {

using Params = TuneParams;
using zent::tune::test::sungTone;

class ZentTuneRender : public TuneRenderFixture {
 protected:
  ZentTuneRender() : TuneRenderFixture("zent-tune") {}
};

TEST_F(ZentTuneRender, MixZeroWritesTheDelayedInput) {
  struct Case {
    Params params;
    int32_t rate;
    int latency;  // worked by hand from the latency rule
  };
  const Case cases[] = {
      {{{"mix", 0}}, 48000, 874},                                 // Alto/Tenor: 437 + 437
      {{{"mix", 0}, {"mode", 2}, {"engine", 1}}, 48000, 128},     // 4 / 1500 s
      {{{"mix", 0}, {"mode", 0}, {"type", 4}}, 48000, 1500},      // the bass voice's longest period
      {{{"mix", 0}}, 44100, 802},                                 // 401 + 401
      {{{"mix", 0}, {"engine", 2}, {"mode", 2}}, 48000, 128},
      {{{"mix", 0}, {"engine", 6}, {"mode", 2}}, 48000, 32},
      {{{"mix", 0}, {"engine", 3}, {"mode", 2}}, 48000, 128},
      {{{"mix", 0}, {"engine", 3}, {"mode", 2}, {"live32", 1}}, 48000, 32},
      {{{"mix", 0}, {"engine", 4}, {"studio", 1}, {"type", 4}}, 48000, 6300},
      {{{"mix", 0}, {"engine", 4}, {"studio", 1}, {"type", 4}, {"studioLook", 1}}, 48000, 9360},
      {{{"mix", 0}, {"engine", 20}, {"studio", 1}, {"type", 4}, {"studioLook", 1}}, 48000, 9360},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(latencyOf(c.params, c.rate), c.latency);
    const auto voice = sungTone([](double t) { return 300 + 100 * t; }, c.rate / 2, c.rate);
    SCOPED_TRACE("latency " + std::to_string(c.latency));
    const Audio out = renderVoice(voice, c.params, c.rate);
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.channels[0].size(), voice.size());
    for (size_t ch = 0; ch < 2; ++ch) {
      const double gain = ch == 0 ? 1.0 : 0.8;
      for (size_t i = 0; i < voice.size(); ++i) {
        const double expected =
            i >= static_cast<size_t>(c.latency)
                ? static_cast<float>(static_cast<float>(voice[i - static_cast<size_t>(c.latency)] * gain))
                : 0.0;
        ASSERT_EQ(out.channels[ch][i], expected) << "channel " << ch << " frame " << i;
      }
    }
  }
}

TEST_F(ZentTuneRender, ASharpVoiceSettlesOnItsNote) {
  // 452 Hz is 46 cents above A4; C major takes it to 440 Hz.
  const double onset = 0.1;
  const auto voice = sungTone([onset](double t) { return t < onset ? 0.0 : 452.0; }, 48000 * 3 / 2);
  const std::vector<double> input = pitchTrack(voice, 380, 520);
  for (double engine : {1.0, 2.0, 3.0, 20.0, 27.0, 30.0}) {
    SCOPED_TRACE("engine " + std::to_string(engine));
    const Params params = {{"key", 0}, {"scale", 1}, {"engine", engine}};
    const int latency = latencyOf(params);
    const Audio out = renderVoice(voice, params);
    ASSERT_EQ(out.channels.size(), 2u);
    std::vector<double> aligned(out.channels[0].begin() + latency, out.channels[0].end());
    const std::vector<double> track = pitchTrack(aligned, 380, 520);
    ASSERT_GT(track.size(), 100u);
    int checked = 0;
    for (size_t k = 0; k < track.size(); ++k) {
      const double start = windowStart(k);
      if (start < onset + 0.25) continue;  // the window begins after the settling time
      EXPECT_NEAR(cents(track[k], 440), 0, 3) << "window at " << start << " s";
      EXPECT_NEAR(cents(input[k], 452), 0, 1);
      ++checked;
    }
    EXPECT_GT(checked, 80);
  }
}

TEST_F(ZentTuneRender, VibratoKeepsItsDepthAroundTheNote) {
  // 5.5 Hz, +-40 cents around 452 Hz, for 2.5 s: "vibrato" 1 keeps its depth,
  // "vibrato" 0 takes most of it out.
  const auto voice =
      sungTone([](double t) { return t < 0.1 ? 0.0 : 452 * std::pow(2.0, 40 * std::sin(2 * M_PI * 5.5 * t) / 1200); },
               48000 * 5 / 2);
  const Vibrato in = vibrato(pitchTrack(voice, 380, 520), 452, 0.6, 2.3);
  struct Case {
    double engine, amount;
  };
  const Case cases[] = {{1, 1}, {2, 1}, {3, 1}, {20, 1}, {27, 1}, {30, 1}, {3, 0}, {20, 0}, {27, 0}, {30, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("engine " + std::to_string(c.engine) + ", vibrato " + std::to_string(c.amount));
    const Params params = {{"key", 0}, {"scale", 1}, {"engine", c.engine}, {"vibrato", c.amount}};
    const int latency = latencyOf(params);
    const Audio out = renderVoice(voice, params);
    ASSERT_EQ(out.channels.size(), 2u);
    std::vector<double> aligned(out.channels[0].begin() + latency, out.channels[0].end());
    const Vibrato v = vibrato(pitchTrack(aligned, 380, 520), 440, 0.6, 2.3);
    EXPECT_NEAR(v.meanCents, 0, 8);
    if (c.amount == 1) {
      EXPECT_NEAR(v.depthCents, in.depthCents, 0.25 * in.depthCents);
    } else {
      EXPECT_LT(v.depthCents, 0.25 * in.depthCents);
    }
    std::printf("engine %g, vibrato %g: input depth %.1f cents, output mean %.2f depth %.1f cents\n", c.engine,
                c.amount, in.depthCents, v.meanCents, v.depthCents);
  }
}

// Seconds from `onset` until the pitch track stays within `tolerance` cents
// of `reference` to the end (window start times).
double settlingTime(const std::vector<double>& track, double reference, double tolerance, double onset) {
  size_t settled = track.size();
  for (size_t k = track.size(); k-- > 0 && windowStart(k) >= onset;) {
    if (std::fabs(cents(track[k], reference)) >= tolerance) break;
    settled = k;
  }
  return windowStart(settled) - onset;
}

TEST_F(ZentTuneRender, SlowRetuneReachesTheNoteLater) {
  // A 200 ms time constant takes the 46 cents to 10 in ln(4.6) x 0.2 = 0.31 s.
  const double onset = 0.1;
  const auto voice = sungTone([onset](double t) { return t < onset ? 0.0 : 452.0; }, 48000 * 6 / 5);
  for (double engine : {3.0, 20.0, 27.0, 30.0}) {
    SCOPED_TRACE("engine " + std::to_string(engine));
    double reach[2] = {};
    for (int k = 0; k < 2; ++k) {
      const Params params = {{"key", 0}, {"scale", 1}, {"engine", engine}, {"retune", k == 0 ? 0.0 : 200.0}};
      const int latency = latencyOf(params);
      const Audio out = renderVoice(voice, params);
      ASSERT_EQ(out.channels.size(), 2u);
      std::vector<double> aligned(out.channels[0].begin() + latency, out.channels[0].end());
      reach[k] = settlingTime(pitchTrack(aligned, 380, 520), 440, 10, onset);
    }
    std::printf("engine %g: within 10 cents after %.3f s (retune 0), %.3f s (retune 200)\n", engine, reach[0],
                reach[1]);
    EXPECT_LT(reach[0], 0.1);
    EXPECT_GT(reach[1], reach[0] + 0.15);
    EXPECT_LT(reach[1], 0.6);
  }
}

TEST_F(ZentTuneRender, MidiNoteAndFlex) {
  struct Case {
    const char* name;
    double sung;
    Params params;
    double expected;  // Hz
  };
  const double twentyCentsSharp = 440 * std::pow(2.0, 20.0 / 1200);
  const Case cases[] = {
      {"a MIDI note pulls 380 Hz to G4", 380, {{"midi", 1}, {"midiNote", 67}}, 392},
      {"flex 1 leaves a 20-cent deviation alone", twentyCentsSharp, {{"flex", 1}}, twentyCentsSharp},
      {"flex 0 corrects it", twentyCentsSharp, {{"flex", 0}}, 440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto voice = sungTone([&c](double t) { return t < 0.1 ? 0.0 : c.sung; }, 48000);
    Params params = {{"key", 0}, {"scale", 1}, {"engine", 20}};
    params.insert(params.end(), c.params.begin(), c.params.end());
    const int latency = latencyOf(params);
    const Audio out = renderVoice(voice, params);
    ASSERT_EQ(out.channels.size(), 2u);
    std::vector<double> aligned(out.channels[0].begin() + latency, out.channels[0].end());
    const std::vector<double> track = pitchTrack(aligned, c.expected - 60, c.expected + 60);
    int checked = 0;
    for (size_t k = 0; k < track.size(); ++k) {
      if (windowStart(k) < 0.4 || windowStart(k) + 2048.0 / 48000 > 1.0) continue;
      EXPECT_NEAR(cents(track[k], c.expected), 0, 3) << "window at " << windowStart(k) << " s";
      ++checked;
    }
    EXPECT_GT(checked, 40);
  }
}

// Energy of x[from, from + n) above 6 kHz: the Hann-windowed DFT bins from
// 6 kHz to 23.9 kHz (Goertzel), summed.
double energyAboveSixKilohertz(const std::vector<double>& x, size_t from, size_t n) {
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = x[from + i] * (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / n));
  double total = 0;
  for (size_t b = 6000 * n / 48000; b <= 23900 * n / 48000; ++b) {
    const double coeff = 2 * std::cos(2 * M_PI * static_cast<double>(b) / static_cast<double>(n));
    double s1 = 0, s2 = 0;
    for (double v : w) {
      const double s = v + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    total += s1 * s1 + s2 * s2 - coeff * s1 * s2;
  }
  return total;
}

TEST_F(ZentTuneRender, ShiftedFormantsKeepTheAirAndTheClick) {
  // A voice 46 cents sharp with air at 18 and 25 times its fundamental and
  // a click at 0.7 s. Above 6 kHz the output is the input's high band
  // weighted by the window sum of the grains (no level match there). The
  // grains reach one source period read at the formant ratio s, P / s, and
  // lie one output period E apart; raised-cosine windows of reach 0.819 E
  // (s = 2^(3/12), P / E = 440 / 452) sum to a weight whose mean square is
  // -1.64 dB (worked in numpy), and to -0.23 dB for s = 1 (reach 0.973 E).
  const double onset = 0.1, clickAt = 0.7;
  auto voice = sungTone([onset](double t) { return t < onset ? 0.0 : 452.0; }, 48000 * 6 / 5);
  for (size_t i = static_cast<size_t>(onset * 48000); i < voice.size(); ++i) {
    const double t = static_cast<double>(i) / 48000 - onset;
    voice[i] += 0.02 * std::sin(2 * M_PI * 18 * 452 * t) + 0.015 * std::sin(2 * M_PI * 25 * 452 * t);
  }
  const size_t click = static_cast<size_t>(clickAt * 48000);
  voice[click] += 0.9;
  const size_t from = 16800, n = 8192;  // 0.35 s to 0.52 s
  const double inputAir = energyAboveSixKilohertz(voice, from, n);
  struct Case {
    double formant, airDb, tolerance;
  };
  for (const Case& c : {Case{0, -0.23, 0.5}, Case{3, -1.64, 0.5}}) {
    SCOPED_TRACE("formant " + std::to_string(c.formant));
    const Params params = {{"key", 0}, {"scale", 1}, {"engine", 20}, {"formant", c.formant}};
    const int latency = latencyOf(params);
    const Audio out = renderVoice(voice, params);
    ASSERT_EQ(out.channels.size(), 2u);
    const std::vector<double>& y = out.channels[0];
    const double airDb = 10 * std::log10(energyAboveSixKilohertz(y, from + static_cast<size_t>(latency), n) / inputAir);
    std::printf("formant %g: energy above 6 kHz %+.2f dB\n", c.formant, airDb);
    EXPECT_NEAR(airDb, c.airDb, c.tolerance);
    // The click comes out at its time, one latency later.
    size_t peak = click;
    for (size_t i = click + static_cast<size_t>(latency) - 2400; i < click + static_cast<size_t>(latency) + 2400; ++i) {
      if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
    }
    EXPECT_NEAR(static_cast<double>(peak), static_cast<double>(click + static_cast<size_t>(latency)), 2);
    EXPECT_GT(std::fabs(y[peak]), 0.8);
    // The fundamental is corrected around the click.
    std::vector<double> aligned(y.begin() + latency, y.end());
    const std::vector<double> track = pitchTrack(aligned, 380, 520);
    int checked = 0;
    for (size_t k = 0; k < track.size(); ++k) {
      if (windowStart(k) < onset + 0.25) continue;
      EXPECT_NEAR(cents(track[k], 440), 0, 3) << "window at " << windowStart(k) << " s";
      ++checked;
    }
    EXPECT_GT(checked, 60);
  }
}

TEST_F(ZentTuneRender, SilenceGoesIdleAndTheVoiceReturnsOnTime) {
  // 0.5 s of voice, 1 s of digital silence (more than the 16384 samples that
  // prime the rings), 0.5 s of voice again.
  const auto voice = sungTone(
      [](double t) { return t < 0.5 || t >= 1.5 ? 220 * std::pow(2.0, 0.3 / 12) : 0.0; }, 48000 * 2);
  const Params params = {{"key", 0}, {"scale", 1}};
  const int latency = latencyOf(params);
  const Audio out = renderVoice(voice, params);
  ASSERT_EQ(out.channels.size(), 2u);
  // Exact zeros from well after the voice stopped until it returns.
  const size_t quietFrom = 48000 / 2 + 16384 + static_cast<size_t>(latency) + 4800;
  const size_t back = 48000 * 3 / 2 + static_cast<size_t>(latency);
  for (size_t ch = 0; ch < 2; ++ch) {
    for (size_t i = quietFrom; i < back; ++i) ASSERT_EQ(out.channels[ch][i], 0.0) << ch << " " << i;
  }
  // The returning voice comes out exactly one latency late, and corrected
  // (30 cents sharp of A3 onto A3).
  double first = 0;
  for (size_t i = back; i < back + 48; ++i) first = std::max(first, std::fabs(out.channels[0][i]));
  EXPECT_GT(first, 0);
  std::vector<double> aligned(out.channels[0].begin() + latency, out.channels[0].end());
  const std::vector<double> track = pitchTrack(aligned, 180, 260);
  int checked = 0;
  for (size_t k = 0; k < track.size(); ++k) {
    const double start = windowStart(k);
    if (start < 1.5 + 0.25 || start + 2048.0 / 48000 > 2.0) continue;
    EXPECT_NEAR(cents(track[k], 220), 0, 3) << "window at " << start << " s";
    ++checked;
  }
  EXPECT_GT(checked, 15);
}

}  // namespace
}  // namespace zent::engine::test
