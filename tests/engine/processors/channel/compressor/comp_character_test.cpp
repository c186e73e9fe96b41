// The compressor's oversampled character stage on its own: delay of the
// half-band chain and the shapers' static values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/processors/channel/comp_character.h"

namespace zent::dsp {
namespace {

// Uneven chunk sizes, odd ones among them.
constexpr int kSizes[] = {128, 1, 3, 128, 7, 64, 2, 127, 5, 128, 4, 100};

struct Rings {
  std::vector<double> gain = std::vector<double>(256, 1.0);
  std::vector<double> drive = std::vector<double>(256, 1.0);
  std::vector<double> coef = std::vector<double>(256, 0.0);
  CompRings view() const { return {gain.data(), drive.data(), coef.data(), 0}; }
};

// Runs a signal through both channels in chunks of the given sizes in turn;
// returns channel 0.
std::vector<double> runStage(const CompShaper& shaper, const Rings& rings, const std::vector<double>& x,
                             const std::vector<int>& sizes = {CompCharacter::kChunk}) {
  CompCharacter stage;
  std::string error;
  EXPECT_TRUE(stage.prepare(error));
  std::vector<double> y(x.size());
  std::vector<double> right(CompCharacter::kChunk);
  size_t start = 0;
  for (size_t turn = 0; start < x.size(); ++turn) {
    const int n = static_cast<int>(std::min<size_t>(sizes[turn % sizes.size()], x.size() - start));
    stage.shape(0, shaper, rings.view(), x.data() + start, y.data() + start, n);
    stage.shape(1, shaper, rings.view(), x.data() + start, right.data(), n);
    start += static_cast<size_t>(n);
  }
  return y;
}

TEST(CompCharacter, ChainDelaysBy88PlusOneWhenAntialiased) {
  for (bool antialiased : {false, true}) {
    for (bool tanh : {false, true}) {
      CompShaper shaper;
      shaper.antialiased = antialiased;
      shaper.tanh = tanh;
      Rings rings;
      std::fill(rings.drive.begin(), rings.drive.end(), 1e-3);  // a nearly linear tanh
      std::vector<double> x(1024, 0.0);
      x[100] = 0.01;
      const std::vector<double> y = runStage(shaper, rings, x);
      const auto peak =
          std::max_element(y.begin(), y.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
      EXPECT_EQ(peak - y.begin(), 100 + 88 + (antialiased ? 1 : 0)) << antialiased << tanh;
      EXPECT_NEAR(*peak, 0.01, 2e-4);
    }
  }
}

// The stages' histories and the carried sample between the down stages
// make any cut into chunks give the same bits as whole chunks.
TEST(CompCharacter, ChunkSizesDoNotChangeABit) {
  std::vector<double> x(2000);
  uint32_t seed = 7;
  for (double& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
  }
  for (bool antialiased : {false, true}) {
    CompShaper shaper;
    shaper.antialiased = antialiased;
    Rings rings;
    std::fill(rings.coef.begin(), rings.coef.end(), 0.04);
    const std::vector<double> whole = runStage(shaper, rings, x);
    for (const std::vector<int>& sizes : {std::vector<int>{1}, {7}, {13, 64, 3}, {9, 127, 2, 17}}) {
      const std::vector<double> cut = runStage(shaper, rings, x, sizes);
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(cut[i], whole[i]) << "sample " << i << ", anti-aliased " << antialiased << ", first size "
                                    << sizes[0];
      }
    }
  }
}

// With a gain of 1 and no coefficient the plain polynomial passes each 4x
// sample as it is, so the stage is the half-band chain built here from its
// stages: both up, the 4x phases into stage B down, and B's output split
// for stage A (filtered: the sample carried from the chunk before and the
// odd ones but the last, which is carried on; delayed: the even ones).
// shape and shapeBoth, over uneven chunks.
TEST(CompCharacter, LinearStageIsTheHalfbandChain) {
  uint32_t seed = 21;
  const int length = 1500;
  std::vector<double> input[2] = {std::vector<double>(length), std::vector<double>(length)};
  for (std::vector<double>& x : input) {
    for (double& v : x) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    }
  }
  std::vector<double> want[2] = {std::vector<double>(length), std::vector<double>(length)};
  for (int c = 0; c < 2; ++c) {
    HalfbandStage a(halfbandDesign40()), b(halfbandDesign9());
    std::vector<double> up2(256), up4(512), filtered(256), delayed(256), mid(256), in(400), out(256);
    double carry = 0.0;
    for (int start = 0, turn = 0; start < length; ++turn) {
      const int n = std::min(kSizes[turn % std::size(kSizes)], length - start);
      a.upsample(&input[c][start], n, up2.data(), in.data(), out.data());
      b.upsample(up2.data(), 2 * n, up4.data(), in.data(), out.data());
      for (int i = 0; i < 2 * n; ++i) {
        filtered[i] = up4[2 * i];
        delayed[i] = up4[2 * i + 1];
      }
      b.downsample(filtered.data(), delayed.data(), 2 * n, mid.data(), in.data(), out.data());
      filtered[0] = carry;
      for (int i = 0; i < n; ++i) {
        if (i + 1 < n) filtered[i + 1] = mid[2 * i + 1];
        delayed[i] = mid[2 * i];
      }
      carry = mid[2 * n - 1];
      a.downsample(filtered.data(), delayed.data(), n, &want[c][start], in.data(), out.data());
      start += n;
    }
  }
  const Rings rings;
  const CompShaper shaper;
  for (bool both : {false, true}) {
    CompCharacter stage;
    std::string error;
    ASSERT_TRUE(stage.prepare(error));
    std::vector<double> got[2] = {std::vector<double>(length), std::vector<double>(length)};
    for (int start = 0, turn = 0; start < length; ++turn) {
      const int n = std::min(kSizes[turn % std::size(kSizes)], length - start);
      if (both) {
        stage.shapeBoth(shaper, rings.view(), rings.view(), &input[0][start], &input[1][start], &got[0][start],
                        &got[1][start], n);
      } else {
        for (int c = 0; c < 2; ++c) stage.shape(c, shaper, rings.view(), &input[c][start], &got[c][start], n);
      }
      start += n;
    }
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < length; ++i) {
        ASSERT_EQ(std::memcmp(&got[c][i], &want[c][i], sizeof(double)), 0)
            << (both ? "shapeBoth" : "shape") << ", channel " << c << ", sample " << i;
      }
    }
  }
}

