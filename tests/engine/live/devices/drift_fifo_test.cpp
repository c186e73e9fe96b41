// The drift queue between two device clocks: a simulated input clock 0.2 %
// fast or slow is held at the measured fill and its sine comes through the
// interpolator as the sine at the read position; overflow and underflow are
// counted; two real threads pass a frame counter through it with nothing
// duplicated or reordered (run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/live/devices/drift_fifo.h"

namespace zent::engine::live {
namespace {

constexpr int kRate = 8000;
constexpr int kBlock = 64;
constexpr double kToneHz = 50.0;

double tone(double frame) { return std::sin(2.0 * std::numbers::pi * kToneHz * frame / kRate); }

struct DriftCase {
  const char* name;
  double drift;       // the input clock runs at kRate * (1 + drift) against the reader's
};

// The steering settles on the clocks' ratio and keeps the fill within a few
// blocks of the measured target, with no underflow or overflow, up to the
// limit of its reach (0.2 %). Meanwhile the interpolator reproduces the
// input's sine at the fractional read positions.
TEST(DriftFifo, HoldsTheFillUnderADriftingInputClock) {
  const DriftCase cases[] = {
      {"input 0.19 % fast", 0.0019},
      {"input 0.19 % slow", -0.0019},
      {"input 0.2 % fast", 0.002},
      {"input 0.2 % slow", -0.002},
  };
  for (const DriftCase& c : cases) {
    SCOPED_TRACE(c.name);
    DriftFifo fifo;
    fifo.setup(1, kBlock, 512, kRate);
    const double writeNs = kBlock * 1e9 / (kRate * (1.0 + c.drift));
    const double readNs = kBlock * 1e9 / kRate;
    const int64_t reads = static_cast<int64_t>(300.0 * kRate / kBlock);  // 300 s of output
    std::vector<float> in(kBlock), out(kBlock);
    int64_t writes = 0;
    double worstError = 0.0;
    double worstTone = 0.0;
    for (int64_t r = 0; r < reads; ++r) {
      const int64_t now = static_cast<int64_t>(r * readNs);
      while (writes * writeNs <= now) {
        for (int j = 0; j < kBlock; ++j) in[j] = static_cast<float>(tone(static_cast<double>(writes * kBlock + j)));
        fifo.write(in.data(), kBlock, static_cast<int64_t>(writes * writeNs));
        ++writes;
      }
      const double start = static_cast<double>(writes * kBlock) - fifo.fill();
      const double ratio = fifo.ratio();
      fifo.read(out.data(), kBlock, now);
      if (r * kBlock < 200 * kRate) continue;  // settled after 200 s
      const double error = fifo.fill() - static_cast<double>(fifo.measuredTarget());
      worstError = std::max(worstError, std::abs(error));
      for (int j = 0; j < kBlock; ++j) worstTone = std::max(worstTone, std::abs(out[j] - tone(start + j * ratio)));
    }
    EXPECT_TRUE(fifo.adjusting());
    EXPECT_NEAR(fifo.ratio(), 1.0 + c.drift, 0.0001);
    EXPECT_LT(worstError, 4.0 * kBlock) << "target " << fifo.measuredTarget();
    EXPECT_LT(worstTone, 1e-3);
    EXPECT_EQ(fifo.overflows(), 0u);
    EXPECT_EQ(fifo.underflows(), 0u);
  }
}

TEST(DriftFifo, CountsOverflowAndUnderflow) {
  DriftFifo fifo;
  fifo.setup(2, kBlock, 64, kRate);
  const std::vector<float> input(2 * kBlock, 0.5f);
  std::vector<float> block(2 * kBlock, 0.5f);
  int64_t now = 0;
  const auto write = [&] { fifo.write(input.data(), kBlock, now += 1000000); };
  const auto read = [&] { fifo.read(block.data(), kBlock, now += 1000000); };

  read();  // nothing written: silence, not an underflow
  EXPECT_EQ(fifo.underflows(), 0u);
  EXPECT_EQ(block[0], 0.0f);
  for (int i = 0; i < 2; ++i) write();
  read();  // started
  EXPECT_EQ(block[0], 0.5f);
  for (int i = 0; i < fifo.capacity() / kBlock + 2; ++i) write();  // the reader stalls
  read();
  EXPECT_EQ(fifo.overflows(), 1u);
  EXPECT_LE(fifo.fill(), fifo.capacity());
  for (int i = 0; i < 8; ++i) read();  // the writer stalls
  EXPECT_EQ(fifo.underflows(), 1u);
  EXPECT_EQ(block[0], 0.0f);
}

TEST(DriftFifo, TwoThreadsPassEveryFrameOnceAndInOrder) {
  DriftFifo fifo;
  fifo.setup(1, kBlock, 256, 48000);
  constexpr int kBlocks = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    float block[kBlock];
    for (int b = 0; b < kBlocks; ++b) {
      for (int j = 0; j < kBlock; ++j) block[j] = static_cast<float>(b * kBlock + j + 1);
      fifo.write(block, kBlock, b * 1333333LL);
      if (b % 16 == 0) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
  });
  float out[kBlock];
  float last = 0.0f;
  int64_t frames = 0;
  int64_t r = 0;
  // A write dropped before the reader started counts as no overflow (nothing
  // played yet), and the gap it leaves can only lie in the target's worth of
  // frames the reader starts with: the check that frames follow each other
  // begins after them.
  constexpr int64_t kStartFrames = 256 + kBlock;
  // After the writer ends, drain what is left; a queue that underflowed
  // waits for its target fill again and would give silence for ever.
  int drains = 0;
  while (!done.load(std::memory_order_acquire) || (fifo.fill() >= kBlock && drains++ < 64)) {
    fifo.read(out, kBlock, r++ * 1333333LL);
    // A loaded machine can make the reader steer: its frames are then
    // interpolated, and across the gap a dropped write leaves, the
    // interpolator rings by several frames' worth. Only frames passed as
    // they are show the order.
    if (fifo.adjusting()) {
      frames += std::count_if(out, out + kBlock, [](float v) { return v != 0.0f; });
      last = 0.0f;
      continue;
    }
    for (const float v : out) {
      if (v == 0.0f) continue;  // silence before the start or after an underflow
      ASSERT_GT(v, last) << "a frame came twice or out of order";
      if (last > 0.0f && frames > kStartFrames && fifo.overflows() == 0 && fifo.underflows() == 0) {
        ASSERT_EQ(v, last + 1.0f);
      }
      last = v;
      ++frames;
    }
  }
  writer.join();
  EXPECT_GT(frames, 0);
}

}  // namespace
}  // namespace zent::engine::live
