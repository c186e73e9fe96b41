/*
 * Takes a stereo signal and an optional key pair up to 2x or 4x, and brings the processed stereo
 * signal back down. After prepare, each block goes through upsampleStereo, the caller's work on
 * the high-rate buffers, and downsampleStereo, which runs the delay rings first and the half-band
 * stages second. All channels share one set of scratch buffers, so they are filtered one after
 * another. Filter histories, rings and the write position carry over from block to block, so
 * blocks must come in order.
 */
#include "engine/foundations/oversampler/oversampler.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "engine/foundations/maths/ring_copy.h"

namespace zent::dsp {

namespace {

struct BufferSize {
  int perBlock;  // multiple of the maximum block
  int extra;
};

// Entry 7 has to hold a filter's history plus its block: 79 + B samples for the 80-tap stage and
// 17 + 2B for the 18-tap one, both within 8B + 80.
constexpr std::array<BufferSize, OversamplerBuffers::kCount> kBufferSizes{{
    {2, 0}, {4, 0}, {8, 0}, {16, 0}, {8, 0}, {4, 0}, {2, 0}, {8, 80}, {8, 0}, {8, 0}, {8, 0},
}};

constexpr int kScratchIn = 7;
constexpr int kScratchOut = 8;
constexpr int kFirstDown = 6;
constexpr int kFirstUp = 0;
constexpr int kFilteredPhase = 9;
constexpr int kDelayedPhase = 10;

}  // namespace

bool OversamplerBuffers::prepare(int B, std::string& error) {
  for (std::vector<double>& b : buffers) std::vector<double>().swap(b);
  if (B < 1 || B > kLargestBlock) {
    error = "maximum block must be between 1 and 1048576 samples";
    return false;
  }
  try {
    for (int i = 0; i < kCount; ++i) {
      buffers[i].assign(static_cast<size_t>(kBufferSizes[i].perBlock) * B + kBufferSizes[i].extra, 0.0);
    }
  } catch (const std::bad_alloc&) {
    for (std::vector<double>& b : buffers) std::vector<double>().swap(b);
    error = "not enough memory for the oversampler buffers";
    return false;
  }
  return true;
}

double Oversampler::bytesFor(int factor, int maxBlock, int maxExtraDelay) {
  // Each list is a heap block with a header; a stage holds its taps and
  // histories.
  constexpr double kBlockHeader = 64.0;
  constexpr double kStage = 4096.0;
  const double b = maxBlock;
  double samples = 0.0;
  for (const BufferSize& size : kBufferSizes) samples += size.perBlock * b + size.extra;
  const double high = static_cast<double>(factor) * b;
  samples += 6.0 * high + 2.0 * (high + maxExtraDelay + 1.0);
  return samples * sizeof(double) + (kBufferSizes.size() + 8.0) * kBlockHeader + 8.0 * kStage;
}

bool Oversampler::prepare(int factor, int maxBlock, int maxExtraDelay, std::string& error) {
  // Cleared first and set again only at the end, so that after a failure at any step fits()
  // refuses every block.
  factor_ = 0;
  latency_ = 0;
  maxBlock_ = 0;
  stages_.clear();
  if (factor != 2 && factor != 4) {
    error = "oversampling factor must be 2 or 4";
    return false;
  }
  if (maxExtraDelay < 0 || maxExtraDelay > kLargestExtraDelay) {
    error = "extra delay must be between 0 and 4194304 samples";
    return false;
  }
  if (!buffers_.prepare(maxBlock, error)) return false;
  try {
    stages_.reserve(8);
    for (int channel = 0; channel < 4; ++channel) {
      stages_.emplace_back(halfbandDesign40());
      stages_.emplace_back(halfbandDesign9());
    }
    const size_t high = static_cast<size_t>(factor) * maxBlock;
    for (std::vector<double>& v : high_) v.assign(high, 0.0);
    // One place more than a full block and the largest extra delay together, so the limit ring - m
    // in downsampleStereo never cuts a delay of up to maxExtraDelay.
    for (std::vector<double>& v : delay_) v.assign(high + maxExtraDelay + 1, 0.0);
  } catch (const std::bad_alloc&) {
    stages_.clear();
    error = "not enough memory for the oversampler buffers";
    return false;
  }
  factor_ = factor;
  // A filter of half length h delays 2h - 1 samples at its higher rate. At 2x, 79 up and 79 down
  // make 158, or 79 base-rate samples. At 4x the second pair adds 17 + 17 samples at 4x, or 8.5,
  // and the carry shift in downsampleChannel one sample at 2x, or 0.5, giving 88.
  latency_ = factor == 2 ? 79 : 88;
  maxBlock_ = maxBlock;
  delayPos_ = 0;
  return true;
}

void Oversampler::upsampleChannel(int stage, const double* input, int n, double* output) {
  double* in = buffers_[kScratchIn];
  double* out = buffers_[kScratchOut];
  if (factor_ == 2) {
    stages_[stage].upsample(input, n, output, in, out);
    return;
  }
  double* twice = buffers_[kFirstUp];
  stages_[stage].upsample(input, n, twice, in, out);
  stages_[stage + 1].upsample(twice, 2 * n, output, in, out);
}

void Oversampler::upsampleStereo(const double* left, const double* right, const double* keyLeft,
                                 const double* keyRight, int n) {
  if (!fits(n)) return;
  upsampleChannel(0, left, n, upLeft());
  upsampleChannel(2, right, n, upRight());
  if (keyLeft) {
    upsampleChannel(4, keyLeft, n, upKeyLeft());
    // Without keyRight the left key is still filtered a second time, so the right key's own
    // histories keep advancing.
    upsampleChannel(6, keyRight ? keyRight : keyLeft, n, upKeyRight());
  }
}

void Oversampler::downsampleStereo(int targetLatency, int processorLatency, int n, double* outLeft,
                                   double* outRight) {
  if (!fits(n)) return;
  const int64_t ring = static_cast<int64_t>(delay_[0].size());
  const int64_t m = static_cast<int64_t>(factor_) * n;
  // With factor 2, target 100 and processor latency 10 this gives 2 * (100 - 79) - 10 = 32
  // samples. A target below the path's own latency comes out negative and is raised to 0 below.
  int64_t extra = static_cast<int64_t>(factor_) * (static_cast<int64_t>(targetLatency) - latency_) -
                  static_cast<int64_t>(processorLatency);
  extra = std::max<int64_t>(std::min(extra, ring - m), 0);
  // Every sample passes through the rings, so a later change of the extra
  // delay finds the samples it needs. As extra <= ring - m, no read below
  // meets a place this block writes after it: the block goes in whole, then
  // the delayed block comes out.
  const int64_t pos = delayPos_;
  const int64_t read = pos >= extra ? pos - extra : pos - extra + ring;
  for (int c = 0; c < 2; ++c) {
    double* high = c == 0 ? downLeft() : downRight();
    copyIntoRing(high, m, delay_[c].data(), ring, pos);
    copyOutOfRing(delay_[c].data(), ring, read, high, m);
  }
  // m is smaller than the ring, so one subtraction wraps it. Both channels used the same pos,
  // hence a single step after the loop.
  delayPos_ = static_cast<int>(pos + m < ring ? pos + m : pos + m - ring);
  downsampleChannel(0, downLeft(), n, outLeft);
  downsampleChannel(1, downRight(), n, outRight);
}

void Oversampler::downsampleChannel(int channel, const double* input, int n, double* out) {
  if (!fits(n) || (channel != 0 && channel != 1)) return;
  double* in = buffers_[kScratchIn];
  double* scratch = buffers_[kScratchOut];
  double* even = buffers_[kFilteredPhase];
  double* odd = buffers_[kDelayedPhase];
  HalfbandStage& low = stages_[2 * channel];
  const int high = factor_ == 2 ? n : 2 * n;
  for (int k = 0; k < high; ++k) {
    even[k] = input[2 * k];
    odd[k] = input[2 * k + 1];
  }
  if (factor_ == 2) {
    low.downsample(even, odd, n, out, in, scratch);
    return;
  }
  HalfbandStage& upper = stages_[2 * channel + 1];
  double* l = buffers_[kFirstDown];
  upper.downsample(even, odd, 2 * n, l, in, scratch);
  // The 2x signal is split one sample late: with n = 2, even becomes {carry, l[1]} and odd {l[0],
  // l[2]}, while l[3] waits in carry for the next block. The old carry must be read before it is
  // replaced.
  even[0] = upper.carry;
  for (int k = 1; k < n; ++k) even[k] = l[2 * k - 1];
  for (int k = 0; k < n; ++k) odd[k] = l[2 * k];
  upper.carry = l[2 * n - 1];
  low.downsample(even, odd, n, out, in, scratch);
}

}  // namespace zent::dsp
