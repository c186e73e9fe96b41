// Ratio masks that share the mixture's spectrum out among the stems, and the
// blended path's multichannel Wiener filter (each stem a power per frame
// times a fixed 2 x 2 spatial covariance per bin). All in double.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/jobs/separation/estimate_store.h"
#include "engine/jobs/separation/spectral_frames.h"

namespace zent::engine::jobs {

// Masks of one channel: powers[j * 1024 + k] for bins below 1024 give
// masks[j * 2049 + k] = (p + 1e-10 / stems) / (1e-10 + sum of p); bins 1024
// and up take the mean of bins 512..1023.
void ratioMasks(int stems, const double* powers, double* masks);

// One Wiener covariance set: per stem and bin R00, R11 and R01 (complex).
struct Covariance {
  std::vector<double> r00, r11;
  std::vector<std::complex<double>> r01;
};

// What the blended path's per-frame step reads and writes.
struct FrameContext {
  SpectralFrames* frames = nullptr;
  const EstimateStore* store = nullptr;
  double scale = 1.0;
  int stems = 0;
  double maskExponent = 2.0;
  std::vector<Covariance> covariances;
  std::vector<std::complex<double>> x;  // [bin][channel]
  std::vector<double> powers;           // [stem][1024], one channel at a time
  std::vector<double> masks;            // [channel][stem][2049]
  std::vector<std::complex<double>> y;  // [stem][bin][channel]
  std::vector<double> v;                // [stem][bin]
};

void prepareFrameContext(FrameContext& context, SpectralFrames& frames, const EstimateStore& store, int stems,
                         double maskExponent);

// x, the masks and y of frame g, with the first `passes` covariance sets.
void maskStep(FrameContext& context, uint64_t g, int passes);

// Wiener iteration i over frames 0..L: appends one covariance set.
void wienerIteration(FrameContext& context, int i);

// The final estimates of frame g after `iterations` passes; with at least one
// pass, what the filtered stems leave of the mixture is shared out by the masks.
void finalEstimates(FrameContext& context, uint64_t g, int iterations);

}  // namespace zent::engine::jobs
