// The compressor's oversampled gain and character stage: one channel's chunk
// (at most 128 samples) is up-sampled by four through two half-band stages,
// multiplied by the per-sample gain and saturated by a tanh or a polynomial
// shaper whose strength follows the drive and the gain reduction, then
// down-sampled again. The plain form runs each 2x phase separately; the
// anti-aliased form shapes the 4x signal in order (antiderivative
// anti-aliasing for the polynomial, optional even-order terms) and adds one
// input sample of delay.
//
// prepare allocates (memory exhaustion becomes a sentence); shape and reset
// are real-time safe.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "engine/foundations/oversampler/halfband.h"

namespace zent::dsp {

// Per-input-sample values the signal path writes into 256-entry rings.
struct CompRings {
  const double* gain;    // linear gain
  const double* drive;   // tanh drive
  const double* coef;    // polynomial coefficient
  int start;             // ring index of the chunk's first sample
};

struct CompShaper {
  bool tanh = false;          // tanh shaper, else the polynomial
  bool antialiased = false;   // engine levels 2-5
  double evenAmount = 0.0;    // polynomial even-order amount (anti-aliased only)
  bool tanhEven = false;      // tanh even-order term (anti-aliased only)
  double evenAlpha = 0.0;     // even-order memory coefficient
};

class CompCharacter {
 public:
  static constexpr int kChunk = 128;
  // A stage line: a down history (at most 79 samples) and the 2 kChunk
  // filtered samples after it; also the up stages' scratch.
  static constexpr int kLine = 2 * kChunk + 80;
  // One 4x phase in runs for the one-pass down: room for a stage B history
  // (at most 80 vectors) and the kChunk / 2 run vectors after it.
  static constexpr int kRuns = 4 * (80 + kChunk / 2);

  bool prepare(std::string& error);
  // The heap bytes prepare holds.
  static size_t bytesFor();
  // Clears every stage history, carried sample and shaper state.
  void reset();
  // One channel's chunk of n samples (1..128). Channel 1's call ends the
  // chunk for the shared delay-slot rotation.
  void shape(int channel, const CompShaper& shaper, const CompRings& rings, const double* in, double* out, int n);
  // Both channels' chunks, the same as shape for channel 0 and then channel
  // 1. With AVX2 the shapers run both channels side by side in SIMD lanes
  // (the same operations per value, one tanh per value), unless
  // ZENT_ENGINE_KERNELS=generic asks for the portable code.
  void shapeBoth(const CompShaper& shaper, const CompRings& left, const CompRings& right, const double* inLeft,
                 const double* inRight, double* outLeft, double* outRight, int n);
  // Largest even-order memory of both channels (magnitude).
  double evenMemory() const;
  void clearEvenMemory();

 private:
  struct Channel {
    std::vector<HalfbandStage> stages;  // A (1x-2x), B (2x-4x)
    std::array<double, 4> slots{};
    double vPrev = 0.0, oPrev = 0.0, bPrev = 0.0, h = 0.0;
  };
  void shapeHalves(const CompShaper& shaper, const CompRings& rings, double* filtered, double* delayed, int n);
  void shapeInOrder(Channel& c, const CompShaper& shaper, const CompRings& rings, int n);
  // The up stages, shapeHalves or shapeInOrder, the phase split and down
  // for both channels at once.
  void shapePair(const CompShaper& shaper, const CompRings& left, const CompRings& right, const double* inLeft,
                 const double* inRight, int n, double* outLeft, double* outRight);
  // pairs[2k] to first[k] and pairs[2k + 1] to second[k] for k < n.
  using Deinterleave = void (*)(const double* pairs, int n, double* first, double* second);
  // Stage B down from line (its history and the 2n filtered samples, as
  // downLine left it) and the delayed phase, then stage A down to out; split
  // parts stage B's output into stage A's phases.
  void down(Channel& c, double* line, const double* delayed, double* out, int n, Deinterleave split);

  std::array<Channel, 2> channels_;
  int rotation_ = 0;
  std::vector<double> up2_, up4_, up4Right_, mid_, odd_, scratchOut_;
  std::vector<double> lines_;    // one stage line per channel
  std::vector<double> delayed_;  // the delayed 4x phase of both channels
  std::vector<double> pair_;  // shapePair's interleaved work arrays
  std::vector<double> runs_;  // both channels' 4x phases in runs, 64-byte aligned inside
};

}  // namespace zent::dsp
