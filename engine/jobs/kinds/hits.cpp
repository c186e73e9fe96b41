// "hits": the power of four frequency bands in the frame before and the
// frame after each given onset.
#include <algorithm>
#include <cmath>
#include <new>

#include "engine/foundations/fft/fft.h"
#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {
namespace {

constexpr double kEdges[5] = {30, 150, 1000, 5000, 16000};

struct BandBins {
  int lo[4];
  int hi[4];  // exclusive
};

BandBins bandBins(int d, double rate) {
  const double e = rate / d;
  BandBins b{};
  for (int band = 0; band < 4; ++band) {
    b.lo[band] = static_cast<int>(std::max(1.0, std::ceil(kEdges[band] / e)));
    b.hi[band] = static_cast<int>(std::max(static_cast<double>(b.lo[band]),
                                           std::min(std::ceil(kEdges[band + 1] / e), static_cast<double>(d / 2))));
  }
  return b;
}

// Band powers of the frame of x starting at s (samples outside read 0).
void bandPowers(const std::vector<float>& x, int64_t s, const dsp::Fft& fft, const std::vector<double>& window,
                const BandBins& bins, dsp::AlignedDoubles& re, dsp::AlignedDoubles& im, double* out) {
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t d = static_cast<int64_t>(re.size());
  for (int64_t i = 0; i < d; ++i) {
    re[i] = s + i >= 0 && s + i < n ? static_cast<double>(x[s + i]) * window[i] : 0.0;
    im[i] = 0.0;
  }
  fft.forward(re.data(), im.data());
  for (int band = 0; band < 4; ++band) {
    double sum = 0.0;
    for (int k = bins.lo[band]; k < bins.hi[band]; ++k) sum += re[k] * re[k] + im[k] * im[k];
    const int count = bins.hi[band] - bins.lo[band];
    out[band] = count > 0 ? sum / count : 0.0;
  }
}

// A number as writeNumberArray writes it: at most 24 characters and a comma.
constexpr double kNumberText = 25;

// What a reading holds besides its input: the input's floats and their mix,
// the four band powers before and after each of m onsets, and their text,
// which the result and then the command's line copy once each.
double hitsBytes(const Audio& input, size_t m) {
  const double frames = static_cast<double>(input.frames()), channels = static_cast<double>(input.channels.size());
  const double mono = (channels + (channels > 1 ? 1 : 0)) * frames * sizeof(float);
  const double values = 8.0 * static_cast<double>(m);
  return mono + values * sizeof(double) + 3 * values * kNumberText;
}

}  // namespace

bool runHits(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a drum hit reading takes one input";
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = audioRateMismatch(job, 0);
    return false;
  }
  const JobArray* at = findArray(job, "at");
  if (!at) {
    error = "a drum hit reading needs its onsets (array at)";
    return false;
  }
  const size_t m = arrayLength(*at);
  for (size_t j = 0; j < m; ++j) {
    if (!std::isfinite(arrayValue(*at, j))) {
      error = "a drum hit reading's onsets are finite numbers";
      return false;
    }
  }
  try {
    requireRoom(hitsBytes(job.inputs[0], m));
    const std::vector<float> x = inputSide(job, 0, "mix");
    const int d = job.rate <= 70000 ? 2048 : 4096;
    const BandBins bins = bandBins(d, job.rate);
    const dsp::Fft fft(d);
    const std::vector<double> window = dsp::periodicHann(d);
    dsp::AlignedDoubles re(static_cast<size_t>(d)), im(static_cast<size_t>(d));
    std::vector<double> before(4 * m, 0.0), after(4 * m, 0.0);
    job.progress(0);
    const double n = static_cast<double>(x.size());
    for (size_t j = 0; j < m; ++j) {
      const double a = arrayValue(*at, j);
      // Onsets far outside the input read zeros for both frames; deciding
      // that in doubles keeps huge values from overflowing a position.
      if (a >= -d && a < n + d) {
        const double c = std::ceil(a);
        const int64_t p = static_cast<int64_t>(a >= c - 0.5 ? c : c - 1);
        bandPowers(x, p - d, fft, window, bins, re, im, &before[4 * j]);
        bandPowers(x, p, fft, window, bins, re, im, &after[4 * j]);
      }
      if (j % 64 == 63) job.progress(static_cast<double>(j + 1) / static_cast<double>(m));
    }
    out.result = "{\"bands\":4,\"before\":" + writeNumberArray(before) + ",\"after\":" + writeNumberArray(after) + "}";
  } catch (const std::bad_alloc&) {
    error = "there is not enough memory for this drum hit reading";
    return false;
  }
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
