// zent-engine render of graphs with built-in voices: onsets, pans, steals,
// the synth's pitch and the silence around the voices.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "tests/engine/instruments/noise_drum_reference.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using InstrumentRender = RenderFixture;

double peak(const std::vector<double>& x, size_t from, size_t to) {
  double p = 0.0;
  for (size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::abs(x[i]));
  return p;
}

// The magnitude of one frequency over [from, to) (a single DFT bin).
double magnitudeAt(const std::vector<double>& x, size_t from, size_t to, double hz, double rate) {
  double re = 0.0, im = 0.0;
  for (size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += x[i] * std::cos(w);
    im += x[i] * std::sin(w);
  }
  return std::hypot(re, im);
}

TEST_F(InstrumentRender, PlacedVoicesSoundWhereAndWhenTheyArePlaced) {
  writeText("g.json",
            R"({"version":4,"rate":48000,"frames":48000,"sources":[],"tracks":[{"instrument":{"voices":[)"
            R"({"kind":"kick","time":0.1,"velocity":1,"pan":-1},)"
            R"({"kind":"hat","time":0.5,"velocity":1,"pan":1},)"
            R"({"kind":"synth","time":0.7,"freq":440,"duration":0.3,"velocity":1,"pan":0,"steal":0.85}]}}]})");
  const RenderRun run = render({at("g.json"), at("out.wav"), "--bits", "64f"});
  ASSERT_EQ(run.status, 0);
  const Audio audio = readFile(at("out.wav"));
  ASSERT_EQ(audio.channels.size(), 2u);
  const std::vector<double>& l = audio.channels[0];
  const std::vector<double>& r = audio.channels[1];
  // Exact zeros before the kick (a sine from phase 0 at frame 4800).
  EXPECT_EQ(peak(l, 0, 4801), 0.0);
  EXPECT_EQ(peak(r, 0, 24000), 0.0);
  EXPECT_GT(peak(l, 4800, 9600), 0.1);  // the kick, left only
  EXPECT_EQ(peak(r, 4800, 9600), 0.0);
  EXPECT_GT(peak(r, 24000, 33600), 0.1);  // the hat, right only
  // After the kick's tail only the hat's left gain cos(pi / 2) ~ 6e-17.
  EXPECT_LT(peak(l, 20000, 33600), 1e-15);
  // The synth at 440 Hz: its strongest partial (a sawtooth's second is half).
  EXPECT_GT(magnitudeAt(l, 34560, 40800, 440.0, 48000.0), 5.0 * magnitudeAt(l, 34560, 40800, 415.3, 48000.0));
  EXPECT_GT(magnitudeAt(l, 34560, 40800, 440.0, 48000.0), 2.0 * magnitudeAt(l, 34560, 40800, 880.0, 48000.0));
  // The steal at 0.85 s fades it within 5 ms (and the filter's ring).
  EXPECT_GT(peak(l, 40000, 40800), 0.01);
  EXPECT_LT(peak(l, 41040, 41100), 1e-3);
  EXPECT_EQ(peak(l, 43000, 48000), 0.0);
  EXPECT_EQ(peak(r, 43000, 48000), 0.0);
}

// A kick: a sine gliding exponentially from 150 to 42 Hz over 0.12 s, its
// level falling exponentially from `top` to 0.0001 over 0.28 s.
double kickAt(int64_t k, double top) {
  static std::vector<double> phase;
  if (phase.empty()) {
    double p = 0.0;
    for (int64_t i = 0; i < 14400; ++i) {
      phase.push_back(p);
      const double t = static_cast<double>(i) / 48000.0;
      p += 2.0 * std::numbers::pi * 150.0 * std::pow(42.0 / 150.0, std::min(t, 0.12) / 0.12) / 48000.0;
    }
  }
  const double t = static_cast<double>(k) / 48000.0;
  const double level = t < 0.28 ? top * std::pow(0.0001 / top, t / 0.28) : 0.0001;
  return level * std::sin(phase[static_cast<size_t>(k)]);
}

TEST_F(InstrumentRender, KickAgainstItsFormulaAndWide) {
  double peaks[2] = {};
  for (int wide = 0; wide < 2; ++wide) {
    SCOPED_TRACE(wide);
    const char* graph[2] = {
        R"({"version":4,"rate":48000,"frames":24000,"sources":[],"tracks":[{"instrument":{"voices":[)"
        R"({"kind":"kick","time":0.1,"velocity":1,"pan":-1}]}}]})",
        R"({"version":4,"rate":48000,"frames":24000,"sources":[],"tracks":[{"instrument":{"voices":[)"
        R"({"kind":"kick","time":0.1,"velocity":1,"pan":-1,"wide":true}]}}]})"};
    writeText("k.json", graph[wide]);
    const RenderRun run = render({at("k.json"), at("k.wav"), "--bits", "64f"});
    ASSERT_EQ(run.status, 0);
    const Audio audio = readFile(at("k.wav"));
    ASSERT_EQ(audio.channels.size(), 2u);
    peaks[wide] = peak(audio.channels[0], 0, 24000);
    EXPECT_EQ(peak(audio.channels[0], 0, 4801), 0.0);
    EXPECT_EQ(peak(audio.channels[1], 0, 24000), 0.0);
    // "wide" starts a placed voice the square root of 2 higher.
    const double top = wide != 0 ? 0.25 * std::sqrt(2.0) : 0.25;
    double worst = 0.0;
    for (int64_t i = 0; i < 14400; ++i) {
      worst = std::max(worst, std::abs(audio.channels[0][static_cast<size_t>(4800 + i)] - kickAt(i, top)));
    }
    EXPECT_LT(worst, 1e-3 * top);
  }
  EXPECT_GT(peaks[1], 1.4 * peaks[0]);
}

TEST_F(InstrumentRender, HatAgainstItsNoiseAndFilter) {
  // Placed off the block grid at 0.5 s (frame 24000), right only.
  writeText("h.json", R"({"version":4,"rate":48000,"frames":36000,"sources":[],"tracks":[{"instrument":{"voices":[)"
                      R"({"kind":"hat","time":0.5,"velocity":1,"pan":1}]}}]})");
  const RenderRun run = render({at("h.json"), at("h.wav"), "--bits", "64f"});
  ASSERT_EQ(run.status, 0);
  const Audio audio = readFile(at("h.wav"));
  ASSERT_EQ(audio.channels.size(), 2u);
  const std::vector<double>& r = audio.channels[1];
  EXPECT_EQ(peak(r, 0, 24000), 0.0);
  const long double top = 0.25L;
  const std::vector<long double> want = noiseDrumReference(5000, 0.05L, 0.18L, top, 48000, 12000);
  double worst = 0.0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(r[24000 + i] - static_cast<double>(want[i])));
  EXPECT_LT(worst, 1e-3 * static_cast<double>(top));
  EXPECT_GT(peak(r, 24000, 24480), 0.05);
}

}  // namespace
}  // namespace zent::engine::test
