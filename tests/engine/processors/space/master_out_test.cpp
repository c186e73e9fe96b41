// The master output: gain edges and ramps, the triangular dither's values
// and proportions, the noise-shaping spectrum against the shaping filter's
// own response (Welch estimate), the guard and its restart.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Channels constant(double value, int frames) { return {std::vector<double>(static_cast<size_t>(frames), value),
                                                       std::vector<double>(static_cast<size_t>(frames), value)}; }

// Out-of-range and unreadable settings are pinned as well as ordinary ones: -30 must give the
// factor of -24 dB, 30 that of +24 dB, and NaN the factor 1 of 0 dB.
TEST(MasterOut, GainEdges) {
  struct Case {
    double gain, factor;
  };
  for (const Case& c : {Case{-30, 0.06309573444801933}, Case{-24, std::pow(10.0, -24.0 / 20)},
                        Case{30, std::pow(10.0, 24.0 / 20)}, Case{kNaN, 1.0}, Case{0, 1.0}, Case{6, std::pow(10.0, 0.3)}}) {
    SCOPED_TRACE(c.gain);
    auto p = makePrepared("zent-master-out", {{"gain", c.gain}}, 64);
    // The channels get different noise, so a swapped or shared channel would fail the exact
    // comparisons below.
    const Channels in = {noise(1, 0.5, 256), noise(2, 0.5, 256)};
    const Blocks run = runBlocks(*p, {in}, 256, 64);
    for (size_t i = 0; i < 256; ++i) {
      ASSERT_EQ(run.out[0][i], in[0][i] * c.factor);  // from the first sample: no ramp
      ASSERT_EQ(run.out[1][i], in[1][i] * c.factor);
    }
  }
  EXPECT_NEAR(20 * std::log10(0.06309573444801933), -24.0, 1e-12);
}

TEST(MasterOut, LaterChangesRampOver128Samples) {
  auto p = makePrepared("zent-master-out", {{"gain", -6}}, 64);
  const Channels ones = constant(1.0, 320);
  // This block puts the processor in motion at -6 dB. A gain set before the first block applies at
  // once, so without it there would be no ramp to measure.
  runBlocks(*p, {ones}, 64, 64);
  setParam(*p, "gain", 6);
  const Blocks run = runBlocks(*p, {ones}, 320, 64);
  const double from = std::pow(10.0, -6.0 / 20), to = std::pow(10.0, 6.0 / 20);
  for (int i = 0; i < 128; ++i) {
    // Sample i has already taken i + 1 of the 128 steps. From 0.50119 to 1.99526 a step is about
    // 0.01167, so the first sample is about 0.51286 and sample 63 sits half-way at 1.24823. The
    // ramp crosses a block boundary at 64.
    EXPECT_NEAR(run.out[0][i], from + (to - from) * (i + 1) / 128.0, 1e-12) << i;
  }
  // Exact equality: the last step must land on the target itself, not on a sum of 128 rounded
  // increments.
  EXPECT_EQ(run.out[0][127], to);
  for (int i = 128; i < 320; ++i) EXPECT_EQ(run.out[1][i], to);
}

TEST(MasterOut, TriangularDitherOnSilence) {
  const int frames = 480000;
  auto p = makePrepared("zent-master-out", {{"dither", 1}, {"bits", 16}}, 512);
  const Blocks run = runBlocks(*p, {constant(0.0, frames)}, frames, 512);
  double counts[3] = {};
  for (const auto& channel : run.out) {
    for (double v : channel) {
      // Scaling by a power of two is exact, so a 16-bit output value becomes a whole number with
      // no rounding of its own.
      const double step = v * 32768.0;
      ASSERT_TRUE(step == -1 || step == 0 || step == 1) << v;
      counts[static_cast<int>(step) + 1] += 1;
    }
  }
  const double total = 2.0 * frames;
  // Triangular dither spans one step either side of zero. Rounding to the nearest step leaves 0.75
  // of its area at 0 and 0.125 at each neighbour. Over 960000 independent values the shares
  // scatter by less than 0.0005, well inside the tolerance.
  EXPECT_NEAR(counts[0] / total, 0.125, 0.003);
  EXPECT_NEAR(counts[1] / total, 0.75, 0.003);
  EXPECT_NEAR(counts[2] / total, 0.125, 0.003);
}

