// The tune tables against long-double evaluations of their windows and
// sincs, the Kaiser low-pass against scipy's firwin, and the rounding rule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/foundations/maths/bessel.h"
#include "engine/tune/kernel/tables.h"

namespace {

using zent::tune::tuneTables;

// Expected values are worked out again from closed formulas in long double, so that their own
// rounding stays small beside the tolerances, which sit near the precision of the stored double or
// float. Entries that must be exact, such as the centre of a sinc or the end of the window, are
// compared with EXPECT_EQ. The window, sinc and bank tests read the one set of tables from
// tuneTables(). The low-pass, Bessel and rounding tests call their functions directly, against
// stored scipy taps, a summed series and listed cases.
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// Blackman window centred on d = 0: 0.42 + 0.5 + 0.08 = 1 there and 0.42 - 0.5 + 0.08 = 0 at d =
// +-half. It is not clamped and would rise again beyond half; the callers keep |d| <= half.
long double blackmanL(long double d, long double half) {
  return 0.42L + 0.5L * std::cos(kPiL * d / half) + 0.08L * std::cos(2 * kPiL * d / half);
}

TEST(TuneTables, HannIsTheFallingHalfOfARaisedCosine) {
  const auto& t = tuneTables();
  for (int i = 0; i < 1024; ++i) {
    const long double expected = 0.5L + 0.5L * std::cos(i * kPiL / 1024);
    EXPECT_NEAR(t.hann[i], static_cast<double>(expected), 2e-16) << i;
  }
  EXPECT_EQ(t.hann[0], 1.0);
  // The last entry before the end is small, about 2.4e-6, but must not be zero; the zeros begin at
  // 1024 and one more follows.
  EXPECT_GT(t.hann[1023], 0.0);
  EXPECT_EQ(t.hann[1024], 0.0);
  EXPECT_EQ(t.hann[1025], 0.0);
}

TEST(TuneTables, SincRowsAreBlackmanWindowedSincs) {
  const auto& t = tuneTables();
  // There are 129 rows for 128 steps: row 128 stands for a whole sample and equals row 0 moved by
  // one tap, as checked below.
  for (int p = 0; p <= 128; ++p) {
    for (int j = 0; j < 16; ++j) {
      // Distance from tap j to the read point, with tap 7 at offset 0. For p = 64, taps 7 and 8
      // lie at 0.5 and -0.5.
      const long double a = p / 128.0L - (j - 7);
      // The sinc is 0 / 0 at the centre, met at p = 0, j = 7 and at p = 128, j = 8, so its limit 1
      // is put in.
      const long double expected = a == 0 ? 1.0L : blackmanL(a, 8) * std::sin(kPiL * a) / (kPiL * a);
      EXPECT_NEAR(t.sinc[p][j], static_cast<double>(expected), 1e-15) << p << " " << j;
    }
  }
  for (int j = 0; j < 16; ++j) {
    EXPECT_NEAR(t.sinc[0][j], j == 7 ? 1.0 : 0.0, 1e-16);
    if (j > 0) {
      EXPECT_NEAR(t.sinc[128][j], t.sinc[0][j - 1], 1e-16);
    }
  }
  EXPECT_EQ(t.sinc[0][7], 1.0);
  EXPECT_EQ(t.sinc[128][8], 1.0);
}

// Checks a bank of 14 sub-tables, each with 129 rows of 2h taps, stored flat as (k * 129 + p) *
// width + t. With h = 8, sub-table 1 starts at 129 * 16 = 2064.
void checkBank(const std::vector<float>& bank, int h) {
  const int width = 2 * h;
  // The size is asserted first because the indexing below is unchecked. A failure returns from
  // this helper only, so the calling test goes on to its next check.
  ASSERT_EQ(bank.size(), static_cast<size_t>(14 * 129 * width));
  for (int k = 0; k < 14; ++k) {
    // Cutoffs fall by a sixth of an octave per sub-table: 1 at k = 0, 0.5 at k = 6, 0.25 at k =
    // 12. Sub-table 13 breaks the order with 0.9.
    const long double cutoff = k < 13 ? std::pow(2.0L, -k / 6.0L) : 0.9L;
    for (int p = 0; p <= 128; ++p) {
      std::vector<long double> raw(static_cast<size_t>(width));
      long double sum = 0;
      for (int t = 0; t < width; ++t) {
        const long double d = p / 128.0L - (t - h + 1);
        // As d goes to 0, sin(cutoff * pi * d) / (pi * d) tends to cutoff, not 1.
        const long double s = d == 0 ? cutoff : std::sin(cutoff * kPiL * d) / (kPiL * d);
        raw[static_cast<size_t>(t)] = blackmanL(d, h) * s;
        sum += raw[static_cast<size_t>(t)];
      }
      double rowSum = 0;
      for (int t = 0; t < width; ++t) {
        const float value = bank[static_cast<size_t>((k * 129 + p) * width + t)];
        // Dividing by the row's sum gives unit gain for a constant signal at each phase and
        // cutoff.
        const double expected = static_cast<double>(raw[static_cast<size_t>(t)] / sum);
        // Two roundings to float on the way.
        EXPECT_NEAR(value, expected, 2.5e-7 * std::fabs(expected) + 1e-12) << k << " " << p << " " << t;
        rowSum += value;
      }
      // Allows about half a float step at 1.0, 6e-8, for each tap.
      EXPECT_NEAR(rowSum, 1.0, width * 6e-8) << k << " " << p;
    }
  }
}

TEST(TuneTables, BanksAreNormalisedCutoffGradedSincs) {
  const auto& t = tuneTables();
  checkBank(t.bank8, 8);
  checkBank(t.bank16, 16);
  // Sub-table 0, row 0 of the 16-tap bank peaks at tap 7 (offset 0).
  int peak = 0;
  for (int j = 1; j < 16; ++j)
    if (t.bank8[static_cast<size_t>(j)] > t.bank8[static_cast<size_t>(peak)]) peak = j;
  EXPECT_EQ(peak, 7);
}

TEST(TuneTables, BesselI0IsThirtyTwoTermsOfItsSeries) {
  EXPECT_EQ(zent::tune::besselI0(0), 1.0);
  EXPECT_EQ(zent::tune::besselI0(5), 27.23987182360445);
  // Exact equality: the two functions must round alike, even at 40.
  for (double x : {0.5, 2.0, 5.0, 12.0, 40.0}) EXPECT_EQ(zent::tune::besselI0(x), zent::maths::besselI0(x, 31, 0.0));
  // Hand-summed: sum over k < 32 of ((x/2)^k / k!)^2 in long double.
  for (double x : {1.0, 3.0, 5.0}) {
    long double term = 1, sum = 1;
    for (int k = 1; k < 32; ++k) {
      // Each term comes from the one before, so no factorial is formed. For x = 3 the terms run 1,
      // 2.25, 2.25 * 0.75^2 = 1.265625.
      term *= (x / (2.0L * k)) * (x / (2.0L * k));
      sum += term;
    }
    EXPECT_NEAR(zent::tune::besselI0(x), static_cast<double>(sum), 4e-15 * static_cast<double>(sum));
  }
}

struct FirwinCase {
  int half;
  double rate;
  std::vector<double> taps;  // scipy.signal.firwin(2h+1, 6000, window=('kaiser', 5), fs=rate)[: h+1]
};

TEST(TuneTables, DesignLowpassMatchesScipyFirwinKaiser) {
  const std::vector<FirwinCase> cases = {
      {2, 44100, {0.010535653380216363, 0.24174329267255423, 0.4954421078944589}},
      {2, 48000, {0.01144383373395205, 0.24372512455634765, 0.48966208341940065}},
      {2, 96000, {0.01541860697105388, 0.2513295513969041, 0.46650368326408403}},
      {22, 44100, {-2.271509883285867e-05, -0.0007128894548932426, -0.0013900051861540591, -0.001047572906343044,
                   0.0009034447372917079, 0.0035706357079321595, 0.004564594199367316, 0.001667069680609653,
                   -0.00470233594421763, -0.010395684952423129, -0.009620188347914846, 0.0003421586951573369,
                   0.015080150707882838, 0.023694079964196802, 0.015493850904010044, -0.010644104240969137,
                   -0.04100607009409792, -0.051342589497332156, -0.020278087524436772, 0.05556521579753115,
                   0.1548629099794813, 0.23925027108758715, 0.2723357235731348}},
      {24, 48000, {-3.5807137728432996e-19, -0.0005676819423678195, -0.0012103909900943344, -0.0012196541292823924,
                   1.4465734958539989e-18, 0.0022210241157765744, 0.004080428331277383, 0.0036791809064976614,
                   -3.2012222976023313e-18, -0.005732100495639725, -0.009954327324914093, -0.008573558345870163,
                   5.392415775333298e-18, 0.012509912582645642, 0.021277483396082455, 0.018097007126372057,
                   -7.562351024491228e-18, -0.026515967147017868, -0.04608938003292761, -0.04085391317743099,
                   9.163596411039706e-18, 0.07250697065449685, 0.1568366802306572, 0.22440068657722162,
                   0.2502151993290351}},
      {72, 96000, {1.787528008029713e-19, 7.426566134969019e-05, 0.0001619352932857787, 0.00024684674966938956,
                   0.0003087596440611511, 0.00032697249313458273, 0.00028484111289042783, 0.00017438455872248094,
                   -5.022954376155718e-19, -0.00021967636740815355, -0.00045250468911791215, -0.0006565047186101031,
                   -0.0007862336679240337, -0.0008010772606785804, -0.0006741339118757222, -0.0004000367792521399,
                   9.800670520750744e-19, 0.00047735506081281084, 0.0009602465289832499, 0.001363061554710033,
                   0.0015998110825869158, 0.0015998286724191384, 0.0013231337628473445, 0.0007725682672689248,
                   -1.5980820808108242e-18, -0.0008954029254527019, -0.0017776500980558395, -0.002492505522062513,
                   -0.0028919596627083395, -0.0028610436274075063, -0.0023425502143593646, -0.0013550264315604652,
                   2.315439926827251e-18, 0.0015442149605894922, 0.0030427742734189783, 0.00423690055445291,
                   0.004884760258365779, 0.004804653932947398, 0.003913453764247586, 0.002253206123580349,
                   -3.0676774609417776e-18, -0.0025484908296325584, -0.005007226672742649, -0.006956651514108117,
                   -0.008007622612921388, -0.007869172954940133, -0.006408398852525242, -0.0036918944834177735,
                   3.775201013091934e-18, 0.004191452310897464, 0.008262626042827521, 0.011530013227619491,
                   0.013346322870368757, 0.013206744801698646, 0.010846206232901482, 0.006312194596320396,
                   -4.3554348159368975e-18, -0.007358347769056927, -0.014754130339002875, -0.021006798395540795,
                   -0.024902737532094345, -0.025351474410837124, -0.021539312893886494, -0.013059495755998511,
                   4.736423551899757e-18, 0.01702516564783458, 0.036908350198028864, 0.058143306112498155,
                   0.07897348175072656, 0.09757678723075534, 0.11226477000109863, 0.12167170473168097,
                   0.12490992165515408}},
  };
  for (const FirwinCase& c : cases) {
    // The -7 filling makes a tap that was never written fail the comparison.
    std::vector<double> taps(static_cast<size_t>(2 * c.half + 1), -7.0);
    zent::tune::designLowpass(taps.data(), c.half, c.rate);
    double sum = 0;
    for (int i = 0; i <= 2 * c.half; ++i) {
      // The filter is symmetric and only its first h + 1 taps are listed. With half 2, taps 3 and
      // 4 are compared with entries 1 and 0.
      const int mirrored = i <= c.half ? i : 2 * c.half - i;
      // The tolerance is absolute because some taps are zero but for rounding: at 48000 the sinc
      // crosses zero every 4 taps from the centre, and scipy leaves values near 1e-18 there.
      EXPECT_NEAR(taps[static_cast<size_t>(i)], c.taps[static_cast<size_t>(mirrored)], 1e-15)
          << c.half << " " << c.rate << " " << i;
      sum += taps[static_cast<size_t>(i)];
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
  }
}

// A negative half writes nothing, and a half of 0 writes the single tap 1 without touching its
// neighbour.
TEST(TuneTables, DesignLowpassDegenerateHalves) {
  double taps[3] = {-7, -7, -7};
  zent::tune::designLowpass(taps, -1, 48000);
  EXPECT_EQ(taps[0], -7.0);
  zent::tune::designLowpass(taps, 0, 48000);
  EXPECT_EQ(taps[0], 1.0);
  EXPECT_EQ(taps[1], -7.0);
}

TEST(TuneTables, RoundHalfUpBreaksTiesUpward) {
  struct Case {
    double x, expected;
  };
  // 0.49999999999999994 is the largest double below 0.5; adding 0.5 to it rounds to 1, so a plain
  // floor(x + 0.5) would give 1. 1e300 is beyond the integer types and must come back unchanged.
  for (const Case& c : {Case{2.5, 3}, Case{-2.5, -2}, Case{2.4, 2}, Case{2.6, 3}, Case{-2.6, -3}, Case{-0.5, 0},
                        Case{0.49999999999999994, 0}, Case{7, 7}, Case{-7, -7}, Case{1e300, 1e300}}) {
    EXPECT_EQ(zent::tune::roundHalfUp(c.x), c.expected) << c.x;
  }
  // Tested apart from the table because NaN never compares equal, even to itself.
  EXPECT_TRUE(std::isnan(zent::tune::roundHalfUp(NAN)));
}

}  // namespace
