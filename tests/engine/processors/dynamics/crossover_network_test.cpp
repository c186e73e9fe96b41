// The multiband's crossover: band responses against Linkwitz-Riley sections
// worked here from the analog Butterworth prototype (bilinear, prewarped at
// the crossover), their all-pass sum, and the frequency glide.
#include "engine/processors/dynamics/crossover_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "tests/engine/processors/dynamics/linkwitz_riley.h"

namespace zent::dsp {
namespace {

using test::lr::Complex;
// Used by designedFrequency to turn an angle in radians per sample into Hz.
constexpr double kPi = std::numbers::pi;

// Runs frames samples of both channels (and the key when given) through the
// network in chunks of `chunk`; returns band b of channel c (key bands
// after the signal's) as out[c][b], or out[2 + c][b] for the key.
std::vector<std::vector<std::vector<double>>> runNetwork(CrossoverNetwork& net, const std::vector<double>& x0,
                                                         const std::vector<double>& x1, const std::vector<double>* key,
                                                         int chunk, int from = 0, int to = -1) {
  // `to` is an exclusive end frame, not a count, and -1 stands for the whole of x0. Calls over
  // adjoining ranges on the same net continue its filter state, so a signal can be run in parts.
  const int frames = to < 0 ? static_cast<int>(x0.size()) : to;
  std::vector<std::vector<std::vector<double>>> out(4, std::vector<std::vector<double>>(4));
  std::array<CrossoverBands, 2> bands{}, keyBands{};
  for (int pos = from; pos < frames;) {
    // The cap at kCrossoverChunk holds whatever chunk the caller asks for, and the last piece
    // shrinks to what is left before `frames`.
    const int n = std::min({chunk, frames - pos, kCrossoverChunk});
    const std::array<const double*, 2> signal = {x0.data() + pos, x1.data() + pos};
    std::array<const double*, 2> keyChunk{};
    // One mono key feeds both key channels, so out[2] and out[3] come from the same input.
    if (key != nullptr) keyChunk = {key->data() + pos, key->data() + pos};
    net.split(signal, bands, key != nullptr ? &keyChunk : nullptr, keyBands, n);
    for (size_t c = 0; c < 2; ++c) {
      for (size_t b = 0; b < 4; ++b) {
        // Only the first n values of each band belong to this piece; the rest of the array is left
        // from earlier, longer pieces. Without a key, out[2] and out[3] keep four empty bands.
        out[c][b].insert(out[c][b].end(), bands[c][b].begin(), bands[c][b].begin() + n);
        if (key != nullptr) out[2 + c][b].insert(out[2 + c][b].end(), keyBands[c][b].begin(), keyBands[c][b].begin() + n);
      }
    }
    pos += n;
  }
  return out;
}

// A network that has processed nothing yet when its crossovers are set. The glide tests build on
// this: a later setFrequency moves away from these values. Indices count from 0, so crossover 2 in
// the comments is index 1 here.
CrossoverNetwork designed(double rate, const std::array<double, 3>& fc) {
  CrossoverNetwork net;
  net.reset(rate);
  for (int i = 0; i < 3; ++i) net.setFrequency(i, fc[static_cast<size_t>(i)]);
  return net;
}

TEST(CrossoverNetwork, BandsAreLinkwitzRileyAndSumToAnAllPass) {
  // The last set puts two crossovers on the same frequency, so the second band has no width of its
  // own and the sum must still be flat.
  const std::array<double, 3> crossovers[] = {{120, 1000, 6000}, {40, 300, 16000}, {500, 500, 2000}};
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (const auto& fc : crossovers) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << fc[0] << "/" << fc[1] << "/" << fc[2]);
      CrossoverNetwork net = designed(rate, fc);
      // The transform below treats the response as ended after 32768 samples. The slowest case, 40
      // Hz at 96 kHz, decays at about 2 pi * 40 * 0.707 = 178 per second, so after 0.34 s it is
      // down by roughly e^-60, far below the 1e-6 tolerance.
      std::vector<double> impulse(1 << 15, 0.0);
      impulse[0] = 1.0;
      const auto out = runNetwork(net, impulse, impulse, nullptr, 128);
      EXPECT_EQ(out[1], out[0]);
      double worstDb = 0.0;
      for (double f : test::lr::logSpaced(20.0, 20000.0, 41)) {
        const std::array<Complex, 4> expected = test::lr::bands(f, fc, rate);
        // The bands are added as complex values because their phases matter: only the magnitude of
        // the sum has to be 1, which is 0 dB.
        Complex sum = 0.0;
        for (size_t b = 0; b < 4; ++b) {
          const Complex h = test::lr::dtft(out[0][b], f, rate);
          EXPECT_LT(std::abs(h - expected[b]), 1e-6) << "band " << b + 1 << " at " << f;
          sum += h;
        }
        worstDb = std::max(worstDb, std::fabs(20.0 * std::log10(std::abs(sum))));
      }
      EXPECT_LT(worstDb, 0.01);
    }
  }
}

