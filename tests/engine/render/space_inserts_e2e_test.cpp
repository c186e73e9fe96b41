// zent-engine render with the scope, master output, master level and master
// preview as track inserts.
#include <cmath>
#include <string>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/processors/space/decay_time.h"
#include "tests/engine/processors/space/echo_reference.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using Render = RenderFixture;

double rmsOf(const std::vector<double>& x, size_t from) {
  double sum = 0.0;
  for (size_t i = from; i < x.size(); ++i) sum += x[i] * x[i];
  return std::sqrt(sum / static_cast<double>(x.size() - from));
}

// The same one-track mix with and without the chain: the preview's -6 dB
// trim and the master output's -6 dB gain take the mix 12 dB down; the
// scope and the level meter pass it through.
TEST_F(Render, SpaceInsertsRender) {
  writeSource("tone.wav", 2, 48000);
  const std::string head = R"({"version":3,"rate":48000,"frames":48000,"sources":["tone.wav"],"tracks":[
    {"clips":[{"source":0,"length":48000}])";
  const std::string chain = R"(,"inserts":[
      {"processor":"zent-scope","params":{"lra":1,"hold":1}},
      {"processor":"zent-master-level","params":{"side":0}},
      {"processor":"zent-master-preview","params":{"trim":-6}},
      {"processor":"zent-master-out","params":{"gain":-6}}])";
  writeText("plain.json", head + "}]}");
  writeText("chain.json", head + chain + "}]}");
  const RenderRun plain = render({at("plain.json"), at("plain.wav"), "--bits", "32f"});
  const RenderRun run = render({at("chain.json"), at("chain.wav"), "--bits", "32f"});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(jsonMember(run.last(), "ok")->boolean);
  const Audio a = readFile(at("plain.wav"));
  const Audio b = readFile(at("chain.wav"));
  ASSERT_EQ(b.channels.size(), 2u);
  for (size_t c = 0; c < 2; ++c) {
    EXPECT_NEAR(20 * std::log10(rmsOf(b.channels[c], 24000) / rmsOf(a.channels[c], 24000)), -12.0, 0.01);
  }

  // Dithered to 16-bit words by the master output: every sample a multiple of 2^-15.
  writeText("dither.json", head + R"(,"inserts":[{"processor":"zent-master-out","params":{"dither":2}}]}]})");
  const RenderRun dithered = render({at("dither.json"), at("dither.wav"), "--bits", "32f"});
  ASSERT_EQ(dithered.status, 0);
  const Audio d = readFile(at("dither.wav"));
  for (double v : d.channels[0]) ASSERT_EQ(v * 32768.0, std::floor(v * 32768.0));
}

// A stereo impulse through a reverb insert: the 64-bit file decays in the
// time set.
TEST_F(Render, ReverbInsertDecaysAsSet) {
  Audio pulse;
  pulse.rate = 48000;
  pulse.channels.assign(2, std::vector<double>(96000, 0.0));
  pulse.channels[0][0] = pulse.channels[1][0] = 0.5;
  std::string error;
  ASSERT_TRUE(writeWav(at("pulse.wav"), pulse, kWavFloat64, kNoDither, 1, error)) << error;
  writeText("verb.json", R"({"version":3,"rate":48000,"frames":96000,"sources":["pulse.wav"],"tracks":[
    {"clips":[{"source":0,"length":96000}],"inserts":[{"processor":"zent-verb","params":
      {"decay":1.2,"damp":0,"mix":1,"er":0,"predelay":0,"lowcut":20,"highcut":20000}}]}]})");
  const RenderRun run = render({at("verb.json"), at("verb.wav"), "--bits", "64f"});
  ASSERT_EQ(run.status, 0);
  const Audio out = readFile(at("verb.wav"));
  ASSERT_EQ(out.channels.size(), 2u);
  for (const auto& channel : out.channels) EXPECT_NEAR(zent::test::reverberationTime(channel, 48000), 1.2, 0.12);
}

// An impulse on the left through an echo insert at its defaults: the
// 64-bit file holds the repeats of the reference loop (every 18000 frames,
// 0.4 of the last through the cut filters), scaled as the dry sample is.
TEST_F(Render, EchoInsertRepeatsAsSet) {
  const int frames = 3 * 18000 + 2000;
  Audio pulse;
  pulse.rate = 48000;
  pulse.channels.assign(2, std::vector<double>(frames, 0.0));
  pulse.channels[0][0] = 0.5;
  std::string error;
  ASSERT_TRUE(writeWav(at("pulse.wav"), pulse, kWavFloat64, kNoDither, 1, error)) << error;
  const std::string length = std::to_string(frames);
  writeText("echo.json", R"({"version":3,"rate":48000,"frames":)" + length + R"(,"sources":["pulse.wav"],"tracks":[
    {"clips":[{"source":0,"length":)" + length + R"(}],"inserts":[{"processor":"zent-echo"}]}]})");
  const RenderRun run = render({at("echo.json"), at("echo.wav"), "--bits", "64f"});
  ASSERT_EQ(run.status, 0);
  const Audio out = readFile(at("echo.wav"));
  ASSERT_EQ(out.channels.size(), 2u);
  std::vector<double> unit(static_cast<size_t>(frames), 0.0);
  unit[0] = 1.0;
  const std::vector<double> expected = zent::test::referenceEcho(unit, 18000, 0.4, 0.3, 120, 8000, 48000);
  const double scale = out.channels[0][0] / expected[0];
  ASSERT_GT(scale, 0.0);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(out.channels[0][i], scale * expected[i], 1e-12) << i;
    ASSERT_NEAR(out.channels[1][i], 0.0, 1e-15) << i;
  }
}

}  // namespace
}  // namespace zent::engine::test
