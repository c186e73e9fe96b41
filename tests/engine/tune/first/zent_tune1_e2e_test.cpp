// zent-engine render of one-track graphs with a "zent-tune-1" insert whose
// latency is not declared, so the file shows the true delay: with "mix" 0
// the file is the input delayed by the processor's latency; a sung-like
// voice 46 cents sharp comes out on its note (numpy's pitch track,
// pitch_track.py beside this file), with its vibrato kept, removed or
// doubled; an
// unknown parameter is refused with the graph reader's line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/processors/registry.h"
#include "tests/engine/render/render_fixture.h"
#include "tests/engine/tune/first/sung_tone.h"
#include "tests/support/raw_values.h"
#include "tests/support/run_program.h"

namespace zent::engine::test {
namespace {

using Params = std::vector<std::pair<std::string, double>>;
using zent::tune::test::sungTone;

constexpr int32_t kRate = 48000;

int latencyOf(const Params& params) {
  auto p = dsp::createProcessor("zent-tune-1", 11);
  for (const auto& [name, value] : params) p->setParameter(p->parameterIndex(name.data(), name.size()), value);
  p->prepare(128, kRate);
  return p->latency();
}

std::string graph(const Params& params, int32_t frames) {
  std::string object;
  for (const auto& [name, value] : params) {
    object += (object.empty() ? "" : ",") + ("\"" + name + "\":" + std::to_string(value));
  }
  const std::string n = std::to_string(frames);
  return R"({"version":3,"rate":48000,"frames":)" + n +
         R"(,"sources":["in.wav"],"tracks":[{"clips":[{"source":0,"length":)" + n +
         R"(}],"inserts":[{"processor":"zent-tune-1","params":{)" + object + "}}]}]}";
}

class TuneRender : public RenderFixture {
 protected:
  // Writes the stereo source (both channels the voice, the right at 0.8),
  // renders it through the insert to a 64-bit float file and reads it back.
  Audio renderVoice(const std::vector<double>& voice, const Params& params) {
    Audio in;
    in.rate = kRate;
    in.channels = {voice, voice};
    for (double& v : in.channels[1]) v *= 0.8;
    std::string error;
    EXPECT_TRUE(writeWav(at("in.wav"), in, kWavFloat32, kNoDither, 1, error)) << error;
    writeText("g.json", graph(params, static_cast<int32_t>(voice.size())));
    const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f", "--dither", "none"});
    EXPECT_EQ(run.status, 0);
    return run.status == 0 ? readFile(at("out.wav")) : Audio{};
  }

  // numpy's pitch track of x: one frequency per 2048-sample window every
  // 480 samples, the strongest partial between lo and hi Hz.
  std::vector<double> pitchTrack(const std::vector<double>& x, double lo, double hi) {
    const std::string path = at("track.f64");
    zent::test::writeRawValues(path, x);
    const zent::test::ProgramResult result = zent::test::runProgram(
        "/usr/bin/python3", {zent::test::sourceDir() + "/tests/engine/tune/first/pitch_track.py", path,
                             std::to_string(kRate), "2048", "480", std::to_string(lo), std::to_string(hi)});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    std::vector<double> track;
    std::istringstream lines(result.output);
    double f = 0;
    while (lines >> f) track.push_back(f);
    return track;
  }
};

double cents(double f, double reference) { return 1200 * std::log2(f / reference); }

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

// Mean and depth (RMS times the square root of 2, in cents) of a pitch track
// over the windows that start after `from` seconds.
struct Vibrato {
  double meanCents, depthCents;
};
Vibrato vibrato(const std::vector<double>& track, double reference, double from, double to) {
  std::vector<double> c;
  for (size_t k = 0; k < track.size(); ++k) {
    const double start = k * 480.0 / kRate;
    if (start >= from && start < to) c.push_back(cents(track[k], reference));
  }
  const double mean = std::accumulate(c.begin(), c.end(), 0.0) / static_cast<double>(c.size());
  double square = 0;
  for (double v : c) square += (v - mean) * (v - mean);
  return {mean, std::sqrt(2 * square / static_cast<double>(c.size()))};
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