TEST(MasterOut, DitherModesAndWordLengths) {
  const Channels in = {noise(3, 0.9, 1024), noise(4, 0.9, 1024)};
  // 1.5 must not be rounded or truncated to a neighbouring mode; only exactly 1 and 2 switch
  // dither on here.
  for (double mode : {0.0, 1.5, 3.0, kNaN}) {  // off: the gained input at full precision
    auto p = makePrepared("zent-master-out", {{"dither", mode}, {"gain", -3}}, 256);
    const Blocks run = runBlocks(*p, {in}, 1024, 256);
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(run.out[0][i], in[0][i] * std::pow(10.0, -3.0 / 20)) << mode;
  }
  struct Case {
    double bits, scale;
  };
  // Only 24 selects the finer grid of 2^23 steps; 20 and NaN fall back to the 16-bit grid.
  for (const Case& c : {Case{16, 32768}, Case{20, 32768}, Case{kNaN, 32768}, Case{24, 8388608}}) {
    for (double mode : {1.0, 2.0}) {
      // +6 dB is a factor of about 1.995, so input beyond about 0.501 passes full scale and
      // exercises the limits checked below.
      auto p = makePrepared("zent-master-out", {{"dither", mode}, {"bits", c.bits}, {"gain", 6}}, 256);
      const Blocks run = runBlocks(*p, {in}, 1024, 256);
      for (const auto& channel : run.out) {
        for (double v : channel) {
          const double q = v * c.scale;
          ASSERT_EQ(q, std::floor(q)) << c.bits;
          ASSERT_GE(q, -c.scale);
          // The range is asymmetric, as in two's complement: at 16 bits -32768 is allowed, but the
          // top is 32767.
          ASSERT_LE(q, c.scale - 1);
        }
      }
    }
  }
}

// 0.25 (in steps squared) times |1 + c0 z^-1 + ...|^2, the error's spectrum
// through the shaping filter.
double shapedPower(const std::vector<double>& c, double w) {
  std::complex<double> h = 1.0;
  // c[0] belongs to a delay of one sample, hence i + 1; the undelayed term is the 1 that h starts
  // from.
  for (size_t i = 0; i < c.size(); ++i) h += c[i] * std::polar(1.0, -w * static_cast<double>(i + 1));
  // The 0.25 is the triangular dither's variance of 1/6 plus the rounding error's 1/12. std::norm
  // is already the squared magnitude: for {-1.5, 0.8} at w = 0, h is 0.3 and the result 0.0225.
  return 0.25 * std::norm(h);
}

// Welch estimate of x's power spectrum (Hann, 1024 points, half overlap),
// per sample, over bins 0..512.
std::vector<double> welch(const std::vector<double>& x) {
  const int n = 1024;
  dsp::Fft fft(n);
  std::vector<double> window(n), psd(n / 2 + 1, 0.0), re(n), im(n);
  double norm = 0.0;
  for (int i = 0; i < n; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
    // Dividing by the window's energy makes white noise of variance v read v in each bin on
    // average, directly comparable with shapedPower.
    norm += window[i] * window[i];
  }
  int segments = 0;
  // Only whole segments count, so x needs at least 1024 samples or the average divides by zero.
  // The 2^20 samples used below give 2047 segments.
  for (size_t start = 0; start + n <= x.size(); start += n / 2, ++segments) {
    for (int i = 0; i < n; ++i) {
      re[i] = x[start + i] * window[i];
      // The transform works in place, so the imaginary part must be zeroed again for each segment.
      im[i] = 0.0;
    }
    fft.forward(re.data(), im.data());
    for (int k = 0; k <= n / 2; ++k) psd[k] += (re[k] * re[k] + im[k] * im[k]) / norm;
  }
  for (double& v : psd) v /= segments;
  return psd;
}

// The shaped noise's spectrum, band by band (32 bands), lies within 1 dB of
// the shaping filter's response times the dither's white power.
void expectShapedSpectrum(dsp::Processor& p, const std::vector<double>& c) {
  // Silence in leaves only the dither and its shaped error in the output. The long run averages
  // enough segments to bring the estimate's scatter well under the 1 dB limit.
  const int frames = 1 << 20;
  const Blocks run = runBlocks(p, {constant(0.0, frames)}, frames, 512);
  for (const auto& channel : run.out) {
    std::vector<double> steps(channel.size());
    for (size_t i = 0; i < steps.size(); ++i) steps[i] = channel[i] * 32768.0;
    const std::vector<double> psd = welch(steps);
    for (int band = 0; band < 32; ++band) {
      double measured = 0.0, expected = 0.0;
      // Bin 0 is left out; band 0 covers bins 1..16 and band 31 covers 497..512. Powers are summed
      // before the logarithm, so a deep notch in a single bin cannot dominate the comparison.
      for (int k = band * 16 + 1; k <= band * 16 + 16; ++k) {
        measured += psd[k];
        expected += shapedPower(c, M_PI * k / 512.0);
      }
      EXPECT_NEAR(10 * std::log10(measured / expected), 0.0, 1.0) << "band " << band;
    }
  }
}

struct ShapingCase {
  double rate;
  std::vector<double> c;
};

