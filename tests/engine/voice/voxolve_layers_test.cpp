// The Voxolve network's 960-point FFT, grouped linear layers and GRU layer
// on cases worked by hand; their comparisons with numpy and torch are in
// voice_reference_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "engine/voice/voxolve_fft.h"
#include "engine/voice/voxolve_gru.h"
#include "engine/voice/voxolve_linear.h"

namespace zent::engine::jobs::voxolve {
namespace {

using Complex = std::complex<double>;

// The twiddle table is built on the first call and kept for later ones. The FFT receives bare
// pointers, so in must hold kFftSize values. Nothing is scaled afterwards, which is why a constant
// 1 is expected to give 960 in bin 0.
std::vector<Complex> transform(const std::vector<Complex>& in) {
  static const Twiddles twiddles = makeTwiddles();
  std::vector<Complex> out(kFftSize);
  mixedRadixFft(twiddles, in.data(), out.data(), kFftSize, 1, 0);
  return out;
}

TEST(VoxolveFft, KnownTransforms) {
  std::vector<Complex> impulse(kFftSize), constant(kFftSize, 1.0), tone(kFftSize);
  impulse[0] = 1.0;
  // Five whole turns over the 960 points. The forward transform multiplies by the opposite
  // rotation, so the terms line up in bin 5 and add to 960; with the sign of the exponent reversed
  // the peak would be in bin 955.
  for (int j = 0; j < kFftSize; ++j) tone[j] = std::polar(1.0, 2.0 * M_PI * j * 5 / kFftSize);
  const std::vector<Complex> ones = transform(impulse);
  const std::vector<Complex> dc = transform(constant);
  const std::vector<Complex> bin5 = transform(tone);
  for (int k = 0; k < kFftSize; ++k) {
    // The impulse leaves one non-zero term in each sum and gets the tighter bound. The other two
    // signals add 960 terms of size 1, so rounding has more room to build up.
    EXPECT_NEAR(std::abs(ones[k] - 1.0), 0.0, 1e-13) << k;
    EXPECT_NEAR(std::abs(dc[k] - (k == 0 ? 960.0 : 0.0)), 0.0, 1e-11) << k;
    EXPECT_NEAR(std::abs(bin5[k] - (k == 5 ? 960.0 : 0.0)), 0.0, 1e-11) << k;
  }
}

// A transform of one point has nothing to add or rotate, so the value must come through exactly,
// whatever the last argument is.
TEST(VoxolveFft, OnePointCopies) {
  const Twiddles twiddles = makeTwiddles();
  const Complex in(0.25, -3.0);
  Complex out;
  mixedRadixFft(twiddles, &in, &out, 1, 1, 5);
  EXPECT_EQ(out, in);
}

TEST(VoxolveFft, AgreesWithADirectSumInLongDouble) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<Complex> in(kFftSize);
  for (Complex& v : in) v = {value(random), value(random)};
  const std::vector<Complex> out = transform(in);
  double worst = 0.0, peak = 0.0;
  for (int k = 0; k < kFftSize; ++k) {
    std::complex<long double> sum = 0.0L;
    // The exponent repeats every 960 steps, so j * k is reduced first and the angle stays below
    // one turn. For j = k = 959 the product 919681 leaves 1; without the reduction the rounding
    // error of the angle would grow with the product.
    for (int j = 0; j < kFftSize; ++j)
      sum += std::complex<long double>(in[j]) *
             std::polar(1.0L, -2.0L * 3.141592653589793238462643383279502884L * ((j * k) % kFftSize) / kFftSize);
    // The largest error over the bins is held against the largest magnitude, not bin by bin, since
    // a bin whose terms nearly cancel can have a large relative error even in a good transform.
    worst = std::max(worst, static_cast<double>(std::abs(std::complex<long double>(out[k]) - sum)));
    peak = std::max(peak, static_cast<double>(std::abs(sum)));
  }
  EXPECT_LT(worst, 1e-12 * peak);
}

// Each group joins inputs / groups to outputs / groups, so the whole layer has inputs * outputs /
// groups weights: 16 groups of 32 by 16 make 8192. Both sizes must be divisible by the group
// count.
GroupedLinear onesLayer(int groups, int inputs, int outputs) {
  return {groups, inputs, outputs, std::vector<float>(static_cast<size_t>(inputs) * outputs / groups, 1.0f)};
}

TEST(VoxolveLinear, HandWorkedTwoGroups) {
  // Group 0: inputs 0, 1 -> outputs 0, 1; group 1: inputs 2, 3 -> outputs 2, 3.
  const GroupedLinear layer{2, 4, 4, {1, 2, 3, 4, 5, 6, 7, 8}};
  const float x[4] = {1.0f, -1.0f, 0.5f, 2.0f};
  float y[4];
  groupedLinear(layer, x, y);
  // Inside a group the weights run input by input: 1 and 2 lead from input 0 to outputs 0 and 1,
  // and 3 and 4 from input 1. Hence y[0] = 1 - 3 = -2, and y[2] = 2.5 + 14 = 16.5. These values
  // are exact in float, so equality is a fair test.
  EXPECT_EQ(y[0], 1 * 1 - 1 * 3.0f);
  EXPECT_EQ(y[1], 1 * 2 - 1 * 4.0f);
  EXPECT_EQ(y[2], 0.5f * 5 + 2 * 7.0f);
  EXPECT_EQ(y[3], 0.5f * 6 + 2 * 8.0f);
}

TEST(VoxolveLinear, OutputsDependOnlyOnTheirGroup) {
  struct Case {
    int groups, inputs, outputs, input;
    int firstOutput, lastOutput;
  };
  // The inputs sit at the edges of groups. With 16 groups of 32 inputs and 16 outputs, input 31
  // still belongs to group 0 and input 32 opens group 1, outputs 16 to 31. In the last case a
  // group has 16 inputs and 60 outputs, so input 255 reaches 900 to 959.
  for (const Case& c : {Case{16, 512, 256, 0, 0, 15}, Case{16, 512, 256, 31, 0, 15}, Case{16, 512, 256, 32, 16, 31},
                        Case{8, 512, 256, 63, 0, 31}, Case{8, 512, 256, 64, 32, 63}, Case{16, 256, 960, 255, 900, 959}}) {
    SCOPED_TRACE(std::to_string(c.groups) + " groups, input " + std::to_string(c.input));
    const GroupedLinear layer = onesLayer(c.groups, c.inputs, c.outputs);
    // The outputs start at -1, so one that is left unwritten differs from the 0 expected outside
    // the group.
    std::vector<float> x(c.inputs, 0.0f), y(c.outputs, -1.0f);
    x[c.input] = 1.0f;
    groupedLinear(layer, x.data(), y.data());
    for (int o = 0; o < c.outputs; ++o) EXPECT_EQ(y[o], o >= c.firstOutput && o <= c.lastOutput ? 1.0f : 0.0f) << o;
  }
}

TEST(VoxolveLinear, ReluGivesPositiveZeroForEverythingNotAboveZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  float y[6] = {-1.0f, -0.0f, nan, 2.0f, 0.0f, inf};
  relu(y, 6);
  const float expected[6] = {0.0f, 0.0f, 0.0f, 2.0f, 0.0f, inf};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(y[k], expected[k]) << k;
    // Negative zero compares equal to zero, so the check above cannot tell them apart; only the
    // sign bit shows it.
    EXPECT_FALSE(std::signbit(y[k])) << k;
  }
}

