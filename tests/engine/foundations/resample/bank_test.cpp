#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundations/resample/resample.h"

namespace zent::engine::src {
namespace {

struct BankCase {
  double from, to;
  int32_t phases, taps;
  double ratioTo, ratioFrom;
  size_t rows;
};

TEST(Bank, DesignsForRatePairs) {
  const BankCase cases[] = {
      {44100, 48000, 160, 346, 160, 147, 160},
      {48000, 44100, 147, 376, 147, 160, 147},
      {96000, 44100, 147, 748, 147, 320, 147},
      {192000, 44100, 147, 1494, 147, 640, 147},
      {44100, 22050, 1, 688, 1, 2, 1},
      {48000, 96000, 2, 346, 2, 1, 2},
      {44100, 96000, 320, 346, 320, 147, 320},
      {88200, 44100, 1, 688, 1, 2, 1},
      {176400, 48000, 40, 1262, 40, 147, 40},
      {768000, 3000, 1, 87654, 1, 256, 1},
      {44100.5, 48000, 4096, 346, 0, 0, 4097},
      {1, 4097, 4096, 346, 0, 0, 4097},
  };
  for (const BankCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    const RateBank* bank = bankFor(c.from, c.to);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->phases, c.phases);
    EXPECT_EQ(bank->taps, c.taps);
    EXPECT_EQ(bank->lead, c.taps / 2 - 1);
    EXPECT_EQ(bank->ratioTo, c.ratioTo);
    EXPECT_EQ(bank->ratioFrom, c.ratioFrom);
    EXPECT_EQ(bank->step, c.from / c.to);
    ASSERT_EQ(bank->coefficients.size(), c.rows * c.taps);
    // Every row sums to 1; the last tap of row 0 is 0.
    for (size_t r = 0; r < c.rows; r += std::max<size_t>(1, c.rows / 64)) {
      double sum = 0;
      for (int32_t k = 0; k < bank->taps; ++k) sum += bank->coefficients[r * bank->taps + k];
      EXPECT_NEAR(sum, 1.0, 1e-12) << "row " << r;
    }
    EXPECT_EQ(bank->coefficients[bank->taps - 1], 0.0);
  }
}

TEST(Bank, UnusableRatesGiveNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double pairs[][2] = {{0, 48000}, {48000, -1}, {nan, 48000}, {48000, inf}, {-inf, 44100}};
  for (const auto& p : pairs) EXPECT_EQ(bankFor(p[0], p[1]), nullptr) << p[0] << " -> " << p[1];
  // Nearly the scale of 768000 -> 3000, but interpolating: 4097 rows of 87640
  // taps exceed the table limit.
  EXPECT_EQ(bankFor(768000, 3000.5), nullptr);
}

TEST(Bank, DesignRefusesCollapsedBand) {
  Bank bank;
  EXPECT_FALSE(designBank(1, 0, bank, 0.0));
  EXPECT_FALSE(designBank(1, 0, bank, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(designBank(4096, 1, bank, 1e-300));
}

TEST(Bank, CacheKeepsOneBankPerOrderedPair) {
  const RateBank* a = bankFor(44100, 48000);
  EXPECT_EQ(bankFor(44100, 48000), a);
  EXPECT_NE(bankFor(48000, 44100), a);
}

TEST(Bank, ThreadsAskingForOnePairShareOneDesign) {
  const uint64_t before = banksDesigned();
  constexpr int kThreads = 8;
  std::vector<const RateBank*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, i] { seen[i] = bankFor(32000, 44100); });
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const RateBank* b : seen) EXPECT_EQ(b, seen[0]);
  EXPECT_EQ(banksDesigned() - before, 1u);
}

}  // namespace
}  // namespace zent::engine::src