// The order matters: NewRateBringsItsOwnShapingOrder picks 44100 and 96000 by index. The filters
// have 12, 12, 4 and 2 coefficients.
std::vector<ShapingCase> shapingCases() {
  // Each value is the middle coefficient of 1 + a z^-1 + z^-2, which has a zero on the unit circle
  // at 4 or 14 kHz. Multiplying the two gives the 96 kHz row, about -3.149, 4.352, -3.149, 1.
  const double a96 = -2 * std::cos(2 * M_PI * 4000 / 96000), b96 = -2 * std::cos(2 * M_PI * 14000 / 96000);
  return {
      {44100,
       {-2.2709507919626573, 2.576805115182283, -1.405463759001311, -0.09152435909746702, 0.8206218753792937,
        -0.41715639342654304, -0.17336300687574654, 0.38407131415338186, -0.1335315291546207,
        -0.0949310426213409, 0.12326677722343554, -0.032283763049546214}},
      {48000,
       {-2.3724884121900187, 2.575636564724154, -1.0978208159008787, -0.49948044314153167, 0.854826668410463,
        -0.07708302580775883, -0.4512715379471157, 0.28754179105197625, 0.15561025103917375,
        -0.26292440032648173, 0.1235992110657533, -0.004292346553228807}},
      {96000, {a96 + b96, 2 + a96 * b96, a96 + b96, 1}},
      {32000, {-1.5, 0.8}},
  };
}

TEST(MasterOut, NoiseShapingSpectrumFollowsTheFilter) {
  for (const ShapingCase& s : shapingCases()) {
    SCOPED_TRACE(s.rate);
    // The word length is left at its default, which must be 16 bits for the 32768 scale in the
    // check to hold.
    auto p = makePrepared("zent-master-out", {{"dither", 2}}, 512, s.rate);
    expectShapedSpectrum(*p, s.c);
  }
}

// A second prepare at a rate with another shaping order shapes with the new
// rate's whole filter.
TEST(MasterOut, NewRateBringsItsOwnShapingOrder) {
  const auto cases = shapingCases();
  auto p = makePrepared("zent-master-out", {{"dither", 2}}, 512, 48000);
  runBlocks(*p, {constant(0.0, 4096)}, 4096, 512);
  // Going from 12 coefficients to 4 would expose leftovers of the longer filter, and going back to
  // 12 a filter cut short. The dither setting is not repeated, so it has to survive prepare.
  p->prepare(512, 96000);
  expectShapedSpectrum(*p, cases[2].c);
  p->prepare(512, 44100);
  expectShapedSpectrum(*p, cases[0].c);
}

// A block whose output is not finite is silenced on every channel; the ramp
// ends at its target and the dither generator restarts.
TEST(MasterOut, GuardSilencesAndRestarts) {
  auto p = makePrepared("zent-master-out", {{"gain", 6}, {"dither", 1}}, 64);
  const Blocks fresh = runBlocks(*p, {constant(0.0, 256)}, 256, 64);
  setParam(*p, "dither", 0);
  setParam(*p, "gain", 0);  // a ramp from +6 dB starts
  // At 1e308 any gain above about 1.798 overflows. The ramp only falls from 1.995 to about 1.871
  // in these 16 samples, so each one is infinite. The third output checks that silencing reaches
  // channels beyond the stereo pair.
  const Blocks hot = runBlocks(*p, {constant(1e308, 16)}, 16, 16, 3);
  for (const auto& channel : hot.out) EXPECT_EQ(channel, std::vector<double>(16, 0.0));
  const Blocks after = runBlocks(*p, {constant(0.5, 64)}, 64, 64);
  // Had the ramp merely gone on, the first sample here would be about 0.93 instead of 0.5.
  EXPECT_EQ(after.out[0], std::vector<double>(64, 0.5));  // the ramp ended at 0 dB
  setParam(*p, "dither", 1);
  EXPECT_EQ(runBlocks(*p, {constant(0.0, 256)}, 256, 64).out, fresh.out);  // the same draws again
}

// Output channels past the second are cleared, whatever they held.
TEST(MasterOut, ClearsChannelsItDoesNotWrite) {
  auto p = makePrepared("zent-master-out", {}, 64);
  // The buffers start with stale values, so the test shows that a is overwritten rather than added
  // to, and that even NaN is cleared from c.
  std::vector<double> a(64, 0.25), b(64, -0.25), c(64, kNaN);
  double* outs[3] = {a.data(), b.data(), c.data()};
  const Channels in = constant(0.5, 64);
  const double* channels[2] = {in[0].data(), in[1].data()};
  const dsp::InputBus bus{channels, 2};
  p->process(&bus, 1, outs, 3, 64);
  EXPECT_EQ(a, std::vector<double>(64, 0.5));
  EXPECT_EQ(c, std::vector<double>(64, 0.0));
}

TEST(MasterOut, DitherIsTheSameForEveryBlockSize) {
  const Channels in = {noise(6, 0.7, 6000), noise(7, 0.7, 6000)};
  for (double mode : {1.0, 2.0}) {
    // Mode 2 feeds past errors into later samples, so exact equality also shows that its history
    // carries across block boundaries. The gain is set before the first block, which keeps ramps
    // out of the comparison.
    auto reference = makePrepared("zent-master-out", {{"dither", mode}, {"gain", -1}}, 512);
    const Blocks expected = runBlocks(*reference, {in}, 6000, 512);
    for (int block : {1, 37, 100, 128, 300}) {
      auto p = makePrepared("zent-master-out", {{"dither", mode}, {"gain", -1}}, 512);
      EXPECT_EQ(runBlocks(*p, {in}, 6000, block).out, expected.out) << block;
    }
  }
}

}  // namespace
}  // namespace zent::test
