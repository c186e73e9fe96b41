/*
 * Checks the linear-phase equaliser through impulse responses, plus DC and noise runs for dynamic
 * bands and live changes. The response tests read the latency from the processor and use it to
 * place the expected samples, so a wrong latency fails them as well. The minimum-phase form, given
 * the same band parameters, serves as the magnitude reference. Parameters normally go in before
 * prepare; the latency and crossfade tests also change them on a prepared processor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/engine/processors/channel/eq/eq_support.h"

namespace zent::test {
namespace {

constexpr double kRate = 48000.0;

TEST(EqLinear, LatencyFollowsResolutionAndRate) {
  struct Case {
    double lres, rate;
    int latency;
  };
  // lres rounds to 0, 1 or 2 and picks 2048, 4096 or 8192 samples, which the rate then multiplies
  // by 1, 2 or 4. For example, 1.49 at 50000 rounds to 1 and gives 4096, while 1.5 at 50001 rounds
  // to 2, passes the rate step and gives 8192 x 2 = 16384.
  const Case cases[] = {{0, 48000, 2048},   {1, 48000, 4096},    {2, 48000, 8192},  {2, 96000, 16384},
                        {1, 192000, 16384}, {0.49, 44100, 2048}, {1.49, 50000, 4096}, {1.5, 50001, 16384}};
  for (const Case& c : cases) {
    auto p = makeEq(EqForm::Linear, {{"lres", c.lres}}, 128, c.rate);
    EXPECT_EQ(p->latency(), c.latency) << c.lres << " at " << c.rate;
  }
  auto p = makeEq(EqForm::Linear, {}, 128, kRate);
  EXPECT_EQ(p->latency(), 4096);
  setParam(*p, "lres", 0);
  EXPECT_EQ(p->latency(), 2048);  // at once, before any process
  // NaN must fall back to the default resolution, the 4096 seen above, and not keep the 0 set just
  // before.
  setParam(*p, "lres", std::nan(""));
  EXPECT_EQ(p->latency(), 4096);
}

// Without static bands (or while soloing the FIRs are flat), the engine is
// a pure delay of its latency.
TEST(EqLinear, FlatIsAPureDelay) {
  for (double lres : {0.0, 1.0, 2.0}) {
    auto p = makeEq(EqForm::Linear, {{"lres", lres}});
    const int latency = p->latency();
    const Channels out = runEq(*p, impulse(latency + 2048, 100), 512);
    for (int ch = 0; ch < 2; ++ch) {
      for (int i = 0; i < latency + 2048; ++i) {
        const double want = i == 100 + latency ? 1.0 : 0.0;
        ASSERT_NEAR(out[static_cast<size_t>(ch)][static_cast<size_t>(i)], want, 1e-12) << lres << " " << i;
      }
    }
  }
}

struct ShapeCase {
  const char* what;
  double shape, f, g, q, slope;
};

// The FIR is symmetric about the latency and its magnitude is the
// minimum-phase design's, up to the window's resolution.
TEST(EqLinear, SymmetricWithTheMinimumPhaseMagnitude) {
  const ShapeCase cases[] = {
      {"peak", 0, 1000, 6, 1, 3},       {"cut", 0, 300, -9, 2, 3},      {"high shelf", 2, 6000, 6, 0.7, 3},
      {"low shelf", 1, 250, -6, 0.7, 3}, {"high-pass", 3, 100, 0, 0.7, 2}, {"tilt", 7, 1500, -6, 1, 3},
  };
  const double probes[] = {150, 400, 1000, 2500, 6000, 12000, 19000};
  const double tolerances[] = {0.1, 0.02, 0.005};  // dB, by resolution
  for (int lres = 0; lres < 3; ++lres) {
  for (const ShapeCase& c : cases) {
    auto lin = makeEq(EqForm::Linear, {{"b0on", 1}, {"b0s", c.shape}, {"b0f", c.f}, {"b0g", c.g}, {"b0q", c.q},
                                       {"b0sl", c.slope}, {"lres", static_cast<double>(lres)}});
    auto min = makeEq(EqForm::Minimum, {{"b0on", 1}, {"b0s", c.shape}, {"b0f", c.f}, {"b0g", c.g}, {"b0q", c.q},
                                        {"b0sl", c.slope}});
    const int latency = lin->latency();
    const Channels a = runEq(*lin, impulse(2 * latency + 1024), 512);
    const Channels b = runEq(*min, impulse(2 * latency + 1024), 512);
    // The largest index read is 2 x latency, which the 1024 extra input frames keep inside the
    // buffer.
    for (int k = 1; k <= latency; ++k) {
      ASSERT_NEAR(a[0][static_cast<size_t>(latency + k)], a[0][static_cast<size_t>(latency - k)], 1e-12)
          << c.what << " " << k;
    }
    for (double f : probes) {
      const double want = db(dftMagnitude(b[0], f, kRate));
      // An absolute error grows in dB as the level falls: 0.001 is about 0.009 dB at unity but
      // about 0.09 dB at -20 dB. Deeper probes would therefore test the scale more than the
      // filter.
      if (want < -20) continue;
      EXPECT_NEAR(db(dftMagnitude(a[0], f, kRate)), want, tolerances[lres]) << c.what << " at " << f;
      EXPECT_NEAR(db(dftMagnitude(a[1], f, kRate)), want, tolerances[lres]) << c.what << " at " << f;
    }
  }
  }
}

// Left impulse in: the paths left->left and left->right.
TEST(EqLinear, PlacementsFormTheMatrix) {
  const double g = std::pow(10.0, 12.0 / 20.0);
  struct Case {
    const char* what;
    std::initializer_list<Param> params;
    double leftToLeft, leftToRight;
  };
  // A left impulse splits into mid 0.5 and side 0.5. Scaling mid by g = 3.98 gives left (g + 1) /
  // 2 = 2.49 and right (g - 1) / 2 = 1.49; scaling side gives the same left but a negative right.
  // Bands in series multiply, hence g * g.
  const Case cases[] = {
      {"mid", {{"b0on", 1}, {"b0g", 12}, {"b0p", 3}}, (g + 1) / 2, (g - 1) / 2},
      {"side", {{"b0on", 1}, {"b0g", 12}, {"b0p", 4}}, (g + 1) / 2, -(g - 1) / 2},
      {"stereo and left", {{"b0on", 1}, {"b0g", 12}, {"b1on", 1}, {"b1g", 12}, {"b1p", 1}}, g * g, 0},
      {"right", {{"b0on", 1}, {"b0g", 12}, {"b0p", 2}}, 1, 0},
  };
  for (const Case& c : cases) {
    auto p = makeEq(EqForm::Linear, c.params);
    const int frames = 2 * p->latency() + 512;
    const std::vector<double> left = impulse(frames);
    const std::vector<double> right(static_cast<size_t>(frames), 0.0);
    const Blocks run = runBlocks(*p, {{left, right}}, frames, 512);
    // The phase at 1 kHz is the pure delay; take the signed magnitude.
    const auto signedAt = [&](const std::vector<double>& h) {
      // Only the cosine part is summed, centred on the latency: the response is symmetric there,
      // so the sine part cancels. Unlike a magnitude, the sum keeps the minus sign that the side
      // case expects.
      double re = 0;
      for (int i = 0; i < frames; ++i)
        re += h[static_cast<size_t>(i)] * std::cos(2 * M_PI * 1000 * (i - p->latency()) / kRate);
      return re;
    };
    EXPECT_NEAR(signedAt(run.out[0]), c.leftToLeft, 0.01) << c.what;
    EXPECT_NEAR(signedAt(run.out[1]), c.leftToRight, 0.01) << c.what;
  }
}

TEST(EqLinear, DynamicBandsRunOnTheDelayedSignal) {
  // A dynamic band acts after the delay and detects on the delayed input,
  // so a DC step is cut from the moment it comes out.
  const int frames = 48000;
  std::vector<double> x(static_cast<size_t>(frames), 0.0);
  std::fill(x.begin() + 1000, x.end(), 0.1);
  auto p = makeEq(EqForm::Linear, {{"b0on", 1}, {"b0s", 1}, {"b0d", 1}, {"b0dk", 1}, {"b0da", 0.05}});
  const Channels out = runEq(*p, x, 128);
  const int latency = p->latency();
  EXPECT_NEAR(out[0][static_cast<size_t>(latency + 999)], 0.0, 1e-12);
  EXPECT_GT(out[0][static_cast<size_t>(latency + 1000)], 0.04);
  // By the end the level has settled at 0.1 x 10^(-6/20), about 0.0501.
  EXPECT_NEAR(db(out[0].back() / 0.1), -6, 0.02);
}

TEST(EqLinear, ChangesCrossfadeAndSilenceDrains) {
  const int frames = 96000;
  std::vector<double> x = noise(13, 0.3, frames);
  std::fill(x.begin() + 30000, x.end(), 0.0);
  auto p = makeEq(EqForm::Linear, {{"b0on", 1}, {"b0g", 6}, {"lres", 0}});
  Channels out(2, std::vector<double>(frames));
  for (int start = 0; start < frames; start += 128) {
    // The changes are compared with block starts, so their positions must be multiples of 128 (75
    // and 76 blocks here) or they would never be applied.
    if (start == 9600) setParam(*p, "b0g", -6);
    if (start == 9728) setParam(*p, "b0f", 3000);  // within the same wait: one redesign
    const double* pieces[2] = {x.data() + start, x.data() + start};
    const dsp::InputBus piece{pieces, 2};
    double* o[2] = {out[0].data() + start, out[1].data() + start};
    p->process(&piece, 1, o, 2, 128);
  }
  double maxStep = 0;
  for (int i = 1; i < 30000; ++i) maxStep = std::max(maxStep, std::fabs(out[0][static_cast<size_t>(i)] - out[0][static_cast<size_t>(i - 1)]));
  EXPECT_LT(maxStep, 2.0);
  // The input stops at 30000. The sum allows for the 2048 latency and a further 4608 samples,
  // after which the output must be exactly zero, so even a tiny residue left in the convolution
  // fails.
  for (int i = 30000 + 2048 + 512 + 4096; i < frames; ++i) ASSERT_EQ(out[0][static_cast<size_t>(i)], 0.0) << i;
}

}  // namespace
}  // namespace zent::test
