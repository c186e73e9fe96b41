#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundations/maths/kernel_choice.h"
#include "engine/foundations/resample/lanes.h"
#include "engine/foundations/resample/resample.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::src {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Deterministic noise in [-1, 1).
std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float& s : v) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<float>(static_cast<int32_t>(seed) / 2147483648.0);
  }
  return v;
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

void expectSameBits(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i])) {
      ADD_FAILURE() << "sample " << i << ": " << a[i] << " vs " << b[i];
      return;
    }
}

// Output frame n of an exact bank, straight from the definition: the row and
// first input from n * ratioFrom, the taps summed in order in doubles.
float definedOutput(const RateBank& bank, const std::vector<float>& in, uint64_t n) {
  const double t = static_cast<double>(n) * bank.ratioFrom;
  const double whole = std::floor(t / bank.ratioTo);
  const int64_t row = static_cast<int64_t>(t - whole * bank.ratioTo);
  const int64_t first = static_cast<int64_t>(whole) - bank.lead;
  double acc = 0;
  for (int64_t k = 0; k < bank.taps; ++k) {
    const int64_t at = first + k;
    if (at >= 0 && at < static_cast<int64_t>(in.size()))
      acc = acc + static_cast<double>(in[at]) * bank.coefficients[row * bank.taps + k];
  }
  return static_cast<float>(acc);
}

