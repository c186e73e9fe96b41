// Stereo 2x or 4x oversampling round trip built from half-band stages.
//
// A block goes up with upsampleStereo (and an optional key pair), the
// oversampled processor runs on the high-rate buffers (reading upLeft/upRight,
// writing downLeft/downRight), and downsampleStereo brings it back to the base
// rate. The round trip delays by latency() base-rate samples: 79 at 2x, 88 at
// 4x. downsampleStereo can top that up, so that with the processor's own
// latency the whole path has a chosen target latency.
//
// Threads: one rendering thread at a time. Real time: prepare allocates (and
// reports failures as a sentence); every other call neither allocates nor
// locks. A block of 0 samples, a block larger than the prepared maximum, and
// any call before a successful prepare leave every state and output
// untouched.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "engine/foundations/oversampler/halfband.h"

namespace zent::dsp {

// Work buffers for a chain of stages, sized for a maximum block of B base-rate
// samples. Index: size, role in Oversampler.
//   0: 2B, 4x up, first stage's output     6: 2B, 4x down, first stage's output
//   1: 4B, 2: 8B, 3: 16B, 4: 8B, 5: 4B      (free for processors' own chains)
//   7: 8B + 80, filter input scratch (history plus block)
//   8: 8B, filter output scratch
//   9: 8B, down: filtered phase           10: 8B, down: delayed phase
struct OversamplerBuffers {
  static constexpr int kCount = 11;
  static constexpr int kLargestBlock = 1 << 20;

  std::array<std::vector<double>, kCount> buffers;

  // Sizes and zeroes the buffers. Fails (leaving them empty) when B is outside
  // 1..kLargestBlock ("maximum block must be between 1 and 1048576 samples")
  // or memory runs out ("not enough memory for the oversampler buffers").
  bool prepare(int B, std::string& error);

  double* operator[](int index) { return buffers[index].data(); }
};

class Oversampler {
 public:
  static constexpr int kLargestExtraDelay = 1 << 22;

  // factor: 2 or 4 ("oversampling factor must be 2 or 4"); maxBlock as for
  // OversamplerBuffers; maxExtraDelay: the largest top-up delay in high-rate
  // samples that downsampleStereo must offer, 0..kLargestExtraDelay ("extra
  // delay must be between 0 and 4194304 samples"). Resets every state. On
  // failure the oversampler is left unprepared (factor() is 0).
  bool prepare(int factor, int maxBlock, int maxExtraDelay, std::string& error);

  // At most the heap bytes prepare makes for these arguments: its work
  // buffers, high-rate buffers, delay rings and filter stages.
  static double bytesFor(int factor, int maxBlock, int maxExtraDelay);

  int factor() const { return factor_; }
  int latency() const { return latency_; }  // base-rate samples
  int maxBlock() const { return maxBlock_; }

  // Fills upLeft/upRight with factor * n samples, and upKeyLeft/upKeyRight
  // when keyLeft is not null (a null keyRight takes keyLeft for both).
  void upsampleStereo(const double* left, const double* right, const double* keyLeft, const double* keyRight, int n);

  // Delays downLeft/downRight by factor * (targetLatency - latency()) -
  // processorLatency high-rate samples (clamped to what the ring holds and at
  // least 0), then brings them to the base rate: n samples into each output.
  // Both high-rate buffers are overwritten.
  void downsampleStereo(int targetLatency, int processorLatency, int n, double* outLeft, double* outRight);

  // One channel (0 left, 1 right; other numbers do nothing) of the down
  // path, without the delay.
  void downsampleChannel(int channel, const double* input, int n, double* out);

  // The high-rate buffers, factor * maxBlock samples each.
  double* upLeft() { return high_[0].data(); }
  double* upRight() { return high_[1].data(); }
  double* upKeyLeft() { return high_[2].data(); }
  double* upKeyRight() { return high_[3].data(); }
  double* downLeft() { return high_[4].data(); }
  double* downRight() { return high_[5].data(); }

 private:
  bool fits(int n) const { return factor_ != 0 && n > 0 && n <= maxBlock_; }
  void upsampleChannel(int stage, const double* input, int n, double* output);

  int factor_ = 0;
  int latency_ = 0;
  int maxBlock_ = 0;
  // 2c: channel c between 1x and 2x (design 40); 2c + 1: between 2x and 4x
  // (design 9). Channels 0, 1 are left and right, 2, 3 the key pair.
  std::vector<HalfbandStage> stages_;
  OversamplerBuffers buffers_;
  std::array<std::vector<double>, 6> high_;
  std::array<std::vector<double>, 2> delay_;  // rings of the top-up delay
  int delayPos_ = 0;
};

}  // namespace zent::dsp
