// zent-engine render of one-track graphs with an air enhancer insert whose
// latency is declared and led in: at zero settings the written 64-bit file
// is the input itself (the insert is a pure delay of its stated latency);
// at the defaults the render succeeds and the signal stays in place.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/processors/insert_graph.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using AirRender = RenderFixture;

constexpr int32_t kFrames = 12000;

TEST_F(AirRender, ZeroSettingsWriteTheInputBackAndDefaultsRender) {
  Audio input;
  input.rate = 48000;
  input.channels.assign(2, std::vector<double>(kFrames, 0.0));
  std::mt19937 random(7);
  std::uniform_real_distribution<float> level(-0.4f, 0.4f);
  for (auto& channel : input.channels) {
    for (double& v : channel) v = level(random);  // float values: the rings keep them exactly
  }
  std::string error;
  ASSERT_TRUE(writeWav(at("in.wav"), input, kWavFloat32, kNoDither, 1, error)) << error;
  struct Case {
    std::string key;
    Params params;
    bool pure;
  };
  const Case cases[] = {
      {"zent-air", {{"air", 0}, {"sheen", 0}}, true},
      {"zent-air", {{"air", 0}, {"sheen", 0}, {"engine", 2}}, true},
      {"zent-air", {{"air", 0}, {"sheen", 0}, {"engine", 3}}, true},
      {"zent-air", {}, false},
      {"zent-air", {{"engine", 3}, {"depth", 0.5}}, false},
      {"zent-vocal-air", {{"air", 0}}, true},
      {"zent-vocal-air", {{"air", 0}, {"harmonics", 1}}, true},
      {"zent-vocal-air", {{"harmonics", 1}, {"excite", 0.5}, {"smooth", 3}}, false},
      {"zent-air-prime", {{"air", 0}, {"texture", 0}, {"tape", 0}}, true},
      {"zent-air-prime", {}, false},
  };
  for (const Case& c : cases) {
    const int latency = latencyOf(c.key, c.params);
    SCOPED_TRACE(c.key + " latency " + std::to_string(latency));
    writeText("g.json", insertGraph(c.key, c.params, latency, kFrames));
    const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f", "--dither", "none"});
    ASSERT_EQ(run.status, 0);
    const Audio out = readFile(at("out.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.channels[0].size(), static_cast<size_t>(kFrames));
    for (size_t ch = 0; ch < 2; ++ch) {
      if (c.pure) {
        EXPECT_EQ(out.channels[ch], input.channels[ch]);
      } else {
        // The dry signal is still in place: output and input correlate.
        double xy = 0, xx = 0;
        for (size_t i = 0; i < out.channels[ch].size(); ++i) {
          xy += out.channels[ch][i] * input.channels[ch][i];
          xx += input.channels[ch][i] * input.channels[ch][i];
        }
        EXPECT_GT(xy / xx, 0.7);
      }
    }
  }
}

}  // namespace
}  // namespace zent::engine::test