TEST(Convert, OutputFrames) {
  struct Case {
    uint64_t frames;
    double from, to;
    uint64_t expected;
  } const cases[] = {
      {48000, 48000, 44100, 44100},
      {1, 44100, 48000, 2},
      {0, 44100, 48000, 0},
      {44100, 44100, 48000, 48000},
      {1000, 96000, 44100, 460},
      {1000, kNaN, 44100, 0},
      {1000, 44100, -48000, 0},
      {UINT64_MAX, 1, 2, UINT64_MAX},
      {1000, 0, 48000, UINT64_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outputFrames(c.frames, c.from, c.to), c.expected) << c.frames << " " << c.from << " -> " << c.to;
}

// The blocked kernels must give the defined sums bit for bit, for every
// output range, at the channel's edges included.
TEST(Convert, ExactBanksGiveTheDefinedSums) {
  // Inputs long enough for whole blocks of lanes inside the channel as well
  // as blocks that meet its edges.
  struct Case {
    double from, to;
    size_t frames;
  } const cases[] = {
      {44100, 48000, 60000}, {48000, 44100, 60000}, {96000, 44100, 150000}, {44100, 22050, 20000}, {48000, 96000, 20000},
  };
  for (const Case& c : cases) {
    const std::vector<float> in = noise(c.frames, 7);
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    const RateBank* bank = bankFor(c.from, c.to);
    ASSERT_NE(bank, nullptr);
    const uint64_t total = outputFrames(in.size(), c.from, c.to);
    std::vector<float> expected(total);
    for (uint64_t n = 0; n < total; ++n) expected[n] = definedOutput(*bank, in, n);

    std::vector<float> whole(total);
    convolveBank(*bank, in.data(), in.size(), whole.data(), 0, total, 0);
    expectSameBits(whole, expected);

    // Odd ranges, written at an offset, past the end of the input too.
    const uint64_t ranges[][2] = {{0, 1}, {3, 17}, {101, 2500}, {total / 3, 30000}, {total - 700, 900}};
    for (const auto& r : ranges) {
      std::vector<float> part(r[1] + 5, -9.0f);
      convolveBank(*bank, in.data(), in.size(), part.data(), r[0], r[1], 5);
      for (uint64_t i = 0; i < r[1]; ++i) {
        const float want = r[0] + i < total ? expected[r[0] + i] : definedOutput(*bank, in, r[0] + i);
        ASSERT_EQ(bits(part[5 + i]), bits(want)) << "frame " << r[0] + i;
      }
      EXPECT_EQ(part[4], -9.0f);
    }
  }
}

// Every lane kernel this machine can run gives the generic kernel's bits, for
// any number of outputs, neighbouring windows that overlap a lot or little,
// and windows spread wider than the filter.
TEST(Convert, LaneVariantsAgreeBitForBit) {
  using namespace lanes;
  struct Case {
    int32_t taps;
    int64_t count;
    int maxStep;  // input positions between neighbouring outputs: 0 .. maxStep
  } const cases[] = {{37, 11, 1}, {37, 45, 3}, {346, 30, 2}, {5, 20, 3}, {2, 9, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.taps << " taps, " << c.count << " outputs");
    std::vector<int64_t> offsets;
    uint32_t seed = 99;
    int64_t at = 0;
    for (int64_t j = 0; j < c.count; ++j) {
      offsets.push_back(at);
      seed = seed * 1664525u + 1013904223u;
      at += (seed >> 16) % (c.maxStep + 1);
    }
    const int64_t span = at + c.taps;
    const std::vector<float> xs = noise(span * kLanes, 3), cs = noise(c.count * c.taps, 4);
    const std::vector<double> x(xs.begin(), xs.end());
    const std::vector<double> coefficients(cs.begin(), cs.end());
    std::vector<const double*> rows;
    for (int64_t j = 0; j < c.count; ++j) rows.push_back(coefficients.data() + ((j * 5) % c.count) * c.taps);
    std::vector<double> reference(c.count * kLanes), result(c.count * kLanes);
    laneGeneric(x.data(), rows.data(), offsets.data(), c.count, c.taps, reference.data());
    int variants = 0;
    const LaneVariant* table = laneVariants(variants);
    for (int v = 0; v < variants; ++v) {
      if (!dsp::processorHas(table[v].needs)) continue;
      SCOPED_TRACE(table[v].name);
      for (int64_t n : {c.count, c.count - 1, int64_t{1}}) {
        std::fill(result.begin(), result.end(), 0.0);
        table[v].kernel(x.data(), rows.data(), offsets.data(), n, c.taps, result.data());
        ASSERT_EQ(std::memcmp(result.data(), reference.data(), n * kLanes * sizeof(double)), 0) << n << " outputs";
      }
    }
  }
}

TEST(Convert, SteppedConversionMatchesOneCall) {
  // Span 1 is shorter than span 0 (read as zeros past its end), span 2 longer.
  const std::vector<float> a = noise(5000, 1), b = noise(3000, 2), c = noise(7000, 3);
  const std::vector<FloatSpan> spans = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  std::vector<std::vector<float>> whole;
  ASSERT_TRUE(convertAll(spans, whole, 48000, 44100));
  ASSERT_EQ(whole.size(), 3u);
  for (const auto& ch : whole) EXPECT_EQ(ch.size(), 4594u);

  const double budgets[] = {0.5, 1, 37, 1000, 4593, 65536};
  for (double budget : budgets) {
    SCOPED_TRACE(budget);
    Converter converter(spans, 48000, 44100);
    ASSERT_TRUE(converter.ok);
    double last = converter.progress();
    EXPECT_EQ(last, 0.0);
    int steps = 0;
    while (!converter.step(budget)) {
      ++steps;
      EXPECT_GT(converter.progress(), last);
      last = converter.progress();
      ASSERT_LT(steps, 20000);
    }
    EXPECT_EQ(converter.progress(), 1.0);
    for (int i = 0; i < 3; ++i) expectSameBits(converter.outputs[i], whole[i]);
  }
}

TEST(Convert, BudgetRules) {
  const std::vector<float> a = noise(100, 4);
  Converter converter({{a.data(), a.size()}}, 44100, 48000);
  ASSERT_TRUE(converter.ok);
  EXPECT_FALSE(converter.step(kNaN));
  EXPECT_EQ(converter.position, 0u);
  EXPECT_FALSE(converter.step(0.5));
  EXPECT_EQ(converter.position, 1u);
  EXPECT_FALSE(converter.step(-3));
  EXPECT_EQ(converter.position, 2u);
  EXPECT_TRUE(converter.step(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(converter.step(1e300));
}

TEST(Convert, EqualRatesCopyBits) {
  std::vector<float> a = noise(1000, 5), b = noise(600, 6), c = noise(1200, 7);
  a[3] = std::numeric_limits<float>::quiet_NaN();
  a[4] = -0.0f;
  Converter converter({{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}}, 44100, 44100);
  ASSERT_TRUE(converter.ok);
  EXPECT_EQ(converter.bank, nullptr);
  EXPECT_EQ(converter.progress(), 1.0);
  EXPECT_TRUE(converter.step(1));
  expectSameBits(converter.outputs[0], a);
  std::vector<float> shorter = b;
  shorter.resize(1000, 0.0f);
  expectSameBits(converter.outputs[1], shorter);
  expectSameBits(converter.outputs[2], std::vector<float>(c.begin(), c.begin() + 1000));
}

TEST(Convert, UnusableRatesLeaveTheResultAlone) {
  const std::vector<float> a = noise(100, 8);
  const std::vector<FloatSpan> spans = {{a.data(), a.size()}};
  const double pairs[][2] = {{0, 48000}, {44100, 0}, {44100, -48000}, {kNaN, 48000}, {kNaN, kNaN}, {0, 0}, {-1, -1}};
  for (const auto& p : pairs) {
    std::vector<std::vector<float>> result = {{1.0f, 2.0f}};
    EXPECT_FALSE(convertAll(spans, result, p[0], p[1])) << p[0] << " -> " << p[1];
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], (std::vector<float>{1.0f, 2.0f}));
    Converter converter(spans, p[0], p[1]);
    EXPECT_FALSE(converter.ok);
    EXPECT_TRUE(converter.step(100));
    EXPECT_EQ(converter.progress(), 1.0);
  }
  std::vector<std::vector<float>> result;
  EXPECT_TRUE(convertAll({}, result, 44100, 48000));
  EXPECT_TRUE(result.empty());
}

// Running out of memory is told apart from rates that cannot be converted.
TEST(Convert, RunningOutOfMemoryIsToldApart) {
  const std::vector<float> a = noise(100, 8);
  {
    // A bank not designed before in this process: 3001 rows of 88576 taps.
    zent::test::FailLargeAllocations limit(1 << 20);
    Converter converter({{a.data(), a.size()}}, 768000, 3001);
    EXPECT_FALSE(converter.ok);
    EXPECT_TRUE(converter.outOfMemory);
    EXPECT_TRUE(converter.outputs.empty());
  }
  {
    // The bank is there; 4 Mi input frames need 18 MiB of output. The input
    // is not read until step.
    ASSERT_NE(bankFor(44100, 48000), nullptr);
    zent::test::FailLargeAllocations limit(1 << 20);
    Converter converter({{a.data(), uint64_t{1} << 22}}, 44100, 48000);
    EXPECT_FALSE(converter.ok);
    EXPECT_TRUE(converter.outOfMemory);
  }
  // 4097 rows of 87640 taps pass the bound on any machine.
  Converter refused({{a.data(), a.size()}}, 768000, 3000.5);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.outOfMemory);
  EXPECT_FALSE(bankDesignable(768000, 3000.5));
  EXPECT_FALSE(bankDesignable(0, 48000));
  EXPECT_TRUE(bankDesignable(768000, 3001));
}

