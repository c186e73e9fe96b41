// The sample delay: whole-sample delays against the input shifted by hand,
// the 128-sample crossfade weights, the idle state after a long silence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

// Feeds noise, impulses and bursts through a freshly made "zent-sample-delay" processor and checks
// the output against the same input shifted by a helper, for the most part by exact equality. The
// helper rounds to single precision, so the comparisons also pin down the precision in which
// samples come back. A processor keeps its delay lines from one run to the next, and the tests of
// the crossfade, the output count and the long silence depend on that by running one instance
// several times in order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// x delayed by d samples, each sample rounded to single precision.
std::vector<double> delayed(const std::vector<double>& x, int d) {
  std::vector<double> y(x.size(), 0.0);
  // Starting at d keeps the unsigned index from wrapping below zero and leaves the first d samples
  // at 0. With d = 3, y[3] takes x[0]; a d at or beyond the length leaves the whole result silent.
  for (size_t i = static_cast<size_t>(d); i < x.size(); ++i) y[i] = static_cast<float>(x[i - static_cast<size_t>(d)]);
  return y;
}

TEST(SampleDelay, WholeSampleDelaysInEveryBlockSize) {
  struct Case {
    const char* what;
    std::initializer_list<Param> params;
    double rate;
    int left;
    int right;
  };
  // The last two columns are the expected delays in samples. 1 ms at 44100 Hz is 44.1 samples and
  // rounds to 44; 2.5 ms at 48000 Hz is 120, and the smpL of 9 beside it must have no effect. With
  // the link on, the right side follows the left value.
  const Case cases[] = {
      {"defaults", {}, 48000, 0, 0},
      {"100.4 rounds down", {{"smpL", 100.4}}, 48000, 100, 100},
      {"100.5 rounds up", {{"smpL", 100.5}}, 48000, 101, 101},
      {"1 ms at 44.1 kHz", {{"unit", 1}, {"msL", 1}}, 44100, 44, 44},
      {"2.5 ms at 48 kHz", {{"unit", 0.6}, {"msL", 2.5}, {"smpL", 9}}, 48000, 120, 120},
      {"negative is 0", {{"smpL", -5}}, 48000, 0, 0},
      {"link off below a half", {{"link", 0.4}, {"smpL", 3}, {"smpR", 7}}, 48000, 3, 7},
      {"link on at a half", {{"link", 0.5}, {"smpL", 3}, {"smpR", 7}}, 48000, 3, 3},
      {"link NaN is on", {{"link", kNaN}, {"smpL", 3}, {"smpR", 7}}, 48000, 3, 3},
      {"ms right unlinked", {{"unit", 1}, {"link", 0}, {"msL", 0}, {"msR", 0.25}}, 48000, 0, 12},
      {"NaN delay is 0", {{"smpL", kNaN}}, 48000, 0, 0},
  };
  const int n = 1400;
  const Channels in = {noise(1, 0.5, n), noise(2, 0.5, n)};
  for (const Case& c : cases) {
    for (int block : {1, 7, 100, 128, 512}) {
      SCOPED_TRACE(std::string(c.what) + " block " + std::to_string(block));
      auto p = makePrepared("zent-sample-delay", c.params, 512, c.rate);
      const Blocks run = runBlocks(*p, {in}, n, block);
      EXPECT_EQ(run.out[0], delayed(in[0], c.left));
      EXPECT_EQ(run.out[1], delayed(in[1], c.right));
      EXPECT_EQ(p->latency(), 0);
    }
  }
}

TEST(SampleDelay, ClampsToTheLongestDelay) {
  // The 300 extra samples leave room for the impulse to come out: put in at 5, it is expected at
  // 192005.
  const int n = 192000 + 300;
  std::vector<double> impulse(n, 0.0);
  impulse[5] = 0.25;
  auto p = makePrepared("zent-sample-delay", {{"smpL", 1e9}}, 512);
  const Blocks run = runBlocks(*p, {{impulse}}, n, 512);
  EXPECT_EQ(run.out[0], delayed(impulse, 192000));
  EXPECT_EQ(run.out[1], delayed(impulse, 192000));
}

// A change from 0 to 480 samples: the new read weighted 1/128 .. 127/128
// over the old one, then alone.
TEST(SampleDelay, ChangesCrossfadeOver128Samples) {
  const int n = 2048;
  const int change = 700;
  const std::vector<double> x = noise(3, 0.5, n);
  for (int block : {1, 7, 100}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-sample-delay", {}, 512);
    std::vector<double> out;
    for (int start = 0; start < n; start += block) {
      const int m = std::min(block, n - start);
      // The block holding the change is run in two parts, so that the new value applies from
      // sample 700 exactly. The sizes 1, 7 and 100 all divide 700, so here the head is empty and
      // its run has 0 frames.
      if (start <= change && change < start + m) {
        const std::vector<double> head(x.begin() + start, x.begin() + change);
        const Blocks a = runBlocks(*p, {{head}}, change - start, block, 1);
        out.insert(out.end(), a.out[0].begin(), a.out[0].end());
        setParam(*p, "smpL", 480);
        const std::vector<double> tail(x.begin() + change, x.begin() + start + m);
        const Blocks b = runBlocks(*p, {{tail}}, start + m - change, block, 1);
        out.insert(out.end(), b.out[0].begin(), b.out[0].end());
        continue;
      }
      const std::vector<double> part(x.begin() + start, x.begin() + start + m);
      const Blocks a = runBlocks(*p, {{part}}, m, block, 1);
      out.insert(out.end(), a.out[0].begin(), a.out[0].end());
    }
    for (int i = 0; i < n; ++i) {
      const double now = static_cast<float>(x[i]);
      // This is the read at the new delay of 480, while the undelayed sample above is the read
      // being faded out.
      const double old = i >= 480 ? static_cast<float>(x[i - 480]) : 0.0;
      double want = i < change ? now : old;
      // The weight is 1/128 at sample 700 and 127/128 at 826. From 827 the delayed read stands
      // alone, hence 127 mixed samples and not 128.
      if (i >= change && i < change + 127) {
        const double a = (i - change + 1) / 128.0;
        want = a * old + (1 - a) * now;
      }
      ASSERT_DOUBLE_EQ(out[i], want) << i;
    }
  }
}

