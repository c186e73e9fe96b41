// zent-engine render of one-track graphs with one dynamics insert whose
// latency is declared and led in: the limiter's and the clipper's output
// lines up with the input to the frame and never passes the ceiling; the
// other keys write their processor's own output on the same samples; an
// undeclared parameter name is refused with the reader's line.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/registry/registry.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using Params = std::vector<std::pair<std::string, double>>;

// Renders the one-insert graph from in.wav to a 64-bit float file and reads
// it back (no channels when the render failed).
class DynamicsRender : public RenderFixture {
 protected:
  // The latency must be what the processor reports for these same params: it goes into the graph
  // both as the insert's latency and as the lead.
  Audio renderInsert(const std::string& key, const Params& params, int latency);
};

// Half a second at 48 kHz, and not a multiple of kBlock, so a run over it ends in a partial block.
constexpr int32_t kFrames = 24000;
constexpr int kBlock = 256;

// A stereo float source: a lone click at frame 1000, then loud noise from
// frame 12000.
Audio clickThenNoise() {
  Audio a;
  a.rate = 48000;
  a.channels.assign(2, std::vector<double>(kFrames, 0.0));
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  // Both channels draw from one generator in turn: the click is the same in both, the noise
  // differs.
  for (auto& channel : a.channels) {
    channel[1000] = 0.25;
    for (int32_t i = 12000; i < kFrames; ++i) channel[static_cast<size_t>(i)] = dist(gen);
  }
  return a;
}

// Parameters are set before prepare, and the latency is read only after both. Each name must be
// one the processor declares, since its index is passed on unchecked.
std::unique_ptr<dsp::Processor> made(const std::string& key, const Params& params) {
  auto p = dsp::createProcessor(key.data(), key.size());
  for (const auto& [name, value] : params) p->setParameter(p->parameterIndex(name.data(), name.size()), value);
  p->prepare(kBlock, 48000);
  return p;
}

int latencyOf(const std::string& key, const Params& params) { return made(key, params)->latency(); }

std::string graph(const std::string& key, const Params& params, int latency) {
  std::string object;
  // std::to_string writes six decimals, 0.7 as 0.700000. A value that needs more would reach the
  // engine rounded, while made() sets it in full.
  for (const auto& [name, value] : params) {
    object += (object.empty() ? "" : ",") + ("\"" + name + "\":" + std::to_string(value));
  }
  const std::string n = std::to_string(kFrames), l = std::to_string(latency);
  // The same number is written as lead and as insert latency, which is what brings the output back
  // in line with the input.
  return R"({"version":3,"rate":48000,"frames":)" + n + R"(,"lead":)" + l +
         R"(,"sources":["in.wav"],"tracks":[{"clips":[{"source":0,"length":)" + n +
         R"(}],"inserts":[{"processor":")" + key + R"(","params":{)" + object + R"(},"latency":)" + l + "}]}]}";
}

// The processor's output on the input as a float file holds it, followed by
// `latency` zeros.
std::vector<std::vector<double>> direct(dsp::Processor& p, const Audio& in, int latency) {
  // The extra zeros push out the tail the processor still holds, so that index i + latency exists
  // up to the last input frame.
  const size_t total = static_cast<size_t>(kFrames + latency);
  std::vector<std::vector<double>> x = in.channels, y(2, std::vector<double>(total, 0.0));
  for (auto& channel : x) {
    // The engine reads the source from a 32-bit float file. Left as doubles, noise samples near 1
    // would be off by up to about 3e-8, far more than the 1e-12 the comparison allows.
    for (double& v : channel) v = static_cast<float>(v);
    channel.resize(total, 0.0);
  }
  for (size_t start = 0; start < total; start += kBlock) {
    // The last block takes whatever remains, which may be less than kBlock.
    const int n = static_cast<int>(std::min<size_t>(kBlock, total - start));
    const double* channels[2] = {x[0].data() + start, x[1].data() + start};
    double* outs[2] = {y[0].data() + start, y[1].data() + start};
    const dsp::InputBus bus{channels, 2};
    p.process(&bus, 1, outs, 2, n);
  }
  return y;
}

