/*
 * Checks an oversampler and the half-band stages under it against latencies, gains and sums worked
 * out independently in the tests. A round trip runs in a fixed order: upsample a base-rate block,
 * fill the high-rate down buffers (a plain copy stands in for a processor), then downsample to a
 * target latency. Filter histories and the top-up ring persist between blocks, so most comparisons
 * run many blocks through fresh objects and demand bit-equal output. The stage tests do the same
 * with chunks of mixed sizes. Replaced global allocation operators count allocations for the one
 * test that switches counting on.
 */
#include "engine/foundations/oversampler/oversampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/foundations/maths/kernels.h"

// Counts allocations while a test switches counting on.
namespace {
// These are atomic because the replaced operator new serves the whole program, so another thread
// may allocate while a test flips the switch or reads the count.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  // malloc(0) may return null, which would be taken here for exhausted memory and throw, while
  // operator new must give a distinct pointer even for size 0. Asking for 1 byte avoids that.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms must release with free, since the memory comes from malloc. The sized form is
// replaced too because the compiler may call it directly when it knows the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using zent::dsp::HalfbandStage;
using zent::dsp::Oversampler;

constexpr int kBlock = 64;

// Gives each test its own oversampler with empty histories. `extra` is the top-up room in
// high-rate samples, so 256 is 128 base-rate samples at 2x and 64 at 4x. EXPECT_TRUE does not stop
// the test: after a refusal the returned object is still used, and its factor is 0.
Oversampler prepared(int factor, int maxBlock = kBlock, int extra = 256) {
  Oversampler o;
  std::string error;
  EXPECT_TRUE(o.prepare(factor, maxBlock, extra, error)) << error;
  return o;
}

struct Stereo {
  std::vector<double> left, right;
};

// Runs a stereo signal through the round trip in blocks of the given sizes
// (cycled), with a pass-through processor in between.
Stereo roundTrip(Oversampler& o, const Stereo& in, const std::vector<int>& blocks, int targetLatency,
                 int processorLatency = 0) {
  const int total = static_cast<int>(in.left.size());
  Stereo out{std::vector<double>(total), std::vector<double>(total)};
  int pos = 0;
  // `blocks` must not be empty and must hold sizes from 1 up to the prepared maximum: a list of
  // zeros would never advance `pos`, and larger blocks are ignored by the oversampler. The last
  // block is cut to what remains, so 512 samples in blocks of 100 would end with one of 12.
  for (size_t b = 0; pos < total; ++b) {
    const int n = std::min(blocks[b % blocks.size()], total - pos);
    o.upsampleStereo(in.left.data() + pos, in.right.data() + pos, nullptr, nullptr, n);
    const int high = o.factor() * n;
    // The copy adds no delay of its own. A processorLatency given to this helper is therefore only
    // declared, and shows up as a peak that comes back earlier by that amount.
    std::memcpy(o.downLeft(), o.upLeft(), high * sizeof(double));
    std::memcpy(o.downRight(), o.upRight(), high * sizeof(double));
    o.downsampleStereo(targetLatency, processorLatency, n, out.left.data() + pos, out.right.data() + pos);
    pos += n;
  }
  return out;
}

Stereo impulse(int length, double leftGain = 1.0, double rightGain = -0.5) {
  // The channels differ in both size and sign by default, so swapped or mixed channels show up in
  // the output.
  Stereo s{std::vector<double>(length, 0.0), std::vector<double>(length, 0.0)};
  s.left[0] = leftGain;
  s.right[0] = rightGain;
  return s;
}

// The comparison is strict, so the first of several equal peaks wins, and an empty or silent
// signal gives 0.
int peakIndex(const std::vector<double>& x) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(x.size()); ++i) {
    if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
  }
  return best;
}

// Amplitude of the component at a frequency (cycles per sample), by
// correlation over a whole number of cycles-ish window with a Hann taper.
double amplitudeAt(const std::vector<double>& x, int from, int count, double frequency) {
  // A sine of amplitude A correlates to A / 2 times the sum of the weights, hence the factor 2 and
  // the division by wsum. Taking hypot of the cosine and sine parts makes the result independent
  // of phase, so the filter delay need not be removed first. The caller must keep from + count
  // within the signal.
  double re = 0, im = 0, wsum = 0;
  for (int i = 0; i < count; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / count);
    re += w * x[from + i] * std::cos(2 * M_PI * frequency * (from + i));
    im += w * x[from + i] * std::sin(2 * M_PI * frequency * (from + i));
    wsum += w;
  }
  return 2 * std::hypot(re, im) / wsum;
}

