// zent-engine render of one-track graphs with a colour insert whose latency
// is declared and led in: a quiet click comes out at its own frame at its
// own level, a render is the processor's own output (so the seeded random
// numbers repeat), and an undeclared parameter is refused with the graph
// reader's line and no output file.
#include <gtest/gtest.h>

#include <string>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/processors/insert_render.h"

namespace zent::engine::test {
namespace {

using ColourRender = InsertRender;

constexpr int32_t kFrames = 24000;

TEST_F(ColourRender, InsertsLineUpWithTheInput) {
  // A fatal failure inside a helper returns only from that helper, so the macro is what stops the
  // test when the source cannot be written.
  ASSERT_NO_FATAL_FAILURE(writeClick(kFrames));
  struct Case {
    std::string key;
    Params params;
  };
  // The zent-color rows report latencies of 0, 92, 91 and 93 samples at 48 kHz, so a graph that
  // led them all in by one fixed amount would move the click. Drive 0 or mix 0 keeps the shaping
  // from changing its level.
  const Case cases[] = {
      {"zent-sat2", {}},
      {"zent-sat2", {{"model", 2}, {"hq", 0}}},
      {"zent-sat2", {{"model", 4}, {"mix", 0}}},
      {"zent-color", {}},
      {"zent-color", {{"on", 1}, {"drive", 0}}},
      {"zent-color", {{"on", 1}, {"drive", 0}, {"aa", 3}}},
      {"zent-color", {{"on", 1}, {"aa", 2}, {"mix", 0}}},
      {"zent-color-bands", {}},
      {"zent-crush", {{"rate", 1}, {"bits", 16}, {"tone", 20000}}},
  };
  for (const Case& c : cases) expectClickInPlace(c.key, c.params, kFrames, 0.0005);
}

TEST_F(ColourRender, ARenderIsTheProcessorsOwnOutput) {
  Audio input;
  input.rate = 48000;
  input.channels = {zent::test::noise(21, 0.5, kFrames), zent::test::sine(330, 0.6, kFrames)};
  std::string error;
  ASSERT_TRUE(writeWav(at("in.wav"), input, kWavFloat32, kNoDither, 1, error)) << error;
  // The reference run below has to start from the same rounded samples as the render. Near 0.5 a
  // float is off by up to about 1.5e-8, far more than the 1e-12 allowed in the comparison.
  input = readFile(at("in.wav"));  // as float32 stored it
  struct Case {
    std::string key;
    Params params;
  };
  const Case cases[] = {
      {"zent-color-bands", {{"on", 1}, {"model", 3}, {"driveHigh", 14}, {"aa", 1}}},
      {"zent-crush", {{"bits", 5.5}, {"rate", 3.3}, {"jitter", 0.7}, {"noise", 0.6}, {"crackle", 1}, {"tone", 6000}}},
      {"zent-color", {{"on", 1}, {"model", 5}, {"aa", 3}, {"drive", 15}}},
      {"zent-tape", {{"drive", 12}, {"wow", 0.8}, {"flutter", 0.6}, {"hiss", 0.7}, {"speed", 0}}},
      {"zent-console", {{"model", 2}, {"os", 2}, {"noise", 0.8}, {"tone", 0.5}, {"width", 1.3}}},
      {"zent-console-2", {{"model", 0}, {"drive", 0.9}, {"noise", 0.8}, {"tone", -0.5}, {"crosstalk", 1}}},
      {"zent-tape2", {{"drive", 15}, {"bias", 0.3}, {"wow", 0.8}, {"scrape", 0.7}, {"hiss", 0.7}, {"tape", 1}}},
  };
  for (const Case& c : cases) {
    // One value serves twice: the graph declares it, and the comparison shifts the processor's raw
    // output by it.
    const int latency = latencyOf(c.key, c.params);
    SCOPED_TRACE(c.key);
    auto p = dsp::createProcessor(c.key.data(), c.key.size());
    for (const auto& [name, value] : c.params) zent::test::setParam(*p, name, value);
    p->prepare(512, 48000);
    const zent::test::Blocks own = zent::test::runBlocks(*p, {input.channels}, kFrames, 512);
    writeText("g.json", insertGraph(c.key, c.params, latency, kFrames));
    // Both passes are held against the same single run, so random numbers that carried on from one
    // render to the next would fail the second pass.
    for (int pass = 0; pass < 2; ++pass) {
      // 64-bit float without dither keeps the file from adding rounding or noise of its own, which
      // the tight tolerance would not absorb.
      const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f", "--dither", "none"});
      ASSERT_EQ(run.status, 0);
      const Audio out = readFile(at("out.wav"));
      ASSERT_EQ(out.channels.size(), 2u);
      for (int ch = 0; ch < 2; ++ch) {
        // The render leaves out the lead-in, so file frame i is the processor's frame i + latency.
        // With a latency of 91, file frame 0 meets frame 91, and the loop ends at i = 23908
        // because the direct run stops at frame 23999. The file's last 91 frames are not compared.
        for (int i = 0; i + latency < kFrames; ++i) {
          ASSERT_NEAR(out.channels[ch][i], own.out[ch][i + latency], 1e-12) << pass << " " << ch << " " << i;
        }
      }
    }
  }
}

TEST_F(ColourRender, AnUndeclaredParameterIsRefusedWithTheGraphReadersLine) {
  writeSource("in.wav", 2, 4800);
  for (const std::string key : {"zent-sat2", "zent-color", "zent-color-bands", "zent-crush", "zent-tape", "zent-tape2", "zent-console", "zent-console-2"}) {
    // None of the keys declares "foo", so the same name works for each of them.
    expectUndeclaredParameterRefused(key, "foo", kFrames);
  }
}

}  // namespace
}  // namespace zent::engine::test