// Noise far under the normal range changes sign between 4x samples; the
// anti-aliased polynomial's quotients there must not turn into 0 / 0.
TEST(CompCharacter, NearSilenceStaysFinite) {
  uint32_t seed = 99;
  for (double scale : {1e-150, 1e-165, 1e-200, 1e-310}) {
    std::vector<double> x(3000);
    for (double& v : x) {
      seed = seed * 1664525u + 1013904223u;
      v = scale * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
    }
    for (double evenAmount : {0.0, 0.85}) {
      CompShaper shaper;
      shaper.antialiased = true;
      shaper.evenAmount = evenAmount;
      shaper.evenAlpha = 0.05;
      Rings rings;
      std::fill(rings.coef.begin(), rings.coef.end(), 0.04);
      const std::vector<double> y = runStage(shaper, rings, x, {128, 7});
      for (size_t i = 0; i < y.size(); ++i) {
        ASSERT_TRUE(std::fabs(y[i]) <= 4.0 * scale) << "scale " << scale << ", even " << evenAmount << ", sample " << i
                                                    << ": " << y[i];
      }
    }
  }
}

TEST(CompCharacter, ShapersKeepTheirStaticValues) {
  struct Case {
    const char* what;
    bool tanh, antialiased, tanhEven;
    double evenAmount;
    double drive, coef, input, expected;
  };
  const double a = std::sqrt(0.12);
  const Case cases[] = {
      {"tanh", true, false, false, 0, a, 0, 2.0, std::tanh(2.0 * a) / a},
      {"tanh anti-aliased, even term", true, true, true, 0, a, 0, 2.0, std::tanh(2.0 * a) / a},
      {"polynomial", false, false, false, 0, 1, 0.04, 2.0, 2.16},
      {"polynomial anti-aliased", false, true, false, 0, 1, 0.04, 2.0, 2.16},
      {"polynomial negative", false, true, false, 0, 1, 0.04, -2.0, -2.16},
      {"polynomial, no drive", false, true, false, 0.85, 1, 0, 1.5, 1.5},
      {"polynomial, even term settled", false, true, false, 0.85, 1, 0.04, 2.0, 2.16},
  };
  for (const Case& c : cases) {
    CompShaper shaper;
    shaper.tanh = c.tanh;
    shaper.antialiased = c.antialiased;
    shaper.tanhEven = c.tanhEven;
    shaper.evenAmount = c.evenAmount;
    shaper.evenAlpha = 1.0 - std::exp(-31.41592653589793 / (4.0 * 48000));
    Rings rings;
    std::fill(rings.drive.begin(), rings.drive.end(), c.drive);
    std::fill(rings.coef.begin(), rings.coef.end(), c.coef);
    const std::vector<double> y = runStage(shaper, rings, std::vector<double>(96000, c.input));
    EXPECT_NEAR(y.back(), c.expected, 1e-6) << c.what;
  }
}