std::vector<double> sine(int length, double frequency, double amplitude = 1.0) {
  std::vector<double> x(length);
  for (int i = 0; i < length; ++i) x[i] = amplitude * std::sin(2 * M_PI * frequency * i);
  return x;
}

struct LatencyCase {
  int factor;
  int latency;
};

TEST(Oversampler, ImpulseComesBackAfterTheRoundTripLatency) {
  for (const LatencyCase c : {LatencyCase{2, 79}, LatencyCase{4, 88}}) {
    SCOPED_TRACE(c.factor);
    Oversampler o = prepared(c.factor);
    EXPECT_EQ(o.latency(), c.latency);
    const Stereo out = roundTrip(o, impulse(512), {kBlock}, o.latency());
    EXPECT_EQ(peakIndex(out.left), c.latency);
    EXPECT_EQ(peakIndex(out.right), c.latency);
    // The filters limit the band, so a one-sample impulse cannot come back as exactly one sample:
    // the peak may miss its gain by 2 percent, and the samples around it may ring up to 0.05.
    EXPECT_NEAR(out.left[c.latency], 1.0, 0.02);
    EXPECT_NEAR(out.right[c.latency], -0.5, 0.01);
    double ringing = 0;
    for (int i = 0; i < 512; ++i) {
      if (i != c.latency) ringing = std::max(ringing, std::fabs(out.left[i]));
    }
    EXPECT_LT(ringing, 0.05);
  }
}

TEST(Oversampler, DcSettlesToOne) {
  for (int factor : {2, 4}) {
    SCOPED_TRACE(factor);
    Oversampler o = prepared(factor);
    const Stereo in{std::vector<double>(1024, 1.0), std::vector<double>(1024, 1.0)};
    const Stereo out = roundTrip(o, in, {kBlock}, o.latency());
    // The first 300 samples are left out: they hold the delay (at most 88) and the filters filling
    // up from zeros.
    for (int i = 300; i < 1024; ++i) ASSERT_NEAR(out.left[i], 1.0, 1e-9) << i;
  }
}

TEST(Oversampler, ExtraDelayTopsUpToTheTargetLatency) {
  struct Case {
    int factor, targetOffset, processorLatency, expectedPeak;
  };
  // Target latency + 10 at 2x adds 20 high-rate samples; a processor latency
  // of 20 high-rate samples uses that up; a target below the oversampler's own
  // adds nothing; a target beyond the ring is clamped to what it holds.
  const Case cases[] = {
      {2, 0, 0, 79}, {2, 10, 0, 89}, {2, 10, 20, 79}, {2, 10, 8, 85}, {2, -30, 0, 79},
      {4, 0, 0, 88}, {4, 5, 0, 93},  {4, 5, 12, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.factor << " " << c.targetOffset << " " << c.processorLatency);
    // The expected peak is the oversampler's latency plus (factor * targetOffset -
    // processorLatency) / factor, with the bracket never below 0. For {2, 10, 8} that is 79 + (20
    // - 8) / 2 = 85, and for {4, 5, 12} it is 88 + (20 - 12) / 4 = 90.
    Oversampler o = prepared(c.factor);
    const Stereo out = roundTrip(o, impulse(512), {kBlock}, o.latency() + c.targetOffset, c.processorLatency);
    EXPECT_EQ(peakIndex(out.left), c.expectedPeak);
  }
  // The ring holds factor * block + 256 + 1: at most 256 extra samples (128
  // base-rate samples at 2x) whatever the target.
  Oversampler o = prepared(2);
  // The requested delay, 2 * 2000000000 + 2000000000 high-rate samples, is far beyond what an int
  // holds, so the clamp to 256 must work without overflowing first. The impulse is 1024 long so
  // that the peak at 207 and its tail fit.
  const Stereo out = roundTrip(o, impulse(1024), {kBlock}, 2000000000, -2000000000);
  EXPECT_EQ(peakIndex(out.left), 79 + 128);
}