// The crossover frequency a Butterworth low-pass section was designed for:
// cos w = -a1 / (1 + a2).
double designedFrequency(const Section& lowPass, double rate) {
  // c holds b0, b1, b2, a1, a2 with a0 scaled to 1. The bilinear design has a1 = -2 cos w / (1 +
  // alpha) and a2 = (1 - alpha) / (1 + alpha), so 1 + a2 = 2 / (1 + alpha) and the quotient leaves
  // cos w.
  return std::acos(-lowPass.c[3] / (1.0 + lowPass.c[4])) * rate / (2.0 * kPi);
}

// The designed frequency of crossover 2 after each sample, moved from 1000
// to `first` at frame 0 and on to `second` at `retarget`.
std::vector<double> glidePath(double first, double second, int retarget, int frames) {
  CrossoverNetwork net = designed(48000.0, {120, 1000, 6000});
  std::vector<double> path;
  std::array<CrossoverBands, 2> bands{}, keyBands{};
  const double zero = 0.0;
  // The target is set before the frame is split, so path[i] is the design in force after sample i.
  // Splitting one sample at a time exposes every step, and a retarget of -1 never matches, which
  // leaves a single glide.
  for (int i = 0; i < frames; ++i) {
    if (i == 0) net.setFrequency(1, first);
    if (i == retarget) net.setFrequency(1, second);
    net.split({&zero, &zero}, bands, nullptr, keyBands, 1);
    path.push_back(designedFrequency(net.section(0, 4), 48000.0));
  }
  return path;
}

TEST(CrossoverNetwork, AGlideMovesSmoothlyAndSettlesExactlyOnTheTarget) {
  // With retarget at -1 the second frequency is never applied.
  const std::vector<double> path = glidePath(2500.0, 2500.0, -1, 24000);
  EXPECT_NEAR(path.front(), 1000.0, 10.0);
  for (size_t i = 1; i < path.size(); ++i) {
    // The slack of 1e-9 Hz absorbs the rounding of the arc cosine once the glide stands still.
    ASSERT_GE(path[i], path[i - 1] - 1e-9) << i;
    ASSERT_LT(path[i] - path[i - 1], 2.0) << i;  // about 1.2 Hz per sample at the steepest
  }
  // Past half way (in log-frequency) after 10 ms, the 10 ms smoother
  // within 0.5 Hz after 100 ms, exactly there after a quarter second.
  EXPECT_GT(path[480], std::sqrt(1000.0 * 2500.0));
  // At 48 kHz index 480 is 10 ms, 4800 is 100 ms and 12000 is 250 ms.
  EXPECT_NEAR(path[4800], 2500.0, 0.5);
  EXPECT_NEAR(path[12000], 2500.0, 1e-6);

  CrossoverNetwork net = designed(48000.0, {120, 1000, 6000});
  net.setFrequency(1, 2500.0);
  std::vector<double> quiet(24000, 0.0);
  // 24000 frames are half a second, twice the time the glide is given above. Chunks of 37 do not
  // divide it: 648 full ones leave a last piece of 24.
  runNetwork(net, quiet, quiet, &quiet, 37);
  EXPECT_FALSE(net.gliding());
  std::array<double, 5> low, high;
  designLowPass(low.data(), 48000.0, 2500.0, 0.7071067811865476);
  designHighPass(high.data(), 48000.0, 2500.0, 0.7071067811865476);
  // An all-pass has the poles of the low-pass and its denominator reversed as numerator: b = a2,
  // a1, 1. That is also what the squared low-pass and squared high-pass of one crossover add up
  // to.
  const std::array<double, 5> all = {low[4], low[3], 1.0, low[3], low[4]};
  for (int row = 0; row < 4; ++row) {
    // Compared bit for bit: a finished glide must hold the very coefficients a direct design at
    // 2500 Hz gives. Each slope is two equal second-order sections in a row, hence the pairs 4 and
    // 5, 6 and 7.
    EXPECT_EQ(net.section(row, 4).c, low);
    EXPECT_EQ(net.section(row, 5).c, low);
    EXPECT_EQ(net.section(row, 6).c, high);
    EXPECT_EQ(net.section(row, 7).c, high);
    EXPECT_EQ(net.section(row, 12).c, all);
  }
}