TEST(SampleDelay, OneOutputCarriesTheLeftChannel) {
  const int n = 600;
  const Channels in = {noise(4, 0.5, n), noise(5, 0.5, n)};
  auto p = makePrepared("zent-sample-delay", {{"link", 0}, {"smpL", 5}, {"smpR", 9}}, 128);
  const Blocks run = runBlocks(*p, {in}, n, 128, 1);
  EXPECT_EQ(run.out[0], delayed(in[0], 5));
  // The right line kept running: with two outputs again it is in step.
  const Blocks both = runBlocks(*p, {in}, n, 128, 3);
  // The first 9 samples are skipped because they still carry the end of the previous run.
  for (int i = 9; i < n; ++i) ASSERT_EQ(both.out[1][i], static_cast<float>(in[1][i - 9])) << i;
  EXPECT_EQ(both.out[2], std::vector<double>(n, 0.0));
}

TEST(SampleDelay, MonoInputFeedsBothLines) {
  const int n = 400;
  const std::vector<double> x = noise(6, 0.5, n);
  auto p = makePrepared("zent-sample-delay", {{"link", 0}, {"smpL", 2}, {"smpR", 30}}, 128);
  const Blocks run = runBlocks(*p, {{x}}, n, 128);
  EXPECT_EQ(run.out[0], delayed(x, 2));
  EXPECT_EQ(run.out[1], delayed(x, 30));
}

// After a whole maxDelay of silence the processor idles with zero output,
// and picks the signal up again on time when input returns.
TEST(SampleDelay, IdlesAfterALongSilenceAndResumes) {
  auto p = makePrepared("zent-sample-delay", {{"smpL", 40}}, 512);
  const std::vector<double> burst = noise(7, 0.5, 512);
  runBlocks(*p, {{burst}}, 512, 512);
  // Longer than the 192000-sample maximum delay, so nothing of the burst is left in the line by
  // the end.
  const std::vector<double> silence(192000 + 1024, 0.0);
  const Blocks quiet = runBlocks(*p, {{silence}}, static_cast<int>(silence.size()), 512);
  // The delay reaches back over the run boundary: the first output is burst[472], and the last
  // burst sample leaves at index 39.
  EXPECT_EQ(quiet.out[0][0], static_cast<float>(burst[512 - 40]));
  for (size_t i = 40; i < silence.size(); ++i) ASSERT_EQ(quiet.out[0][i], 0.0) << i;
  const Blocks again = runBlocks(*p, {{burst}}, 512, 512);
  EXPECT_EQ(again.out[0], delayed(burst, 40));
  EXPECT_EQ(again.out[1], delayed(burst, 40));
}

TEST(SampleDelay, HostileSamplesCountAsZero) {
  std::vector<double> x = noise(8, 0.5, 256);
  x[10] = kNaN;
  x[11] = std::numeric_limits<double>::infinity();
  x[12] = -1e300;  // beyond single precision: stored at its largest value
  auto p = makePrepared("zent-sample-delay", {{"smpL", 3}}, 256);
  const Blocks run = runBlocks(*p, {{x}}, 256, 256);
  std::vector<double> clean = x;
  clean[10] = clean[11] = 0.0;
  // The expected input is cleaned before the shift, since a NaN never compares equal and
  // converting -1e300 to float is out of range.
  clean[12] = -std::numeric_limits<float>::max();
  EXPECT_EQ(run.out[0], delayed(clean, 3));
}

// A second prepare at a lower rate keeps the delay inside the new line and
// starts on target without a crossfade.
TEST(SampleDelay, SecondPrepareAtAnotherRate) {
  auto p = makePrepared("zent-sample-delay", {{"unit", 1}, {"msL", 10}}, 256, 96000);
  const std::vector<double> x = noise(9, 0.5, 1024);
  runBlocks(*p, {{x}}, 1024, 256);
  p->prepare(128, 44100);
  const Blocks run = runBlocks(*p, {{x}}, 1024, 128);
  // 10 ms was 960 samples at 96000 Hz and is 441 at 44100 Hz. The 441 leading zeros also require
  // that no noise from the first run survives the second prepare.
  EXPECT_EQ(run.out[0], delayed(x, 441));
}

}  // namespace
}  // namespace zent::test