TEST(VoxolveLinear, RowsOverAPool) {
  std::mt19937 random(2);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  GroupedLinear layer{16, 512, 256, std::vector<float>(512 * 256 / 16)};
  for (float& w : layer.weights) w = value(random);
  const int frames = 40;
  // 7 marks rows not yet written, which lets the empty range below be seen to do nothing.
  std::vector<float> in(frames * 512), out(frames * 256, 7.0f), expected(frames * 256);
  for (float& v : in) v = value(random);
  for (int f = 0; f < frames; ++f) {
    groupedLinear(layer, in.data() + f * 512, expected.data() + f * 256);
    relu(expected.data() + f * 256, 256);
  }
  const PoolBody body = linearRows(layer, in, out);
  body(3, 3);  // an empty range writes nothing
  for (float v : out) ASSERT_EQ(v, 7.0f);
  // The pool may cut the 40 rows anywhere. Each row depends on its own input alone, so the result
  // must match the serial loop bit for bit.
  makePool(4)(frames, body);
  EXPECT_EQ(out, expected);
  // A zero in the output shows that relu had something to cut. Had the sums all been positive, the
  // comparison would pass even without that step.
  bool someZero = false;
  for (float v : out) someZero = someZero || v == 0.0f;
  EXPECT_TRUE(someZero);
}