// The top-up delay changing from block to block (through the processor's
// latency) against an oversampler without one that is fed the high-rate
// signal delayed by hand: every delayed sample must be the one that went in
// that many samples earlier, across block edges and the ring's wrap.
TEST(Oversampler, ChangingTheExtraDelayReadsEarlierSamplesExactly) {
  // With 8 sizes and 12 latencies the pairing repeats only after 24 blocks, so each size meets
  // several different delays.
  const int blocks[] = {64, 17, 64, 5, 40, 64, 1, 33};
  const int processorLatencies[] = {0, 37, 100, 3, 99, 64, 0, 100, 12, 51, 100, 7};
  for (int factor : {2, 4}) {
    SCOPED_TRACE(factor);
    Oversampler tested = prepared(factor);
    Oversampler reference = prepared(factor);
    // The extra delay then runs from 0 to 100 high-rate samples at 2x and from 100 to 200 at 4x.
    // It stays under the 256 the ring was prepared for, so no clamp hides a wrong read.
    const int target = tested.latency() + 50;  // factor * 50 >= every processor latency here
    const Stereo in{sine(1500, 0.0173), sine(1500, 0.29, 0.6)};
    std::vector<double> historyLeft, historyRight;  // every high-rate sample so far
    std::vector<double> gotLeft(kBlock), gotRight(kBlock), wantLeft(kBlock), wantRight(kBlock);
    int pos = 0;
    for (int b = 0; pos < 1500; ++b) {
      const int n = std::min(blocks[b % 8], 1500 - pos);
      const int processorLatency = processorLatencies[b % 12];
      const int high = factor * n;
      tested.upsampleStereo(in.left.data() + pos, in.right.data() + pos, nullptr, nullptr, n);
      std::memcpy(tested.downLeft(), tested.upLeft(), high * sizeof(double));
      std::memcpy(tested.downRight(), tested.upRight(), high * sizeof(double));
      tested.downsampleStereo(target, processorLatency, n, gotLeft.data(), gotRight.data());

      reference.upsampleStereo(in.left.data() + pos, in.right.data() + pos, nullptr, nullptr, n);
      // This is the same top-up as the tested oversampler has to work out: at 2x a processor
      // latency of 37 leaves 100 - 37 = 63 high-rate samples.
      const int extra = factor * 50 - processorLatency;
      for (int i = 0; i < high; ++i) {
        historyLeft.push_back(reference.upLeft()[i]);
        historyRight.push_back(reference.upRight()[i]);
        // The newest sample has just been pushed, so an extra of 0 reads that one. Negative
        // positions lie before the start of the signal and read as silence, like a ring that
        // begins zeroed.
        const int from = static_cast<int>(historyLeft.size()) - 1 - extra;
        reference.downLeft()[i] = from >= 0 ? historyLeft[from] : 0.0;
        reference.downRight()[i] = from >= 0 ? historyRight[from] : 0.0;
      }
      // Asking for exactly its own latency keeps the reference from adding any delay, so the
      // hand-made one is the only one. Both sides then filter identical samples, which is why
      // exact equality can be asked for.
      reference.downsampleStereo(reference.latency(), 0, n, wantLeft.data(), wantRight.data());
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(gotLeft[i], wantLeft[i]) << "block " << b << ", sample " << i;
        ASSERT_EQ(gotRight[i], wantRight[i]) << "block " << b << ", sample " << i;
      }
      pos += n;
    }
  }
}

TEST(Oversampler, BlockSizesDoNotChangeTheOutput) {
  for (int factor : {2, 4}) {
    SCOPED_TRACE(factor);
    Stereo in{sine(3000, 0.0123), sine(3000, 0.31, 0.7)};
    // The steps of 97 samples do not line up with either block pattern, so the clicks fall at
    // changing places within blocks and some of their filter tails cross block edges.
    for (int i = 0; i < 3000; i += 97) in.left[i] += 0.5;
    Oversampler whole = prepared(factor);
    const Stereo want = roundTrip(whole, in, {kBlock}, whole.latency() + 3);
    Oversampler pieces = prepared(factor);
    const Stereo got = roundTrip(pieces, in, {1, 7, 64, 3, 40, 2, 17}, pieces.latency() + 3);
    for (int i = 0; i < 3000; ++i) {
      // Exact equality also fixes the order of the additions inside the filters: a short block
      // that summed its taps in another order than a long one could round differently and fail
      // here.
      ASSERT_EQ(got.left[i], want.left[i]) << i;
      ASSERT_EQ(got.right[i], want.right[i]) << i;
    }
  }
}

