// zent-engine render of one-track graphs with a "zent-tune-1" insert whose
// latency is not declared, so the file shows the true delay: with "mix" 0
// the file is the input delayed by the processor's latency; a sung-like
// voice 46 cents sharp comes out on its note (numpy's pitch track,
// pitch_track.py beside this file), with its vibrato kept, removed or
// doubled; an
// unknown parameter is refused with the graph reader's line.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/tune/first/sung_tone.h"
#include "tests/engine/tune/tune_render.h"

namespace zent::engine::test {
namespace {

using Params = TuneParams;
using zent::tune::test::sungTone;

constexpr int32_t kRate = 48000;

class TuneRender : public TuneRenderFixture {
 protected:
  TuneRender() : TuneRenderFixture("zent-tune-1") {}
};

std::string graph(const Params& params, int32_t frames) { return tuneGraph("zent-tune-1", params, frames, kRate); }

TEST_F(TuneRender, MixZeroWritesTheDelayedInput) {
  const auto voice = sungTone([](double t) { return 300 + 100 * t; }, 24000);
  for (double mode : {0.0, 1.0, 2.0}) {
    const Params params = {{"mix", 0}, {"mode", mode}};
    const int latency = latencyOf(params);
    SCOPED_TRACE("mode " + std::to_string(mode) + " latency " + std::to_string(latency));
    const Audio out = renderVoice(voice, params);
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.channels[0].size(), voice.size());
    for (size_t c = 0; c < 2; ++c) {
      const double gain = c == 0 ? 1.0 : 0.8;
      for (size_t i = 0; i < voice.size(); ++i) {
        const double expected =
            i >= static_cast<size_t>(latency) ? static_cast<float>(static_cast<float>(voice[i - latency] * gain)) : 0.0;
        ASSERT_EQ(out.channels[c][i], expected) << "channel " << c << " frame " << i;
      }
    }
  }
}

TEST_F(TuneRender, ASharpVoiceSettlesOnItsNote) {
  // 452 Hz is 46 cents above A4; C major takes it to 440 Hz.
  const double onset = 0.1;
  const auto voice = sungTone([onset](double t) { return t < onset ? 0.0 : 452.0; }, kRate * 3 / 2);
  const Params params = {{"key", 0}, {"scale", 1}};
  const int latency = latencyOf(params);
  const Audio out = renderVoice(voice, params);
  ASSERT_EQ(out.channels.size(), 2u);
  std::vector<double> aligned(out.channels[0].begin() + latency, out.channels[0].end());
  const std::vector<double> track = pitchTrack(aligned, 380, 520);
  const std::vector<double> input = pitchTrack(voice, 380, 520);
  ASSERT_GT(track.size(), 100u);
  int checked = 0;
  for (size_t k = 0; k < track.size(); ++k) {
    const double start = k * 480.0 / kRate;
    if (start < onset + 0.25) continue;  // the window begins after the settling time
    EXPECT_NEAR(cents(track[k], 440), 0, 3) << "window at " << start << " s";
    EXPECT_NEAR(cents(input[k], 452), 0, 1);
    ++checked;
  }
  EXPECT_GT(checked, 80);
}

TEST_F(TuneRender, VibratoIsKeptRemovedOrDoubled) {
  // 5.5 Hz, +-40 cents around 452 Hz, for 2.5 s.
  const auto voice =
      sungTone([](double t) { return t < 0.1 ? 0.0 : 452 * std::pow(2.0, 40 * std::sin(2 * M_PI * 5.5 * t) / 1200); },
               kRate * 5 / 2);
  const std::vector<double> input = pitchTrack(voice, 380, 520);
  const Vibrato in = vibrato(input, 452, 0.6, 2.3);
  for (double amount : {1.0, 0.0, 2.0}) {
    SCOPED_TRACE("vibrato " + std::to_string(amount));
    const Params params = {{"key", 0}, {"scale", 1}, {"vibrato", amount}};
    const int latency = latencyOf(params);
    const Audio out = renderVoice(voice, params);
    ASSERT_EQ(out.channels.size(), 2u);
    std::vector<double> aligned(out.channels[0].begin() + latency, out.channels[0].end());
    const Vibrato v = vibrato(pitchTrack(aligned, 380, 520), 440, 0.6, 2.3);
    EXPECT_NEAR(v.meanCents, 0, 8);
    if (amount == 0) {
      EXPECT_LT(v.depthCents, 0.35 * in.depthCents);
    } else {
      EXPECT_NEAR(v.depthCents, amount * in.depthCents, 0.25 * amount * in.depthCents);
    }
    std::printf("vibrato %g: input depth %.1f cents, output mean %.2f depth %.1f cents\n", amount, in.depthCents,
                v.meanCents, v.depthCents);
  }
}

TEST_F(TuneRender, AnUnknownParameterIsRefused) {
  writeSource("in.wav", 2, 4800);
  writeText("g.json", graph({{"studioLook", 1}}, 4800));
  const RenderRun run = render({at("g.json"), at("out.wav")});
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_FALSE(jsonMember(run.last(), "ok")->boolean);
  EXPECT_EQ(text(run.last(), "error"), at("g.json") + ": track 0: an insert: zent-tune-1 has no parameter studioLook");
  EXPECT_FALSE(std::filesystem::exists(at("out.wav")));
}

}  // namespace
}  // namespace zent::engine::test
