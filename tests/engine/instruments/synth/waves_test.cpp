// Wavetables against their Fourier sums evaluated directly in long double,
// and the two caches.
#include "engine/instruments/synth/waves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>

#include "tests/support/allocation_counter.h"

namespace zent::instruments {
namespace {

// Recomputes the wavetables from their Fourier series and the noise from its generator, and
// compares them with what the engine's caches return. A waveform has a set of tables, one per
// range, with fewer harmonics the higher the range; the helpers derive table size, range count and
// harmonics kept from the sample rate alone. The tests then cover the table contents, the choice
// of table for a frequency, the sharing of cached objects and recovery after a failed allocation.
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// The waveform's sine coefficient for harmonic k, from its Fourier series.
long double coefficient(int waveform, int k) {
  switch (waveform) {
    case 0:
      return k == 1 ? 1.0L : 0.0L;
    case 1:
      return k % 2 == 1 ? 4.0L / (kPiL * k) : 0.0L;
    case 2:
      return (k % 2 == 1 ? 2.0L : -2.0L) / (kPiL * k);
    default:
      if (k % 2 == 0) return 0.0L;
      return (((k - 1) / 2) % 2 == 1 ? -8.0L : 8.0L) / (kPiL * kPiL * k * k);
  }
}

int tableSizeFor(double rate) { return rate <= 24000 ? 2048 : (rate <= 88200 ? 4096 : 16384); }

// Harmonics kept by each range: 2^(-r/3) of N/2, whole, at most N/2 - 1.
std::vector<int> harmonicsPerRange(int n) {
  const int ranges = n == 2048 ? 33 : (n == 4096 ? 36 : 42);
  std::vector<int> kept;
  for (int r = 0; r < ranges; ++r) {
    // The small addition keeps exact powers of two whole: at N = 4096, range 3 is 1024, and an
    // exp2 result a hair low would otherwise floor to 1023. Ranges 34 and 35 come out as 0
    // harmonics.
    const int partials = static_cast<int>(std::floor(std::exp2(-r / 3.0L) * (n / 2) + 1e-9L));
    // Harmonic N/2 is zero at every table index, since sin(pi * j) is 0, so nothing is lost by
    // leaving it out. The limit also keeps k inside the coefficient array of N/2 entries.
    kept.push_back(std::min(partials, n / 2 - 1));
  }
  return kept;
}

// Returns a reference into w, so the caller must keep the Waves object alive while using it.
const wa::WaveSet& setOf(const wa::Waves& w, int waveform) {
  const wa::WaveSet* sets[] = {&w.sine, &w.square, &w.sawtooth, &w.triangle};
  return *sets[waveform];
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(Waves, EveryTableIsItsFourierSum) {
  for (double rate : {24000.0, 24001.0, 48000.0, 88200.0, 96000.0}) {
    const auto waves = getWaves(rate);
    const int n = tableSizeFor(rate);
    const std::vector<int> kept = harmonicsPerRange(n);
    // Sines of every multiple of 2 pi / N.
    std::vector<long double> sines(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) sines[static_cast<size_t>(i)] = std::sin(2 * kPiL * i / n);
    // Under the address sanitizer only 64 indices of the largest tables are summed, 256 apart; the
    // smaller tables are still checked in full.
    const int stride = n == 16384 && kSanitized ? n / 64 : 1;
    for (int waveform = 0; waveform < 4; ++waveform) {
      const wa::WaveSet& set = setOf(*waves, waveform);
      ASSERT_EQ(set.tableSize, n);
      ASSERT_EQ(set.rangeCount, static_cast<int>(kept.size()));
      // One pass over the harmonics per index gives every range's sum.
      std::vector<std::vector<long double>> sums(kept.size(), std::vector<long double>(static_cast<size_t>(n), 0));
      std::vector<long double> b(static_cast<size_t>(n / 2));
      for (int k = 1; k < n / 2; ++k) b[static_cast<size_t>(k)] = coefficient(waveform, k);
      for (int j = 0; j < n; j += stride) {
        long double sum = 0;
        size_t range = kept.size();
        int k = 1;
        // Goes from the last range, with the fewest harmonics, down to range 0. As the kept counts
        // do not fall on the way, k carries on where the previous range stopped and each harmonic
        // is added once per index.
        while (range > 0) {
          const int until = kept[range - 1];
          for (; k <= until; ++k) {
            if (b[static_cast<size_t>(k)] != 0) sum += b[static_cast<size_t>(k)] * sines[static_cast<size_t>((static_cast<int64_t>(j) * k) % n)];
          }
          // The factor 2 has no effect on the comparison, because the scale below is divided by
          // the same sums.
          sums[range - 1][static_cast<size_t>(j)] = 2 * sum;
          --range;
        }
      }
      // The set is scaled by the peak of range 0; sampling only some
      // indices, take the scale the table shows at its largest sampled one.
      long double scale = 0;
      size_t at = 0;
      for (int j = 0; j < n; j += stride) {
        if (std::fabs(sums[0][static_cast<size_t>(j)]) > std::fabs(sums[0][at])) at = static_cast<size_t>(j);
      }
      if (stride == 1) {
        scale = 1 / std::fabs(sums[0][at]);
      } else {
        // The true peak may lie between the sampled indices, so the scale is read off the table.
        // The largest sample is used because rounding in the table weighs least there.
        scale = set.tables[0][at] / sums[0][at];
      }
      for (size_t r = 0; r < kept.size(); ++r) {
        const std::vector<float>& table = set.tables[r];
        ASSERT_EQ(table.size(), static_cast<size_t>(n));
        for (int j = 0; j < n; j += stride) {
          // Every range uses the scale of range 0, not of its own peak, so a harmonic shared by
          // two ranges has the same level in both.
          const long double want = sums[r][static_cast<size_t>(j)] * scale;
          ASSERT_NEAR(table[static_cast<size_t>(j)], want, 2.5e-7L)
              << "rate " << rate << " waveform " << waveform << " range " << r << " index " << j;
        }
      }
    }
  }
}

TEST(Waves, GeometryFollowsTheRate) {
  struct Geometry {
    double rate;
    int size;
    int ranges;
  };
  // The rates sit on both sides of each change of size: 24000 still gets 2048 and 24001 gets 4096.
  // The lowest fundamental is rate / size, so 24000 / 2048 = 11.71875 Hz.
  const Geometry cases[] = {{24000, 2048, 33}, {24001, 4096, 36}, {88200, 4096, 36}, {88201, 16384, 42}};
  for (const Geometry& c : cases) {
    wa::WaveSet set;
    wa::buildWaveSet(set, 1, c.rate);
    EXPECT_EQ(set.tableSize, c.size) << c.rate;
    EXPECT_EQ(set.rangeCount, c.ranges) << c.rate;
    EXPECT_FLOAT_EQ(set.lowestFundamental, static_cast<float>(c.rate / c.size)) << c.rate;
    EXPECT_FLOAT_EQ(set.rateScale, static_cast<float>(c.size / c.rate)) << c.rate;
  }
}

// Amplitude of harmonic k in a table, by direct correlation.
long double harmonicAmplitude(const std::vector<float>& table, int k) {
  const int n = static_cast<int>(table.size());
  long double s = 0;
  for (int j = 0; j < n; ++j) s += table[static_cast<size_t>(j)] * std::sin(2 * kPiL * ((static_cast<int64_t>(j) * k) % n) / n);
  // Over a whole table the square of a sine sums to n / 2 and different harmonics cancel, so 2 / n
  // turns the sum into the amplitude. This holds for k from 1 to n / 2 - 1.
  return 2 * s / n;
}

TEST(Waves, RangesAtFortyEightKilohertz) {
  const auto waves = getWaves(48000);
  const wa::WaveSet& saw = waves->sawtooth;
  const int highest[] = {2047, 1625, 1290, 1024};
  for (int r = 0; r < 4; ++r) {
    const std::vector<float>& table = saw.tables[static_cast<size_t>(r)];
    EXPECT_GT(std::fabs(harmonicAmplitude(table, highest[r])), 1e-5L) << "range " << r;
    // Range 0 is skipped because the harmonic above its highest is 2048, half the table size,
    // which measures as zero in whatever table it is given.
    if (r > 0) {
      EXPECT_LT(std::fabs(harmonicAmplitude(table, highest[r] + 1)), 1e-7L) << "range " << r;
    }
  }
  for (int waveform = 0; waveform < 4; ++waveform) {
    const wa::WaveSet& set = setOf(*waves, waveform);
    // 2^(-34/3) * 2048 is 0.79, less than one harmonic, so the last two ranges are silent.
    for (int r = 34; r < 36; ++r) {
      for (float x : set.tables[static_cast<size_t>(r)]) ASSERT_EQ(x, 0.0f) << waveform << " range " << r;
    }
    float peak = 0;
    for (float x : set.tables[0]) peak = std::max(peak, std::fabs(x));
    EXPECT_EQ(peak, 1.0f) << waveform;
  }
  EXPECT_NEAR(waves->sawtooth.tables[0][0], 0.0f, 1e-7);
  EXPECT_GT(waves->sawtooth.tables[0][1], 0.0f);
  // Ranges 31 to 33 hold the fundamental alone.
  for (int r = 31; r < 34; ++r) {
    const std::vector<float>& table = saw.tables[static_cast<size_t>(r)];
    const long double first = harmonicAmplitude(table, 1);
    for (int j = 0; j < 4096; j += 97) {
      ASSERT_NEAR(table[static_cast<size_t>(j)], first * std::sin(2 * kPiL * j / 4096), 2e-7L) << r;
    }
  }
}

TEST(Waves, TablesForPicksNeighbouringRanges) {
  const auto waves = getWaves(48000);
  const wa::WaveSet& set = waves->sine;
  struct Pick {
    float frequency;
    int more;
    float mix;
  };
  // lowestFundamental is 11.71875 Hz; a range is a third of an octave.
  const Pick cases[] = {{0.0f, 0, 0.0f}, {11.71875f, 1, 0.0f}, {-11.71875f, 1, 0.0f}, {5.859375f, 0, 0.0f},
                        {23.4375f, 4, 0.0f}, {12000.0f, 31, 0.0f}, {24000.0f, 34, 0.0f}, {1e9f, 35, 0.0f}};
  for (const Pick& c : cases) {
    const float* fewer = nullptr;
    const float* more = nullptr;
    float mix = -1;
    set.tablesFor(c.frequency, fewer, more, mix);
    EXPECT_EQ(more, set.tables[static_cast<size_t>(c.more)].data()) << c.frequency;
    // At the last range there is no table with fewer harmonics, so both pointers name range 35.
    EXPECT_EQ(fewer, set.tables[static_cast<size_t>(std::min(c.more + 1, 35))].data()) << c.frequency;
    EXPECT_NEAR(mix, c.mix, 1e-5) << c.frequency;
  }
  const float* fewer = nullptr;
  const float* more = nullptr;
  float mix = 0;
  set.tablesFor(11.71875f * std::exp2(0.5f / 3), fewer, more, mix);  // half a range above 1
  EXPECT_EQ(more, set.tables[1].data());
  EXPECT_NEAR(mix, 0.5f, 1e-5);
}

TEST(Waves, OneObjectPerRate) {
  const auto a = getWaves(48000);
  const auto b = getWaves(48000);
  // A float could not tell this rate from 48000, so the cache has to compare the full double.
  const auto c = getWaves(48000.0000001);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(a->rate, 48000);
  EXPECT_EQ(c->rate, 48000.0000001);
  // Both returned pointers live until the end of the statement, so equal addresses mean one shared
  // object and not memory used twice.
  EXPECT_EQ(getNoise(44100).get(), getNoise(44100).get());
}

TEST(Waves, MemoryExhaustionReachesTheCallerAndALaterCallBuilds) {
  {
    // A table of 2048 floats takes 8192 bytes and the noise 80000, well above the limit. The rate
    // must be one that no other test here has built, or the cache could answer without allocating.
    test::FailLargeAllocations fail(4096);
    EXPECT_THROW(getWaves(20000.5), std::bad_alloc);
    EXPECT_THROW(getNoise(20000.5), std::bad_alloc);
  }
  // The failure ended with the scope above, so this call must build complete tables and not find a
  // half-made entry left in the cache.
  const auto waves = getWaves(20000.5);
  ASSERT_TRUE(waves);
  EXPECT_EQ(waves->triangle.tables.size(), 33u);
  EXPECT_EQ(getNoise(20000.5)->size(), 20000u);
}

TEST(Noise, XorshiftSecondPerRate) {
  for (double rate : {48000.0, 44100.9, 8000.0}) {
    const auto noise = getNoise(rate);
    ASSERT_EQ(noise->size(), static_cast<size_t>(std::trunc(rate))) << rate;
    // Each rate restarts from this seed, so noise at a lower rate is the beginning of the noise at
    // a higher one. The state is stepped before it is used, so the seed itself is not a sample.
    uint32_t s = 0x9E3779B9u;
    for (size_t i = 0; i < noise->size(); ++i) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      // Division by 2^32, doubling and subtracting 1 are exact in double for a 32-bit value; only
      // the conversion to float rounds, which allows the exact comparison.
      const float want = static_cast<float>(s / 4294967296.0 * 2 - 1);
      ASSERT_EQ((*noise)[i], want) << rate << " sample " << i;
    }
  }
}

}  // namespace
}  // namespace zent::instruments
