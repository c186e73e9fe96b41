// The compressor's oversampled character stage on its own: delay of the
// half-band chain and the shapers' static values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/processors/comp_character.h"

namespace zent::dsp {
namespace {

// Holds the storage behind the raw pointers in CompRings. The view owns nothing, so a Rings object
// must outlive each shape call that uses its view.
struct Rings {
  std::vector<double> gain = std::vector<double>(256, 1.0);
  std::vector<double> drive = std::vector<double>(256, 1.0);
  std::vector<double> coef = std::vector<double>(256, 0.0);
  CompRings view() const { return {gain.data(), drive.data(), coef.data(), 0}; }
};

// Runs a constant or an impulse through both channels; returns channel 0.
std::vector<double> runStage(const CompShaper& shaper, const Rings& rings, const std::vector<double>& x) {
  CompCharacter stage;
  std::string error;
  EXPECT_TRUE(stage.prepare(error));
  std::vector<double> y(x.size());
  std::vector<double> right(CompCharacter::kChunk);
  // Feeds at most kChunk samples per call and a shorter last piece. The stage stays the same
  // throughout, because its delay reaches back across chunk borders. The view starts at 0 each
  // time, which is harmless here since the tests fill each ring with one constant.
  for (size_t start = 0; start < x.size(); start += CompCharacter::kChunk) {
    const int n = static_cast<int>(std::min<size_t>(CompCharacter::kChunk, x.size() - start));
    stage.shape(0, shaper, rings.view(), x.data() + start, y.data() + start, n);
    // The second channel gets the same input; its output lands in a one-chunk buffer that the next
    // pass overwrites.
    stage.shape(1, shaper, rings.view(), x.data() + start, right.data(), n);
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
      // The shaper divides by the drive again, so tanh(0.001 x) / 0.001 is almost x. With coef
      // left at 0 the polynomial is a straight line too, and the peak shows the delay alone.
      std::fill(rings.drive.begin(), rings.drive.end(), 1e-3);  // a nearly linear tanh
      std::vector<double> x(1024, 0.0);
      x[100] = 0.01;
      const std::vector<double> y = runStage(shaper, rings, x);
      // Compares magnitudes, so a negative peak would be found as well. The impulse sits at 100,
      // which puts the peak at 188, or at 189 with anti-aliasing.
      const auto peak =
          std::max_element(y.begin(), y.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
      EXPECT_EQ(peak - y.begin(), 100 + 88 + (antialiased ? 1 : 0)) << antialiased << tanh;
      EXPECT_NEAR(*peak, 0.01, 2e-4);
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
    // A one-pole step of about 1.64e-4, or some 6100 steps per time constant. The 96000 input
    // samples below cover more than fifteen of these, so the even term has settled by the last
    // sample, the only one checked.
    shaper.evenAlpha = 1.0 - std::exp(-31.41592653589793 / (4.0 * 48000));
    Rings rings;
    std::fill(rings.drive.begin(), rings.drive.end(), c.drive);
    std::fill(rings.coef.begin(), rings.coef.end(), c.coef);
    const std::vector<double> y = runStage(shaper, rings, std::vector<double>(96000, c.input));
    EXPECT_NEAR(y.back(), c.expected, 1e-6) << c.what;
  }
}

}  // namespace
}  // namespace zent::dsp
