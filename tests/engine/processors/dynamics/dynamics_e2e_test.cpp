// zent-engine render of one-track graphs with a "zent-limiter" or
// "zent-clipper" insert whose latency is declared and led in: the output
// lines up with the input to the frame and never passes the ceiling.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/processors/registry.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using DynamicsRender = RenderFixture;

constexpr int32_t kFrames = 24000;

// A stereo float source: a lone click at frame 1000, then loud noise from
// frame 12000.
Audio clickThenNoise() {
  Audio a;
  a.rate = 48000;
  a.channels.assign(2, std::vector<double>(kFrames, 0.0));
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (auto& channel : a.channels) {
    channel[1000] = 0.25;
    for (int32_t i = 12000; i < kFrames; ++i) channel[static_cast<size_t>(i)] = dist(gen);
  }
  return a;
}

int latencyOf(const std::string& key, const std::vector<std::pair<std::string, double>>& params) {
  auto p = dsp::createProcessor(key.data(), key.size());
  for (const auto& [name, value] : params) p->setParameter(p->parameterIndex(name.data(), name.size()), value);
  p->prepare(128, 48000);
  return p->latency();
}

std::string graph(const std::string& key, const std::vector<std::pair<std::string, double>>& params, int latency) {
  std::string object;
  for (const auto& [name, value] : params) {
    object += (object.empty() ? "" : ",") + ("\"" + name + "\":" + std::to_string(value));
  }
  const std::string n = std::to_string(kFrames), l = std::to_string(latency);
  return R"({"version":3,"rate":48000,"frames":)" + n + R"(,"lead":)" + l +
         R"(,"sources":["in.wav"],"tracks":[{"clips":[{"source":0,"length":)" + n +
         R"(}],"inserts":[{"processor":")" + key + R"(","params":{)" + object + R"(},"latency":)" + l + "}]}]}";
}

TEST_F(DynamicsRender, InsertsLineUpWithTheInputAndStayUnderTheCeiling) {
  const Audio input = clickThenNoise();
  std::string error;
  ASSERT_TRUE(writeWav(at("in.wav"), input, kWavFloat32, kNoDither, 1, error)) << error;
  struct Case {
    std::string key;
    std::vector<std::pair<std::string, double>> params;
    double ceiling;
  };
  const float safeClip = std::nextafter(static_cast<float>(std::pow(10.0, -1.0 / 20.0)), 0.0f);
  const Case cases[] = {
      {"zent-limiter", {{"gain", 12}}, std::pow(10.0, -1.0 / 20.0)},
      {"zent-limiter", {{"gain", 12}, {"release", 60}, {"look", 3}, {"engine", 3}, {"ceiling", -2}},
       std::pow(10.0, -2.0 / 20.0)},
      {"zent-clipper", {{"drive", 6}, {"ceiling", -1}}, safeClip},
      {"zent-clipper", {{"drive", 6}, {"ceiling", -1}, {"engine", 3}}, safeClip},
  };
  for (const Case& c : cases) {
    const int latency = latencyOf(c.key, c.params);
    SCOPED_TRACE(c.key + " latency " + std::to_string(latency));
    writeText("g.json", graph(c.key, c.params, latency));
    const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f", "--dither", "none"});
    ASSERT_EQ(run.status, 0);
    const Audio out = readFile(at("out.wav"));
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.channels[0].size(), static_cast<size_t>(kFrames));
    double peak = 0.0;
    for (const auto& channel : out.channels) {
      for (double v : channel) peak = std::max(peak, std::fabs(v));
      // The click comes out at its own frame, and nothing before it.
      for (int32_t i = 0; i < 1000; ++i) ASSERT_EQ(channel[static_cast<size_t>(i)], 0.0) << i;
      EXPECT_GT(channel[1000], 0.2);
    }
    EXPECT_LE(peak, c.ceiling);
    EXPECT_GT(peak, 0.7 * c.ceiling);
  }
}

TEST_F(DynamicsRender, AnUnknownParameterIsRefused) {
  writeSource("in.wav", 2, 4800);
  for (const std::string key : {"zent-limiter", "zent-clipper"}) {
    writeText("g.json", graph(key, {{"loudness", 1}}, 0));
    const RenderRun run = render({at("g.json"), at("out.wav")});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(jsonMember(run.last(), "ok")->boolean);
    EXPECT_NE(text(run.last(), "error").find(key + " has no parameter loudness"), std::string::npos)
        << text(run.last(), "error");
  }
}

}  // namespace
}  // namespace zent::engine::test
