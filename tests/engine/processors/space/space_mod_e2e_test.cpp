// zent-engine render of one-track graphs with a multitap, modulation or
// resonance-smoother insert: the written 64-bit file is the processor's own
// output, run in the test, shifted by the declared latency.
#include <gtest/gtest.h>

#include <string>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/processors/insert_graph.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using SpaceModRender = RenderFixture;

// One stereo input, written once to a WAV file, takes two routes for each setting: through a
// processor created directly and run in 512-frame blocks, and through a graph file rendered to
// out.wav. Both routes get the same key and parameters, so the comparison only has to allow for
// the latency, which is also passed to the graph.
constexpr int32_t kFrames = 60000;

TEST_F(SpaceModRender, ARenderIsTheProcessorsOwnOutput) {
  Audio input;
  input.rate = 48000;
  input.channels = {zent::test::noise(31, 0.5, kFrames), zent::test::sine(220, 0.6, kFrames)};
  // Zeroing frames 20000 to 29999 leaves a silent gap between two loud stretches, so tails ringing
  // into silence and the signal's return are compared too.
  for (auto& channel : input.channels) std::fill(channel.begin() + 20000, channel.begin() + 30000, 0.0);
  std::string error;
  ASSERT_TRUE(writeWav(at("in.wav"), input, kWavFloat64, kNoDither, 1, error)) << error;
  struct Case {
    std::string key;
    Params params;
  };
  const Case cases[] = {
      {"zent-multitap", {}},
      {"zent-multitap", {{"t1", 30}, {"feedback", 0.7}, {"fbTap", 0}, {"engine", 2}, {"mix", 0.6}}},
      {"zent-motion", {}},
      {"zent-motion", {{"mode", 2}, {"feedback", -0.7}, {"rate", 2}, {"env", 0.5}}},
      {"zent-motion", {{"mode", 3}, {"feedback", 0.5}, {"shape", 2}}},
      {"zent-motion", {{"mode", 7}, {"engine", 2}, {"tone", 5000}}},
      {"zent-motion", {{"rotary", 1}, {"speed", 1}, {"depth", 1}}},
      {"zent-smooth", {}},
      {"zent-smooth", {{"amount", 1}, {"depth", 0}, {"mix", 0.7}, {"tilt", 2}}},
  };
  for (const Case& c : cases) {
    const int latency = latencyOf(c.key, c.params);
    SCOPED_TRACE(c.key + " latency " + std::to_string(latency));
    auto p = dsp::createProcessor(c.key.data(), c.key.size());
    for (const auto& [name, value] : c.params) zent::test::setParam(*p, name, value);
    p->prepare(512, 48000);
    const zent::test::Blocks own = zent::test::runBlocks(*p, {input.channels}, kFrames, 512);
    writeText("g.json", insertGraph(c.key, c.params, latency, kFrames));
    // A 64-bit float file without dither keeps the rendered samples unrounded, which the 1e-12
    // tolerance below depends on.
    const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f", "--dither", "none"});
    ASSERT_EQ(run.status, 0);
    const Audio out = readFile(at("out.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    for (int ch = 0; ch < 2; ++ch) {
      // File frame i pairs with the processor's frame i + latency. With a latency of 100, i stops
      // at 59899, because the direct run holds no later frame to compare with.
      for (int i = 0; i + latency < kFrames; ++i) {
        ASSERT_NEAR(out.channels[ch][i], own.out[ch][i + latency], 1e-12) << ch << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace zent::engine::test