// A click lands at its own time on the output clock, with no delay, and rings
// symmetrically about it.
TEST(Convert, ClickLandsAtItsTime) {
  struct Case {
    double from, to;
    uint64_t click, landing;
  } const cases[] = {
      {44100, 48000, 0, 0},     {44100, 48000, 1029, 1120}, {48000, 44100, 800, 735},
      {96000, 44100, 960, 441}, {44100, 96000, 441, 960},   {44100.5, 48000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " click at " << c.click);
    std::vector<float> in(4000, 0.0f);
    in[c.click] = 1.0f;
    std::vector<std::vector<float>> out;
    ASSERT_TRUE(convertAll({{in.data(), in.size()}}, out, c.from, c.to));
    const std::vector<float>& y = out[0];
    size_t peak = 0;
    for (size_t i = 0; i < y.size(); ++i)
      if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
    EXPECT_EQ(peak, c.landing);
    EXPECT_NEAR(y[peak], 0.965 * std::min(1.0, c.to / c.from), 2e-3);
    for (size_t k = 1; k < 300 && k <= c.landing; ++k)
      ASSERT_NEAR(y[c.landing + k], y[c.landing - k], 1e-7) << "offset " << k;
  }
}

// The block-by-block converter gives the whole-channel outputs bit for bit,
// whatever the block sizes: exact banks checked against the sums of their
// definition, interpolating banks against the whole-channel converter.

