// The render checks the processor families' end-to-end tests share: a
// one-insert graph over "in.wav" with the insert's latency declared and led
// in.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/processors/insert_graph.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {

class InsertRender : public RenderFixture {
 protected:
  // "in.wav": frames of float stereo at 48 kHz, silent but for a click of
  // 0.01 at frame 1000 on both channels.
  void writeClick(int32_t frames) {
    Audio input;
    input.rate = 48000;
    input.channels.assign(2, std::vector<double>(static_cast<size_t>(frames), 0.0));
    for (auto& channel : input.channels) channel[1000] = 0.01;
    std::string error;
    ASSERT_TRUE(writeWav(at("in.wav"), input, kWavFloat32, kNoDither, 1, error)) << error;
  }

  // Renders the click through the insert: on both channels the loudest
  // sample stays at frame 1000 and is 0.01 within tolerance.
  void expectClickInPlace(const std::string& key, const Params& params, int32_t frames, double tolerance) {
    const int latency = latencyOf(key, params);
    SCOPED_TRACE(key + " latency " + std::to_string(latency));
    writeText("g.json", insertGraph(key, params, latency, frames));
    const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f", "--dither", "none"});
    ASSERT_EQ(run.status, 0);
    const Audio out = readFile(at("out.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.channels[0].size(), static_cast<size_t>(frames));
    for (const auto& channel : out.channels) {
      size_t peak = 0;
      for (size_t i = 0; i < channel.size(); ++i) {
        if (std::fabs(channel[i]) > std::fabs(channel[peak])) peak = i;
      }
      EXPECT_EQ(peak, 1000u);
      EXPECT_NEAR(channel[1000], 0.01, tolerance);
    }
  }

  // A graph that sets a parameter the key does not declare is refused with
  // the graph reader's line, and no output file is written.
  void expectUndeclaredParameterRefused(const std::string& key, const std::string& name, int32_t frames) {
    SCOPED_TRACE(key);
    writeText("g.json", insertGraph(key, {{name, 1}}, 0, frames));
    const RenderRun run = render({at("g.json"), at("out.wav")});
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_FALSE(jsonMember(run.last(), "ok")->boolean);
    EXPECT_EQ(text(run.last(), "error"), at("g.json") + ": track 0: an insert: " + key + " has no parameter " + name);
    EXPECT_FALSE(std::filesystem::exists(at("out.wav")));
  }
};

}  // namespace zent::engine::test
