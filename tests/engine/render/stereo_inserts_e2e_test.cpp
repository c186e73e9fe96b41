// zent-engine render with the utility, stereo width, imager, sample delay
// and generator as track inserts: the written 64-bit file against references
// worked here, scaled per channel as the same track renders without them.
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

constexpr int kFrames = 24000;

class StereoInserts : public RenderFixture {
 public:
  // A 64-bit stereo noise source whose samples are exact in single
  // precision (the sample delay's lines hold floats).
  void SetUp() override {
    RenderFixture::SetUp();
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> unit(-0.4, 0.4);
    source.rate = 48000;
    source.channels.assign(2, std::vector<double>(kFrames));
    for (auto& channel : source.channels) {
      for (double& v : channel) v = static_cast<float>(unit(gen));
    }
    std::string error;
    ASSERT_TRUE(writeWav(at("noise.wav"), source, kWavFloat64, kNoDither, 1, error)) << error;
    plain = renderWith("plain", "");
    for (int c = 0; c < 2; ++c) {
      scale[c] = plain.channels[c][100] / source.channels[c][100];
      for (int i = 0; i < kFrames; ++i) ASSERT_NEAR(plain.channels[c][i], scale[c] * source.channels[c][i], 1e-15);
    }
  }

  // The one-track render with the inserts given as JSON.
  Audio renderWith(const std::string& name, const std::string& inserts) {
    const std::string length = std::to_string(kFrames);
    writeText(name + ".json", R"({"version":3,"rate":48000,"frames":)" + length +
                                  R"(,"sources":["noise.wav"],"tracks":[{"clips":[{"source":0,"length":)" + length +
                                  "}]" + (inserts.empty() ? "" : R"(,"inserts":[)" + inserts + "]") + "}]}");
    const RenderRun run = render({at(name + ".json"), at(name + ".wav"), "--bits", "64f"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(jsonMember(run.last(), "ok")->boolean);
    Audio out = readFile(at(name + ".wav"));
    EXPECT_EQ(out.channels.size(), 2u);
    out.channels.resize(2, std::vector<double>(kFrames, 0.0));
    return out;
  }

  // out[c][i] = scale[c] * expected(c, i) for every sample.
  template <typename Expected>
  void expectEverySample(const Audio& out, Expected expected, double tolerance) {
    for (int c = 0; c < 2; ++c) {
      ASSERT_EQ(out.channels[c].size(), static_cast<size_t>(kFrames));
      for (int i = 0; i < kFrames; ++i) ASSERT_NEAR(out.channels[c][i], scale[c] * expected(c, i), tolerance) << c << " " << i;
    }
  }

  Audio source;
  Audio plain;
  double scale[2] = {1.0, 1.0};
};

TEST_F(StereoInserts, UtilityGainAndSwap) {
  const Audio out = renderWith("util", R"({"processor":"zent-util","params":{"gain":-6,"swap":1}})");
  const double g = std::pow(10.0, -6.0 / 20.0);
  const auto& x = source.channels;
  expectEverySample(out, [&](int c, int i) { return g * x[1 - c][i]; }, 1e-15);
}

TEST_F(StereoInserts, WidthZeroWithMidGain) {
  const Audio out = renderWith("width", R"({"processor":"zent-width","params":{"width":0,"mid":-6}})");
  const double g = std::pow(10.0, -6.0 / 20.0);
  const auto& x = source.channels;
  expectEverySample(out, [&](int, int i) { return g * (x[0][i] + x[1][i]) / 2.0; }, 1e-15);
}

TEST_F(StereoInserts, SampleDelayPerChannel) {
  const Audio out =
      renderWith("delay", R"({"processor":"zent-sample-delay","params":{"link":0,"smpL":100,"smpR":37}})");
  const int delay[2] = {100, 37};
  const auto& x = source.channels;
  expectEverySample(out, [&](int c, int i) { return i < delay[c] ? 0.0 : x[c][i - delay[c]]; }, 0.0);
}

// The imager with every band's width at 0 leaves the mid on both sides;
// at its defaults it keeps the level (its crossover's all-pass is flat).
TEST_F(StereoInserts, ImagerRenders) {
  const Audio narrow =
      renderWith("imager", R"({"processor":"zent-imager","params":{"w1":0,"w2":0,"w3":0,"w4":0}})");
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(narrow.channels[0][i] / scale[0], narrow.channels[1][i] / scale[1]) << i;
  const Audio flat = renderWith("flat", R"({"processor":"zent-imager"})");
  for (int c = 0; c < 2; ++c) {
    double a = 0.0, b = 0.0;
    for (int i = 4800; i < kFrames; ++i) a += flat.channels[c][i] * flat.channels[c][i], b += plain.channels[c][i] * plain.channels[c][i];
    EXPECT_NEAR(10.0 * std::log10(a / b), 0.0, 0.1) << c;
  }
}

// The generator replaces the track's signal: a 1 kHz sine at -18 dBFS,
// on the left only.
TEST_F(StereoInserts, GeneratorSine) {
  const Audio out = renderWith("generator", R"({"processor":"zent-generator","params":{"output":1}})");
  const double level = std::pow(10.0, -18.0 / 20.0);
  expectEverySample(
      out, [&](int c, int i) { return c == 0 ? level * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0) : 0.0; },
      1e-12);
}

}  // namespace
}  // namespace zent::engine::test