TEST(CrossoverNetwork, ARetargetedGlideContinuesFromWhereItStands) {
  const std::vector<double> path = glidePath(4000.0, 2000.0, 200, 24000);
  // The new target is set before frame 200 is split, so index 199 is the last value of the first
  // glide.
  const double before = path[199];
  // On its way up (about 5 Hz per sample), far from the old 1000 Hz.
  EXPECT_GT(before, 1300.0);
  EXPECT_LT(std::fabs(path[200] - before), 10.0);
  // Steps are taken without sign, since the retarget may turn the path around.
  for (size_t i = 201; i < path.size(); ++i) ASSERT_LT(std::fabs(path[i] - path[i - 1]), 10.0) << i;
  EXPECT_NEAR(path.back(), 2000.0, 1e-6);
}

TEST(CrossoverNetwork, OutputDoesNotDependOnHowTheSignalIsCut) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x0(30000), x1(30000), key(30000);
  for (size_t i = 0; i < x0.size(); ++i) {
    x0[i] = u(rng);
    x1[i] = u(rng);
    key[i] = u(rng);
  }
  // Frequency changes at fixed frames, one arriving during a glide.
  struct Change {
    // The frame must also be one of the stops in the loop below, or the change is never applied.
    int frame, crossover;
    double hz;
  };
  // Crossover 1 is sent to 300 Hz and 100 frames later, about 2 ms, to 200 Hz, while still moving.
  const Change changes[] = {{1000, 0, 300}, {1100, 0, 200}, {1100, 2, 9000}, {5003, 1, 3000}, {20000, 1, 700}};
  std::vector<std::vector<std::vector<double>>> reference;
  for (int chunk : {128, 1, 7, 16, 37, 100}) {
    SCOPED_TRACE(chunk);
    CrossoverNetwork net = designed(48000.0, {120, 1000, 6000});
    std::vector<std::vector<std::vector<double>>> out(4, std::vector<std::vector<double>>(4));
    int pos = 0;
    // Chunks restart at each stop, so a change takes effect at the same frame for every chunk
    // size. From 1100 to 5003 there are 3903 frames: with chunks of 128 that is 30 full ones and a
    // last one of 63.
    for (int stop : {1000, 1100, 5003, 20000, 30000}) {
      for (const Change& c : changes) {
        if (c.frame == pos) net.setFrequency(c.crossover, c.hz);
      }
      const auto part = runNetwork(net, x0, x1, &key, chunk, pos, stop);
      for (size_t r = 0; r < 4; ++r) {
        for (size_t b = 0; b < 4; ++b) out[r][b].insert(out[r][b].end(), part[r][b].begin(), part[r][b].end());
      }
      pos = stop;
    }
    if (reference.empty()) {
      reference = out;
    } else {
      // Exact equality over signal and key bands, so even a rounding difference between chunk
      // sizes fails.
      EXPECT_EQ(out, reference);
    }
  }
  // Shows that the compared outputs hold all five segments and are not merely equal by being
  // empty.
  EXPECT_EQ(reference[0][3].size(), 30000u);
}

TEST(CrossoverNetwork, TheKeyPathIsTheSplitWithoutAllPasses) {
  CrossoverNetwork net = designed(48000.0, {120, 1000, 6000});
  std::vector<double> impulse(1 << 15, 0.0), silence(1 << 15, 0.0);
  impulse[0] = 1.0;
  // The signal is silent and only the key carries the impulse, so out[2] can show nothing but the
  // key's own path.
  const auto out = runNetwork(net, silence, silence, &impulse, 128);
  for (double f : {50.0, 700.0, 3000.0, 12000.0}) {
    const std::array<Complex, 4> expected = test::lr::bands(f, {120, 1000, 6000}, 48000, false);
    for (size_t b = 0; b < 4; ++b) EXPECT_LT(std::abs(test::lr::dtft(out[2][b], f, 48000) - expected[b]), 1e-6) << f;
  }
}

TEST(CrossoverNetwork, LongSilenceLeavesEveryStateExactlyZero) {
  CrossoverNetwork net = designed(48000.0, {120, 1000, 6000});
  // The tone fills the first 4800 frames; the remaining 195200 are about four seconds of silence.
  std::vector<double> x(200000, 0.0);
  for (size_t i = 0; i < 4800; ++i) x[i] = std::sin(0.05 * static_cast<double>(i));
  // Starts a glide that runs under the tone, so the states are also checked after their
  // coefficients have moved.
  net.setFrequency(0, 90);
  runNetwork(net, x, x, &x, 128);
  for (int row = 0; row < 4; ++row) {
    for (int s = 0; s < CrossoverNetwork::kSections; ++s) {
      // Strictly zero: a denormal remainder would fail here.
      EXPECT_EQ(net.section(row, s).z1, 0.0) << row << "/" << s;
      EXPECT_EQ(net.section(row, s).z2, 0.0) << row << "/" << s;
    }
  }
}

}  // namespace
}  // namespace zent::dsp
