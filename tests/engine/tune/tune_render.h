// End-to-end renders through one tune insert: a one-track graph whose
// insert declares no latency (so the file shows the true delay), a stereo
// source of a test voice, a 64-bit float result, and numpy's pitch track of
// it (first/pitch_track.py). Shared by the pitch correctors' render tests.
#pragma once

#include <cmath>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/registry/registry.h"
#include "tests/engine/render/render_fixture.h"
#include "tests/support/raw_values.h"
#include "tests/support/run_program.h"

namespace zent::engine::test {

using TuneParams = std::vector<std::pair<std::string, double>>;

// The processor's latency with these parameters, as the render will see it.
inline int tuneLatencyOf(const std::string& key, const TuneParams& params, int32_t rate) {
  auto p = dsp::createProcessor(key.data(), key.size());
  for (const auto& [name, value] : params) p->setParameter(p->parameterIndex(name.data(), name.size()), value);
  p->prepare(128, rate);
  return p->latency();
}

inline std::string tuneGraph(const std::string& key, const TuneParams& params, int32_t frames, int32_t rate) {
  std::string object;
  for (const auto& [name, value] : params) {
    object += (object.empty() ? "" : ",") + ("\"" + name + "\":" + std::to_string(value));
  }
  const std::string n = std::to_string(frames);
  return R"({"version":3,"rate":)" + std::to_string(rate) + R"(,"frames":)" + n +
         R"(,"sources":["in.wav"],"tracks":[{"clips":[{"source":0,"length":)" + n +
         R"(}],"inserts":[{"processor":")" + key + R"(","params":{)" + object + "}}]}]}";
}

class TuneRenderFixture : public RenderFixture {
 protected:
  explicit TuneRenderFixture(std::string processorKey) : key(std::move(processorKey)) {}

  int latencyOf(const TuneParams& params, int32_t rate = 48000) const { return tuneLatencyOf(key, params, rate); }

  // Writes the stereo source (both channels the voice, the right at 0.8),
  // renders it through the insert to a 64-bit float file and reads it back.
  Audio renderVoice(const std::vector<double>& voice, const TuneParams& params, int32_t rate = 48000) {
    Audio in;
    in.rate = rate;
    in.channels = {voice, voice};
    for (double& v : in.channels[1]) v *= 0.8;
    std::string error;
    EXPECT_TRUE(writeWav(at("in.wav"), in, kWavFloat32, kNoDither, 1, error)) << error;
    writeText("g.json", tuneGraph(key, params, static_cast<int32_t>(voice.size()), rate));
    const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f", "--dither", "none"});
    EXPECT_EQ(run.status, 0);
    return run.status == 0 ? readFile(at("out.wav")) : Audio{};
  }

  // numpy's pitch track of x (48 kHz): one frequency per 2048-sample window
  // every 480 samples, the strongest partial between lo and hi Hz.
  std::vector<double> pitchTrack(const std::vector<double>& x, double lo, double hi) {
    const std::string path = at("track.f64");
    zent::test::writeRawValues(path, x);
    const zent::test::ProgramResult result = zent::test::runProgram(
        "/usr/bin/python3", {zent::test::sourceDir() + "/tests/engine/tune/first/pitch_track.py", path, "48000",
                             "2048", "480", std::to_string(lo), std::to_string(hi)});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    std::vector<double> track;
    std::istringstream lines(result.output);
    double f = 0;
    while (lines >> f) track.push_back(f);
    return track;
  }

  std::string key;
};

inline double cents(double f, double reference) { return 1200 * std::log2(f / reference); }

// Start time in seconds of window k of a pitch track.
inline double windowStart(size_t k) { return static_cast<double>(k) * 480 / 48000; }

// Mean and depth (RMS times the square root of 2, in cents) of a pitch
// track over the windows that start between `from` and `to` seconds.
struct Vibrato {
  double meanCents, depthCents;
};
inline Vibrato vibrato(const std::vector<double>& track, double reference, double from, double to) {
  std::vector<double> c;
  for (size_t k = 0; k < track.size(); ++k) {
    if (windowStart(k) >= from && windowStart(k) < to) c.push_back(cents(track[k], reference));
  }
  const double mean = std::accumulate(c.begin(), c.end(), 0.0) / static_cast<double>(c.size());
  double square = 0;
  for (double v : c) square += (v - mean) * (v - mean);
  return {mean, std::sqrt(2 * square / static_cast<double>(c.size()))};
}

}  // namespace zent::engine::test