// Streams `channels` in blocks cycling through `blocks` and collects the outputs.
std::vector<std::vector<float>> streamed(const std::vector<std::vector<float>>& channels, double from, double to,
                                         const std::vector<uint64_t>& blocks) {
  StreamConverter converter;
  EXPECT_TRUE(converter.open(channels.size(), from, to));
  std::vector<std::vector<float>> out(channels.size());
  auto collect = [&] {
    const auto& o = converter.outputs();
    EXPECT_EQ(o.size(), channels.size());
    for (size_t c = 0; c < o.size(); ++c) {
      EXPECT_EQ(o[c].size(), o[0].size());
      out[c].insert(out[c].end(), o[c].begin(), o[c].end());
    }
  };
  const uint64_t frames = channels[0].size();
  std::vector<const float*> planes(channels.size());
  for (uint64_t at = 0, i = 0; at < frames; ++i) {
    const uint64_t n = std::min(blocks[i % blocks.size()], frames - at);
    for (size_t c = 0; c < channels.size(); ++c) planes[c] = channels[c].data() + at;
    converter.push(planes.data(), n);
    collect();
    at += n;
  }
  converter.finish();
  collect();
  return out;
}

struct Pair {
  double from, to;
  size_t frames;
};

TEST(StreamConvert, ExactBanksGiveTheDefinedSums) {
  const std::vector<std::vector<uint64_t>> blockSets = {{1, 7, 300, 4096}, {70000}, {65536, 3}};
  for (const Pair& p : {Pair{48000, 44100, 150000}, Pair{96000, 44100, 200000}, Pair{44100, 96000, 80000},
                        Pair{768000, 3000, 300000}, Pair{8000, 48000, 20000}}) {
    SCOPED_TRACE(std::to_string(p.from) + " to " + std::to_string(p.to));
    const RateBank* bank = bankFor(p.from, p.to);
    ASSERT_NE(bank, nullptr);
    ASSERT_GT(bank->ratioTo, 0);
    const std::vector<std::vector<float>> in = {noise(p.frames, 1), noise(p.frames, 2)};
    std::vector<float> defined(outputFrames(p.frames, p.from, p.to));
    for (uint64_t n = 0; n < defined.size(); ++n) defined[n] = definedOutput(*bank, in[1], n);
    for (const auto& blocks : blockSets) {
      const auto out = streamed(in, p.from, p.to, blocks);
      expectSameBits(out[1], defined);
      ASSERT_EQ(out[0].size(), defined.size());
    }
  }
}

TEST(StreamConvert, InterpolatingBanksMatchTheWholeChannel) {
  for (const Pair& p : {Pair{48000, 44101, 150000}, Pair{44100, 48000.5, 90000}}) {
    SCOPED_TRACE(std::to_string(p.from) + " to " + std::to_string(p.to));
    const RateBank* bank = bankFor(p.from, p.to);
    ASSERT_NE(bank, nullptr);
    ASSERT_EQ(bank->ratioTo, 0);
    const std::vector<float> a = noise(p.frames, 3);
    std::vector<std::vector<float>> whole;
    ASSERT_TRUE(convertAll({{a.data(), a.size()}}, whole, p.from, p.to));
    for (const std::vector<uint64_t>& blocks : {std::vector<uint64_t>{5, 1000, 66000}, std::vector<uint64_t>{32768}})
      expectSameBits(streamed({a}, p.from, p.to, blocks)[0], whole[0]);
  }
}

TEST(StreamConvert, ShortAndEmptyInputs) {
  // Shorter than the filter: every output comes at the end.
  const std::vector<float> a = noise(10, 4);
  std::vector<std::vector<float>> whole;
  ASSERT_TRUE(convertAll({{a.data(), a.size()}}, whole, 44100, 48000));
  expectSameBits(streamed({a}, 44100, 48000, {3})[0], whole[0]);

  StreamConverter empty;
  ASSERT_TRUE(empty.open(2, 44100, 48000));
  empty.finish();
  ASSERT_EQ(empty.outputs().size(), 2u);
  EXPECT_TRUE(empty.outputs()[0].empty());
}

TEST(StreamConvert, RefusesEqualAndUnusableRates) {
  StreamConverter converter;
  EXPECT_FALSE(converter.open(1, 48000, 48000));
  EXPECT_FALSE(converter.outOfMemory());
  EXPECT_FALSE(converter.open(1, 48000, 0));
  EXPECT_FALSE(converter.outOfMemory());
}

}  // namespace
}  // namespace zent::engine::src