GruLayer randomGru(uint32_t seed, float scale) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-scale, scale);
  GruLayer layer{std::vector<float>(256 * 768), std::vector<float>(256 * 768), std::vector<float>(768),
                 std::vector<float>(768)};
  // The list holds pointers because a list of vectors would hold copies, and the layer itself
  // would stay zero.
  for (std::vector<float>* v : {&layer.weightIh, &layer.weightHh, &layer.biasIh, &layer.biasHh})
    for (float& w : *v) w = value(random);
  return layer;
}

std::vector<float> randomRows(int steps, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> rows(static_cast<size_t>(steps) * 256);
  for (float& v : rows) v = value(random);
  return rows;
}

// With zero weights and biases the gates are sigmoid(0) = 0.5 and the candidate is tanh(0) = 0, so
// each frame gives 0.5 * h + 0.5 * 0, whatever the input. The entry starting at -100 goes to -50,
// -25 and, after six frames, -1.5625. Halving is exact in binary, so ldexp must agree to the bit.
TEST(VoxolveGru, ZeroWeightsHalveTheStateEachFrame) {
  const GruLayer layer{std::vector<float>(256 * 768), std::vector<float>(256 * 768), std::vector<float>(768),
                       std::vector<float>(768)};
  std::vector<float> state(256);
  for (int j = 0; j < 256; ++j) state[j] = static_cast<float>(j) - 100.0f;
  const std::vector<float> first = state;
  const std::vector<float> input = randomRows(6, 1);
  std::vector<float> output(6 * 256);
  gru(input.data(), 6, layer, state, output.data(), makePool(1));
  for (int t = 0; t < 6; ++t)
    for (int j = 0; j < 256; ++j) ASSERT_EQ(output[t * 256 + j], std::ldexp(first[j], -(t + 1))) << t << " " << j;
  for (int j = 0; j < 256; ++j) EXPECT_EQ(state[j], output[5 * 256 + j]);
}

// With zero steps a null input is allowed, and the output may be too small for a row: here it is a
// single float, which would show a write.
TEST(VoxolveGru, NoStepsLeavesStateAndOutputAlone) {
  const GruLayer layer = randomGru(3, 0.1f);
  std::vector<float> state(256, 0.5f);
  float untouched = 9.0f;
  gru(nullptr, 0, layer, state, &untouched, makePool(8));
  EXPECT_EQ(state, std::vector<float>(256, 0.5f));
  EXPECT_EQ(untouched, 9.0f);
}

TEST(VoxolveGru, SplitSegmentsAndThreadCountsGiveTheSameBits) {
  const GruLayer layer = randomGru(4, 0.1f);
  const std::vector<float> input = randomRows(30, 5);
  std::vector<float> whole(30 * 256), state(256);
  gru(input.data(), 30, layer, state, whole.data(), makePool(1));
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    std::vector<float> split(30 * 256), carried(256);
    // The second call must follow the first, as it starts from the state left in carried. Starting
    // from zero instead would change rows 10 to 29.
    gru(input.data(), 10, layer, carried, split.data(), makePool(threads));
    gru(input.data() + 10 * 256, 20, layer, carried, split.data() + 10 * 256, makePool(threads));
    EXPECT_EQ(split, whole);
    EXPECT_EQ(carried, state);
  }
}

}  // namespace
}  // namespace zent::engine::jobs::voxolve