TEST(Oversampler, EmptyOrOversizedBlocksLeaveEverythingUntouched) {
  for (int factor : {2, 4}) {
    SCOPED_TRACE(factor);
    const Stereo in{sine(640, 0.05), sine(640, 0.11)};
    Oversampler plain = prepared(factor);
    const Stereo want = roundTrip(plain, in, {kBlock}, plain.latency() + 2);

    Oversampler other = prepared(factor);
    Stereo got{std::vector<double>(640), std::vector<double>(640)};
    // One sample more than the maximum block makes the call oversized while keeping the test's own
    // arrays large enough for the length passed. The 7.0 in `sink` shows any write by a call that
    // should do nothing.
    std::vector<double> big(kBlock + 1, 1.0), sink(kBlock + 1, 7.0);
    for (int pos = 0; pos < 640; pos += kBlock) {
      other.upsampleStereo(big.data(), big.data(), nullptr, nullptr, 0);
      other.upsampleStereo(big.data(), big.data(), big.data(), big.data(), kBlock + 1);
      other.downsampleStereo(other.latency() + 2, 0, 0, sink.data(), sink.data());
      other.downsampleStereo(other.latency() + 2, 0, kBlock + 1, sink.data(), sink.data());
      const Stereo piece{std::vector<double>(in.left.begin() + pos, in.left.begin() + pos + kBlock),
                         std::vector<double>(in.right.begin() + pos, in.right.begin() + pos + kBlock)};
      other.upsampleStereo(piece.left.data(), piece.right.data(), nullptr, nullptr, kBlock);
      std::memcpy(other.downLeft(), other.upLeft(), factor * kBlock * sizeof(double));
      std::memcpy(other.downRight(), other.upRight(), factor * kBlock * sizeof(double));
      // The empty call comes between filling the down buffers and the real downsample, so it must
      // leave both the buffers and the histories alone. If it advanced either, the block after it
      // would differ from `want`.
      other.downsampleStereo(other.latency() + 2, 0, 0, sink.data(), sink.data());
      other.downsampleStereo(other.latency() + 2, 0, kBlock, got.left.data() + pos, got.right.data() + pos);
    }
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.right, want.right);
    EXPECT_EQ(sink, std::vector<double>(kBlock + 1, 7.0));
  }
}

TEST(Oversampler, PassbandIsFlatAndImagesAreRejected) {
  const int length = 8192;
  for (int factor : {2, 4}) {
    for (double f : {0.01, 0.1, 0.2, 0.3, 0.4}) {
      SCOPED_TRACE(testing::Message() << factor << "x at " << f);
      // The blocks here are 256 samples, above the default maximum of 64, and would be ignored
      // without this larger setting.
      Oversampler o = prepared(factor, 256);
      const Stereo in{sine(length, f), sine(length, f, 0.5)};
      std::vector<double> high;
      Stereo out{std::vector<double>(length), std::vector<double>(length)};
      for (int pos = 0; pos < length; pos += 256) {
        o.upsampleStereo(in.left.data() + pos, in.right.data() + pos, nullptr, nullptr, 256);
        // The high-rate signal is gathered block by block because the next upsample reuses the
        // same buffer.
        high.insert(high.end(), o.upLeft(), o.upLeft() + factor * 256);
        std::memcpy(o.downLeft(), o.upLeft(), factor * 256 * sizeof(double));
        std::memcpy(o.downRight(), o.upRight(), factor * 256 * sizeof(double));
        o.downsampleStereo(o.latency(), 0, 256, out.left.data() + pos, out.right.data() + pos);
      }
      const int from = 1024, count = 4096;
      // Round trip gain within 0.001 dB.
      EXPECT_NEAR(20 * std::log10(amplitudeAt(out.left, from, count, f)), 0.0, 0.001);
      EXPECT_NEAR(20 * std::log10(amplitudeAt(out.right, from, count, f) / 0.5), 0.0, 0.001);
      // The high-rate signal carries the tone at f / factor with unit gain and
      // its images at (k - f) / factor and (k + f) / factor at least 100 dB down.
      const int hf = factor * from, hc = factor * count;
      EXPECT_NEAR(20 * std::log10(amplitudeAt(high, hf, hc, f / factor)), 0.0, 0.001);
      for (int k = 1; k < factor; ++k) {
        // For f = 0.4 at 2x the tone sits at 0.2 and the images at 0.3 and 0.7 cycles per
        // high-rate sample; for sampled real signals 0.7 is the same as 0.3. This is the tightest
        // case, with the least room between the tone to keep and the image to reject.
        EXPECT_LT(20 * std::log10(amplitudeAt(high, hf, hc, (k - f) / factor)), -100.0) << "image " << k;
        EXPECT_LT(20 * std::log10(amplitudeAt(high, hf, hc, (k + f) / factor)), -100.0) << "image " << k;
      }
    }
  }
}

