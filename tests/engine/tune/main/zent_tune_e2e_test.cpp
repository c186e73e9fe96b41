// zent-engine render of one-track graphs with a "zent-tune" insert whose
// latency is not declared, so the file shows the true delay: with "mix" 0
// the file is the input delayed by the processor's latency, bit for bit;
// engines 1, 2, 3, 20, 27 and 30 take a sung-like voice 46 cents sharp onto its note and
// keep a vibrato's depth (numpy's pitch track, the first corrector's
// pitch_track.py); after a long digital silence the output is exact zeros
// and picks the voice up again on time.
#include <gtest/gtest.h>

#include <cmath>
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
  // 5.5 Hz, +-40 cents around 452 Hz, for 2.5 s.
  const auto voice =
      sungTone([](double t) { return t < 0.1 ? 0.0 : 452 * std::pow(2.0, 40 * std::sin(2 * M_PI * 5.5 * t) / 1200); },
               48000 * 5 / 2);
  const Vibrato in = vibrato(pitchTrack(voice, 380, 520), 452, 0.6, 2.3);
  for (double engine : {1.0, 2.0, 3.0, 20.0, 27.0, 30.0}) {
    SCOPED_TRACE("engine " + std::to_string(engine));
    const Params params = {{"key", 0}, {"scale", 1}, {"engine", engine}};
    const int latency = latencyOf(params);
    const Audio out = renderVoice(voice, params);
    ASSERT_EQ(out.channels.size(), 2u);
    std::vector<double> aligned(out.channels[0].begin() + latency, out.channels[0].end());
    const Vibrato v = vibrato(pitchTrack(aligned, 380, 520), 440, 0.6, 2.3);
    EXPECT_NEAR(v.meanCents, 0, 8);
    EXPECT_NEAR(v.depthCents, in.depthCents, 0.25 * in.depthCents);
    std::printf("engine %g: input depth %.1f cents, output mean %.2f depth %.1f cents\n", engine, in.depthCents,
                v.meanCents, v.depthCents);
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