// shapeBoth runs both channels in SIMD lanes when the processor allows; it
// must give the bits of shape on each channel in turn (the portable code),
// through shaper switches, uneven chunks, clamped peaks, sign changes,
// silence, values below the normal range and values far beyond the clamp.
TEST(CompCharacter, BothChannelsAtOnceMatchOneAtATime) {
  struct Step {
    bool tanh, antialiased, tanhEven;
    double evenAmount;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;  // one shaper per 700 input samples
  };
  const Case cases[] = {
      {"plain tanh", {{true, false, false, 0}}},
      {"plain polynomial", {{false, false, false, 0}}},
      {"anti-aliased tanh", {{true, true, false, 0}}},
      {"anti-aliased tanh, even term", {{true, true, true, 0}}},
      {"anti-aliased polynomial", {{false, true, false, 0}}},
      {"anti-aliased polynomial, even term", {{false, true, false, 0.85}}},
      {"switches",
       {{false, true, false, 0.12}, {true, true, true, 0}, {false, false, false, 0}, {false, true, false, 0},
        {true, false, false, 0}, {true, true, false, 0}, {false, true, false, 0.85}}},
  };
  // Noise with a slow swell, so that some stretches are loud enough for the
  // polynomial's clamp and every stretch crosses zero; four stretches are
  // scaled to silence, below the normal range, about 2^-300 (whose cubes
  // are near the underflow) and far beyond the clamp.
  uint32_t seed = 12345;
  const auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
  };
  const int length = 4900;
  std::vector<double> left(length), right(length);
  for (int i = 0; i < length; ++i) {
    const double swell = (0.5 + 400.0 * std::pow(std::sin(i * 0.003), 8.0)) *
                         (i >= 1500 && i < 1600   ? 0.0
                          : i >= 2500 && i < 2700 ? 1e-310
                          : i >= 3500 && i < 3600 ? 1e300
                          : i >= 4000 && i < 4300 ? 0x1p-300
                                                  : 1.0);
    left[i] = swell * noise();
    right[i] = 0.3 * swell * noise();
  }
  Rings ringsLeft, ringsRight;
  for (int k = 0; k < 256; ++k) {
    ringsLeft.gain[k] = 0.5 + 0.5 * std::fabs(noise());
    ringsRight.gain[k] = 0.5 + 0.5 * std::fabs(noise());
    ringsLeft.drive[k] = 0.2 + 3.0 * std::fabs(noise());
    ringsRight.drive[k] = 0.2 + 3.0 * std::fabs(noise());
    ringsLeft.coef[k] = 0.2 * noise();
    ringsRight.coef[k] = 0.2 * noise();
  }
  for (const Case& c : cases) {
    CompCharacter both, each;
    std::string error;
    ASSERT_TRUE(both.prepare(error));
    ASSERT_TRUE(each.prepare(error));
    std::vector<double> bothL(length), bothR(length), eachL(length), eachR(length);
    int start = 0;
    for (int chunk = 0; start < length; ++chunk) {
      const int n = std::min(kSizes[chunk % std::size(kSizes)], length - start);
      const Step& step = c.steps[std::min<size_t>(start / 700, c.steps.size() - 1)];
      CompShaper shaper;
      shaper.tanh = step.tanh;
      shaper.antialiased = step.antialiased;
      shaper.tanhEven = step.tanhEven;
      shaper.evenAmount = step.evenAmount;
      shaper.evenAlpha = 0.05;
      CompRings l = ringsLeft.view(), r = ringsRight.view();
      l.start = start & 255;
      r.start = (start + 3) & 255;
      both.shapeBoth(shaper, l, r, &left[start], &right[start], &bothL[start], &bothR[start], n);
      each.shape(0, shaper, l, &left[start], &eachL[start], n);
      each.shape(1, shaper, r, &right[start], &eachR[start], n);
      start += n;
    }
    for (int i = 0; i < length; ++i) {
      ASSERT_EQ(std::memcmp(&bothL[i], &eachL[i], sizeof(double)), 0) << c.what << " left " << i;
      ASSERT_EQ(std::memcmp(&bothR[i], &eachR[i], sizeof(double)), 0) << c.what << " right " << i;
    }
    EXPECT_EQ(both.evenMemory(), each.evenMemory()) << c.what;
  }
}

}  // namespace
}  // namespace zent::dsp