TEST(Oversampler, ContentAboveTheBaseBandDoesNotFoldBack) {
  const int length = 4096;
  for (int factor : {2, 4}) {
    // High-rate tones between 0.6 and factor - 0.6 of the base Nyquist
    // frequency, expressed in base-rate cycles per sample.
    for (double f : {0.6, 0.75, 0.9, 1.5}) {
      // A tone must stay below half the high rate, which is factor / 2 in base-rate cycles. At 2x
      // this skips 1.5, and at 4x all four run.
      if (f > factor / 2.0 - 0.1) continue;
      SCOPED_TRACE(testing::Message() << factor << "x at " << f);
      Oversampler o = prepared(factor, 256);
      const std::vector<double> tone = sine(factor * length, f / factor);
      std::vector<double> out(length), other(length);
      for (int pos = 0; pos < length; pos += 256) {
        // The down buffers are filled directly with no upsample before, so only the downsampling
        // filters are measured. Without them a tone at 0.6 would fold to 0.4 in the base band.
        std::memcpy(o.downLeft(), tone.data() + factor * pos, factor * 256 * sizeof(double));
        std::memcpy(o.downRight(), tone.data() + factor * pos, factor * 256 * sizeof(double));
        o.downsampleStereo(o.latency(), 0, 256, out.data() + pos, other.data() + pos);
      }
      double peak = 0;
      // Folded content may land at any frequency, so the largest sample is taken instead of one
      // correlation. The limit of -100 dB is 0.00001 for this tone of amplitude 1, and the first
      // 1024 samples skip the filters' start.
      for (int i = 1024; i < length; ++i) peak = std::max(peak, std::fabs(out[i]));
      EXPECT_LT(20 * std::log10(peak), -100.0);
    }
  }
}

