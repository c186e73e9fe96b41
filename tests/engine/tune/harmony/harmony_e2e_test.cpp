// zent-engine render of one-track stereo graphs at 48 kHz with a
// "zent-tune-harmony" insert over a sung-like C4: the voices' pitches read by
// numpy (tests/engine/tune/offline/spectrum.py) and their pans from the band
// energies of each side; without voices the lead is the input delayed by
// exactly the voices' delay (the insert declared without latency); an
// unknown parameter is refused with the graph reader's line.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/processors/insert_graph.h"
#include "tests/engine/render/render_fixture.h"
#include "tests/engine/tune/harmony/harmonic_tone.h"
#include "tests/engine/tune/offline/spectrum.h"

namespace zent::engine::test {
namespace {

using HarmonyRender = RenderFixture;

constexpr int32_t kFrames = 144000;  // 3 s
constexpr double kE4 = 329.63, kG4 = 392.00, kC3 = 130.81;

class HarmonyRenders : public RenderFixture {
 public:
  void SetUp() override {
    RenderFixture::SetUp();
    Audio input;
    input.rate = 48000;
    const std::vector<double> tone = zent::test::harmonicTone(261.6255653005986, kFrames);
    input.channels = {tone, tone};
    std::string error;
    ASSERT_TRUE(writeWav(at("in.wav"), input, kWavFloat32, kNoDither, 1, error)) << error;
    source = readFile(at("in.wav")).channels;  // as float32 stored it
  }

  // The rendered channels with the insert's latency declared (or 0).
  std::vector<std::vector<double>> renderWith(const Params& params, bool declareLatency) {
    const int latency = declareLatency ? latencyOf("zent-tune-harmony", params) : 0;
    writeText("g.json", insertGraph("zent-tune-harmony", params, latency, kFrames));
    const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f", "--dither", "none"});
    EXPECT_EQ(run.status, 0);
    const Audio out = readFile(at("out.wav"));
    EXPECT_EQ(out.channels.size(), 2u);
    return out.channels;
  }

  // numpy's readings of the last two seconds of a channel (the voices sound
  // by then).
  static std::vector<double> readings(const std::vector<double>& channel, const std::vector<std::string>& requests) {
    const std::vector<float> tail(channel.begin() + kFrames / 3, channel.end());
    return zent::test::spectrumReadings(tail, 48000, requests);
  }

  static double cents(double measured, double target) { return 1200 * std::log2(measured / target); }

  std::vector<std::vector<double>> source;
};

TEST_F(HarmonyRenders, DefaultsAddTheThirdAndTheFifthAtTheirPans) {
  const auto out = renderWith({}, true);
  const std::vector<std::string> requests = {"peak", "300", "360", "peak", "370", "420", "band", "320", "340",
                                             "band", "382", "402"};
  const std::vector<double> left = readings(out[0], requests), right = readings(out[1], requests);
  for (const auto& side : {left, right}) {
    EXPECT_NEAR(cents(side[0], kE4), 0, 15) << side[0];
    EXPECT_NEAR(cents(side[1], kG4), 0, 15) << side[1];
  }
  // right / left amplitude = tan((pan + 1) pi / 4): 0.560 at -0.35, 1.786 at +0.35.
  EXPECT_NEAR(std::sqrt(right[2] / left[2]), 0.560, 0.05 * 0.560);
  EXPECT_NEAR(std::sqrt(right[3] / left[3]), 1.786, 0.05 * 1.786);
}

TEST_F(HarmonyRenders, OctaveBelowAndSolo) {
  const auto octave = renderWith({{"hv1Int", 0}, {"hv2", 0}}, true);
  EXPECT_NEAR(cents(readings(octave[0], {"peak", "110", "150"})[0], kC3), 0, 15);

  // Soloing voice 2 leaves only the fifth: the lead and the third are gone.
  const auto solo = renderWith({{"hv2Solo", 1}}, true);
  for (const auto& channel : solo) {
    const std::vector<double> bands =
        readings(channel, {"band", "382", "402", "band", "250", "272", "band", "320", "340", "peak", "100", "1000"});
    EXPECT_LT(bands[1], 1e-4 * bands[0]);  // the lead alone would be several times the fifth
    EXPECT_LT(bands[2], 1e-4 * bands[0]);
    EXPECT_NEAR(cents(bands[3], kG4), 0, 15);
  }
}

TEST_F(HarmonyRenders, WithoutVoicesTheLeadIsTheInputDelayedExactly) {
  struct Case {
    Params params;
    int delay;
  };
  const Case cases[] = {
      {{{"hv1", 0}, {"hv2", 0}}, 1004},
      {{{"hv1", 0}, {"hv2", 0}, {"type", 0}}, 631},
      {{{"hv1", 0}, {"hv2", 0}, {"type", 2}}, 1380},
      {{{"hv1", 0}, {"hv2", 0}, {"hTight", 0}}, 0},
  };
  for (const Case& c : cases) {
    const auto out = renderWith(c.params, false);
    for (size_t ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(out[ch].size(), static_cast<size_t>(kFrames));
      for (int i = 0; i < kFrames; ++i) {
        const double want = i >= c.delay ? source[ch][static_cast<size_t>(i - c.delay)] : 0.0;
        ASSERT_EQ(out[ch][static_cast<size_t>(i)], want) << "delay " << c.delay << " channel " << ch << " frame " << i;
      }
    }
  }
}

TEST_F(HarmonyRender, AnUnknownParameterIsRefusedWithTheGraphReadersLine) {
  writeSource("in.wav", 2, 4800);
  writeText("g.json", insertGraph("zent-tune-harmony", {{"hv5", 1}}, 0, 4800));
  const RenderRun run = render({at("g.json"), at("out.wav")});
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_FALSE(jsonMember(run.last(), "ok")->boolean);
  EXPECT_EQ(text(run.last(), "error"), at("g.json") + ": track 0: an insert: zent-tune-harmony has no parameter hv5");
  EXPECT_FALSE(std::filesystem::exists(at("out.wav")));
}

}  // namespace
}  // namespace zent::engine::test