TEST_F(DynamicsRender, InsertsLineUpWithTheInputAndStayUnderTheCeiling) {
  const Audio input = clickThenNoise();
  std::string error;
  ASSERT_TRUE(writeWav(at("in.wav"), input, kWavFloat32, kNoDither, 1, error)) << error;
  struct Case {
    std::string key;
    Params params;
    double ceiling;
  };
  // The clipper's bound is one float step below -1 dB rounded to float, about 0.891, so its output
  // must stay under the ceiling in single precision too.
  const float safeClip = std::nextafter(static_cast<float>(std::pow(10.0, -1.0 / 20.0)), 0.0f);
  // The first limiter case sets no ceiling, so its bound rests on the processor's default.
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
    const Audio out = renderInsert(c.key, c.params, latency);
    // A failed render returns no channels, so the sizes are asserted before anything is indexed.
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
    // The lower bound keeps a silent or far too quiet output from passing: with a ceiling of 0.891
    // the peak must exceed about 0.62.
    EXPECT_GT(peak, 0.7 * c.ceiling);
  }
}

struct KeyCase {
  std::string key;
  Params params;
};
Audio DynamicsRender::renderInsert(const std::string& key, const Params& params, int latency) {
  writeText("g.json", graph(key, params, latency));
  // 64-bit float without dither, so the file adds neither rounding nor noise to the samples under
  // test.
  const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f", "--dither", "none"});
  // EXPECT rather than ASSERT, because the fatal form needs a function that returns void.
  EXPECT_EQ(run.status, 0);
  return run.status == 0 ? readFile(at("out.wav")) : Audio{};
}

// Built on first use and shared: one test renders with these params, the refusal test takes only
// the keys.
const std::vector<KeyCase>& keyCases() {
  static const std::vector<KeyCase> all = {
      {"zent-gate", {{"thresh", -30}, {"look", 2}, {"hold", 5}}},
      {"zent-rider", {{"target", -30}, {"speed", 20}, {"out", -2}}},
      {"zent-trans", {{"attack", 60}, {"sustain", -40}, {"band", 1}, {"guard", 1}}},
      {"zent-fet-cell", {{"pre", 6}, {"all", 1}, {"mix", 0.7}}},
      {"zent-mb", {{"f2", 800}, {"thresh2", -30}, {"ratio2", 4}, {"thresh4", -40}, {"range4", -6}, {"rms", 0.5}}},
  };
  return all;
}

TEST_F(DynamicsRender, EachInsertWritesItsProcessorsOutput) {
  const Audio input = clickThenNoise();
  std::string error;
  ASSERT_TRUE(writeWav(at("in.wav"), input, kWavFloat32, kNoDither, 1, error)) << error;
  for (const KeyCase& c : keyCases()) {
    auto p = made(c.key, c.params);
    const int latency = p->latency();
    SCOPED_TRACE(c.key + " latency " + std::to_string(latency));
    // This uses up the state of p, which is fresh at this point; the engine renders with an
    // instance of its own.
    const auto expected = direct(*p, input, latency);
    const Audio out = renderInsert(c.key, c.params, latency);
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.channels[0].size(), static_cast<size_t>(kFrames));
    for (size_t ch = 0; ch < 2; ++ch) {
      for (int32_t i = 0; i < kFrames; ++i) {
        // Frame i of the file is frame i + latency of the direct run, as the lead drops the first
        // latency frames. With a latency of 96, frame 0 is compared with index 96.
        ASSERT_NEAR(out.channels[ch][static_cast<size_t>(i)], expected[ch][static_cast<size_t>(i + latency)], 1e-12)
            << "channel " << ch << " frame " << i;
      }
    }
  }
}

TEST_F(DynamicsRender, AnUnknownParameterIsRefused) {
  writeSource("in.wav", 2, 4800);
  // thresh5 is a near miss: the multiband does take thresh4.
  std::vector<std::pair<std::string, std::string>> refused = {{"zent-limiter", "loudness"}, {"zent-clipper", "loudness"}, {"zent-mb", "thresh5"}};
  for (const KeyCase& c : keyCases()) refused.emplace_back(c.key, "foo");
  for (const auto& [key, name] : refused) {
    writeText("g.json", graph(key, {{name, 1}}, 0));
    const RenderRun run = render({at("g.json"), at("out.wav")});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(jsonMember(run.last(), "ok")->boolean);
    EXPECT_NE(text(run.last(), "error").find(": track 0: an insert: " + key + " has no parameter " + name),
              std::string::npos)
        << text(run.last(), "error");
    // The path is shared by all rounds, so a file left by any refused graph would fail here.
    EXPECT_FALSE(std::filesystem::exists(at("out.wav")));
  }
}

}  // namespace
}  // namespace zent::engine::test