TEST(Oversampler, KeyPairIsUpsampledLikeTheMainPair) {
  for (int factor : {2, 4}) {
    SCOPED_TRACE(factor);
    Oversampler o = prepared(factor);
    const std::vector<double> l = sine(kBlock, 0.05), r = sine(kBlock, 0.07);
    o.upsampleStereo(l.data(), r.data(), l.data(), r.data(), kBlock);
    const int high = factor * kBlock;
    EXPECT_EQ(0, std::memcmp(o.upKeyLeft(), o.upLeft(), high * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(o.upKeyRight(), o.upRight(), high * sizeof(double)));

    Oversampler mono = prepared(factor);
    mono.upsampleStereo(l.data(), r.data(), l.data(), nullptr, kBlock);
    // With a null right key both key channels carry the left key. That key is the same signal as
    // the main left input, so the main left output is the expected result.
    EXPECT_EQ(0, std::memcmp(mono.upKeyRight(), mono.upLeft(), high * sizeof(double)));
  }
}

TEST(Oversampler, ProcessingNeverAllocatesOrMovesBuffers) {
  for (int factor : {2, 4}) {
    SCOPED_TRACE(factor);
    Oversampler o = prepared(factor);
    const std::vector<double*> before{o.upLeft(), o.upRight(), o.upKeyLeft(), o.upKeyRight(), o.downLeft(),
                                      o.downRight()};
    const std::vector<double> in = sine(kBlock, 0.03);
    std::vector<double> outL(kBlock), outR(kBlock);
    allocations = 0;
    // The vectors are built before this switch and `after` only once it is off, because their own
    // allocations would be counted.
    counting = true;
    for (int i = 0; i < 50; ++i) {
      // Since 13 and 64 share no factor, the 50 rounds use 50 different sizes between 1 and the
      // full block of 64, for example 1, 14, 27.
      const int n = 1 + (i * 13) % kBlock;
      o.upsampleStereo(in.data(), in.data(), in.data(), in.data(), n);
      o.downsampleStereo(o.latency() + i % 5, i % 3, n, outL.data(), outR.data());
      o.downsampleChannel(0, o.downLeft(), n, outL.data());
    }
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    const std::vector<double*> after{o.upLeft(), o.upRight(), o.upKeyLeft(), o.upKeyRight(), o.downLeft(),
                                     o.downRight()};
    EXPECT_EQ(before, after);
  }
}

TEST(Oversampler, PrepareRefusesBadSettingsWithASentence) {
  struct Case {
    int factor, maxBlock, extra;
    const char* error;
  };
  // The limits are tried one step outside: 1 << 20 is 1048576 and 1 << 22 is 4194304, each plus 1.
  // A refused prepare must leave factor() at 0.
  const Case cases[] = {
      {3, 64, 0, "oversampling factor must be 2 or 4"},
      {8, 64, 0, "oversampling factor must be 2 or 4"},
      {2, 0, 0, "maximum block must be between 1 and 1048576 samples"},
      {4, -5, 0, "maximum block must be between 1 and 1048576 samples"},
      {2, (1 << 20) + 1, 0, "maximum block must be between 1 and 1048576 samples"},
      {2, 64, -1, "extra delay must be between 0 and 4194304 samples"},
      {4, 64, (1 << 22) + 1, "extra delay must be between 0 and 4194304 samples"},
  };
  for (const Case& c : cases) {
    Oversampler o;
    std::string error;
    EXPECT_FALSE(o.prepare(c.factor, c.maxBlock, c.extra, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(o.factor(), 0);
    // An unprepared oversampler ignores every call.
    std::vector<double> x(8, 1.0), y(8, 3.0);
    o.upsampleStereo(x.data(), x.data(), nullptr, nullptr, 8);
    o.downsampleStereo(0, 0, 8, y.data(), y.data());
    EXPECT_EQ(y, std::vector<double>(8, 3.0));
  }
}

TEST(HalfbandStage, UpsampleDelaysTheCentreBranchAndFiltersTheOther) {
  const zent::dsp::HalfbandDesign& d = zent::dsp::halfbandDesign9();
  HalfbandStage stage(d);
  // The input scratch holds the 17 samples of history that 18 taps need, followed by the 40 new
  // ones.
  std::vector<double> x(40, 0.0), y(80), in(40 + 17), out(40);
  x[0] = 1;
  stage.upsample(x.data(), 40, y.data(), in.data(), out.data());
  // Odd outputs: the input delayed by half - 1 = 8 samples; even outputs:
  // the branch taps, doubled, oldest tap first.
  for (int k = 0; k < 40; ++k) EXPECT_EQ(y[2 * k + 1], k == 8 ? 1.0 : 0.0) << k;
  // The branch taps add up to 0.5, so doubling them gives the even outputs the same unit gain as
  // the odd ones, which pass the input through unscaled.
  for (int k = 0; k < 18; ++k) EXPECT_EQ(y[2 * k], d.taps[17 - k] * 2) << k;
  for (int k = 18; k < 40; ++k) EXPECT_EQ(y[2 * k], 0.0) << k;

  // A design without taps still writes its output: `y` holds the earlier response and must come
  // back as zeros.
  HalfbandStage empty(zent::dsp::HalfbandDesign{});
  empty.upsample(x.data(), 40, y.data(), in.data(), out.data());
  EXPECT_EQ(y, std::vector<double>(80, 0.0));
}

// Chunks of every kind in a row, some the one-pass form takes and some it
// leaves to two calls, each reading the histories the chunk before left:
// outputs identical to two plain upsample calls, chunk after chunk.
TEST(HalfbandStage, UpsampleThroughLeavesWhatTwoCallsLeave) {
  const zent::dsp::HalfbandDesign& d40 = zent::dsp::halfbandDesign40();
  const zent::dsp::HalfbandDesign& d9 = zent::dsp::halfbandDesign9();
  const zent::dsp::HalfbandDesign none;
  const zent::dsp::HalfbandDesign* designs[][2] = {{&d40, &d9}, {&d9, &d9}, {&d9, &d40}, {&d40, &none}};
  std::mt19937_64 engine(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (const auto& pair : designs) {
    HalfbandStage a1(*pair[0]), b1(*pair[1]), a2(*pair[0]), b2(*pair[1]);
    // All four stages share the scratch arrays, so whatever a stage needs from the previous chunk
    // has to live in the stage itself. At the largest n of 256 the first stage gives 512 samples
    // and the second 1024.
    std::vector<double> x(256), mid(512), want(1024), got(1024), in(1024), out(512);
    for (const int n : {128, 128, 1, 48, 17, 64, 0, 128, 33, 16, 256, 96, 3, 32, 128, 80, 128}) {
      for (double& v : x) v = value(engine);
      a1.upsample(x.data(), n, mid.data(), in.data(), out.data());
      b1.upsample(mid.data(), 2 * n, want.data(), in.data(), out.data());
      a2.upsampleThrough(b2, x.data(), n, got.data(), mid.data(), in.data(), out.data());
      ASSERT_EQ(std::memcmp(got.data(), want.data(), 4 * static_cast<size_t>(n) * sizeof(double)), 0)
          << "taps " << pair[0]->taps.size() << "/" << pair[1]->taps.size() << ", n " << n;
    }
  }
}

// Two channels chunk after chunk: where the one-pass form for both takes the
// chunk its output is the two channels' upsampleThrough outputs interleaved
// and scaled, and where it refuses (the kernels' shapes, designs that
// differ) the caller's two calls per channel carry on from the histories it
// left untouched.
TEST(HalfbandStage, UpsampleThroughBothInterleavesWhatEachChannelGives) {
  const zent::dsp::HalfbandDesign& d40 = zent::dsp::halfbandDesign40();
  const zent::dsp::HalfbandDesign& d9 = zent::dsp::halfbandDesign9();
  const zent::dsp::HalfbandDesign* designs[][4] = {{&d40, &d9, &d40, &d9}, {&d9, &d9, &d9, &d9}, {&d40, &d9, &d9, &d9}};
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (const auto& set : designs) {
    HalfbandStage a0(*set[0]), b0(*set[1]), a1(*set[2]), b1(*set[3]);  // the one-pass pair
    HalfbandStage c0(*set[0]), d0(*set[1]), c1(*set[2]), d1(*set[3]);  // per channel
    // `scale` and `then` hold left and right gains interleaved. A chunk of n uses n + 1 pairs, so
    // 256 needs 2 * 257 = 514 values.
    std::vector<double> x0(256), x1(256), scale(514), then(514), mid(512), in(1024), in1(1024), out(512);
    std::vector<double> want0(1024), want1(1024), got(2048);
    for (const int n : {128, 128, 17, 64, 0, 128, 33, 16, 256, 96, 128}) {
      for (std::vector<double>* v : {&x0, &x1, &scale, &then}) {
        for (double& s : *v) s = value(engine);
      }
      c0.upsampleThrough(d0, x0.data(), n, want0.data(), mid.data(), in.data(), out.data());
      c1.upsampleThrough(d1, x1.data(), n, want1.data(), mid.data(), in.data(), out.data());
      // Of the sizes that are multiples of 16, only 0 and 96 divide by 3, so the second gain is
      // tested on the chunk of 96 and left out on the others.
      const bool withThen = n % 3 == 0;
      if (!a0.upsampleThroughBoth(b0, a1, b1, x0.data(), x1.data(), n, scale.data(),
                                  withThen ? then.data() : nullptr, got.data(), in.data(), in1.data())) {
        // A refused chunk still has to pass through these stages, or their histories would fall
        // behind those of the per-channel stages and the next accepted chunk would not match.
        a0.upsampleThrough(b0, x0.data(), n, want0.data(), mid.data(), in.data(), out.data());
        a1.upsampleThrough(b1, x1.data(), n, want1.data(), mid.data(), in.data(), out.data());
        continue;
      }
      const std::string where = "taps " + std::to_string(set[0]->taps.size()) + "/" +
                                std::to_string(set[2]->taps.size()) + ", n " + std::to_string(n);
      ASSERT_TRUE(zent::dsp::kernelsAvx2() && set[0] == set[2] && n % 16 == 0) << where << ": took the chunk";
      for (int i = 0; i < 4 * n; ++i) {
        // One gain pair serves four outputs, shifted by two: outputs 0 and 1 use pair 0, outputs 2
        // to 5 use pair 1, and the last two use pair n. The index is doubled because left and
        // right alternate, so output 5 reads scale[2] and scale[3].
        const int pair = 2 * ((i + 2) / 4);
        const double w0 = want0[i] * scale[pair], w1 = want1[i] * scale[pair + 1];
        ASSERT_EQ(got[2 * i], withThen ? w0 * then[pair] : w0) << where << ", sample " << i;
        ASSERT_EQ(got[2 * i + 1], withThen ? w1 * then[pair + 1] : w1) << where << ", sample " << i;
      }
    }
  }
}

// Chunk after chunk, downsample and the line form (the caller writes the
// filtered phase after the history downLine copies) give the half-band sum
// worked out here over the whole streams, y_t = D_{t - half} 0.5 + sum over
// j < half of h_j (F_{t - taps + 1 + j} + F_{t - j}), zeros before the
// start; downLine writes nothing past the history.
TEST(HalfbandStage, DownsampleAndItsLineFormGiveTheHalfbandSum) {
  const zent::dsp::HalfbandDesign& d40 = zent::dsp::halfbandDesign40();
  const zent::dsp::HalfbandDesign& d9 = zent::dsp::halfbandDesign9();
  const zent::dsp::HalfbandDesign none;
  std::mt19937_64 engine(5);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (const zent::dsp::HalfbandDesign* design : {&d40, &d9, &none}) {
    const int half = design->n, taps = 2 * half, kept = half > 0 ? taps - 1 : 0;
    HalfbandStage plain(*design), lined(*design);
    std::vector<double> streamF, streamD, want, got(256), line(400), in(400), out(256);
    // The sizes fall around half the tap counts, 40 and 9, and below the histories of 79 and 17
    // samples. After several short chunks a history must therefore be pieced together from more
    // than one of them.
    for (const int n : {128, 1, 39, 40, 41, 0, 256, 3, 8, 9, 17, 128, 200}) {
      const size_t from = streamF.size();
      for (int k = 0; k < n; ++k) {
        streamF.push_back(value(engine));
        streamD.push_back(value(engine));
      }
      const auto at = [](const std::vector<double>& v, long t) { return t < 0 ? 0.0 : v[static_cast<size_t>(t)]; };
      want.assign(static_cast<size_t>(n), 0.0);
      for (int k = 0; k < n && half > 0; ++k) {
        const long t = static_cast<long>(from) + k;
        double sum = 0.0;
        // The taps are symmetric, so each one multiplies the sum of two samples. For 18 taps, j =
        // 0 pairs t - 17 with t, and j = 8 pairs t - 9 with t - 8. The results are compared bit
        // for bit, so the order of these additions matters.
        for (int j = 0; j < half; ++j) sum = sum + design->taps[j] * (at(streamF, t - taps + 1 + j) + at(streamF, t - j));
        want[k] = at(streamD, t - half) * 0.5 + sum;
      }
      // The pointers are taken afresh for each chunk because the push_back calls above may have
      // moved the streams.
      plain.downsample(streamF.data() + from, streamD.data() + from, n, got.data(), in.data(), out.data());
      ASSERT_EQ(std::memcmp(got.data(), want.data(), static_cast<size_t>(n) * sizeof(double)), 0)
          << "downsample, taps " << taps << ", n " << n;
      std::fill(line.begin(), line.end(), 7.0);
      // The line form goes in three steps: downLine puts the history at the front and returns
      // where it ends, the caller writes n filtered samples there, and downsampleLine reads both
      // as one run. The line needs room for the history plus n, at most 79 + 256 = 335 of the 400
      // here.
      double* filtered = lined.downLine(line.data());
      ASSERT_EQ(filtered - line.data(), kept);
      for (size_t i = static_cast<size_t>(kept); i < line.size(); ++i) ASSERT_EQ(line[i], 7.0) << i;
      std::copy(streamF.begin() + static_cast<long>(from), streamF.end(), filtered);
      lined.downsampleLine(line.data(), streamD.data() + from, n, got.data(), out.data());
      ASSERT_EQ(std::memcmp(got.data(), want.data(), static_cast<size_t>(n) * sizeof(double)), 0)
          << "line form, taps " << taps << ", n " << n;
    }
  }
}

}  // namespace
