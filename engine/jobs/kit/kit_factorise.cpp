#include "engine/jobs/kit/kit_factorise.h"

#include <algorithm>
#include <cmath>

#include "engine/jobs/kit/kit_parallel.h"

namespace zent::engine::jobs {

void kitModelRatio(KitFactorisation& f, size_t from, size_t to) {
  const std::vector<double>& w = *f.w;
  const std::vector<double>& h = *f.h;
  const size_t k = f.bands, j = f.slots, frames = f.frames;
  std::vector<double> model(k);
  for (size_t i = from; i < to; ++i) {
    std::fill(model.begin(), model.end(), 1e-12);
    const size_t slots = std::min(i, j - 1) + 1;
    for (size_t t = 0; t < 8; ++t)
      for (size_t m = 0; m < slots; ++m) {
        const double a = h[t * frames + i - m];
        const double* row = w.data() + (t * j + m) * k;
        for (size_t b = 0; b < k; ++b) model[b] += a * row[b];
      }
    for (size_t b = 0; b < k; ++b)
      f.r[i * k + b] = static_cast<float>(static_cast<double>((*f.v)[i * k + b]) / model[b]);
  }
}

void updateKitActivations(KitFactorisation& f, size_t from, size_t to) {
  const std::vector<double>& w = *f.w;
  const std::vector<double>& h = *f.h;
  const size_t k = f.bands, j = f.slots, frames = f.frames;
  for (size_t t = 0; t < 8; ++t) {
    const double scale = std::max(1e-12, f.sigma[t]);
    for (size_t i = from; i < to; ++i) {
      double sum = 0.0;
      for (size_t m = 0; m < j && i + m < frames; ++m) {
        const float* ratio = f.r.data() + (i + m) * k;
        const double* row = w.data() + (t * j + m) * k;
        for (size_t b = 0; b < k; ++b) sum += static_cast<double>(ratio[b]) * row[b];
      }
      f.next[t * frames + i] = h[t * frames + i] * sum / scale;
    }
  }
}

void accumulateKitTemplates(KitFactorisation& f, size_t from, size_t to) {
  const std::vector<double>& h = *f.h;
  const size_t k = f.bands, j = f.slots, frames = f.frames;
  for (size_t t = from; t < to; ++t)
    for (size_t m = 0; m < j; ++m) {
      double* y = f.y.data() + (t * j + m) * k;
      std::fill(y, y + k, 0.0);
      double x = 0.0;
      for (size_t n = 0; n + m < frames; ++n) {
        const double a = h[t * frames + n];
        if (a == 0.0) continue;
        const float* ratio = f.r.data() + (n + m) * k;
        for (size_t b = 0; b < k; ++b) y[b] += a * static_cast<double>(ratio[b]);
        x += a;
      }
      f.x[t * j + m] = x;
    }
}

void factoriseKit(const std::vector<float>& v, size_t frames, size_t bands, size_t slots, std::vector<double>& w,
                  const std::vector<double>& w0, std::vector<double>& h, unsigned threads, const Job& job) {
  KitFactorisation f;
  f.v = &v;
  f.frames = frames;
  f.bands = bands;
  f.slots = slots;
  f.w = &w;
  f.w0 = &w0;
  f.h = &h;
  f.r.assign(frames * bands, 0.0f);
  f.next.assign(8 * frames, 0.0);
  f.y.assign(8 * slots * bands, 0.0);
  f.x.assign(8 * slots, 0.0);
  const size_t cells = slots * bands;
  auto ratio = [&f](size_t from, size_t to) { kitModelRatio(f, from, to); };
  for (int i = 1; i <= 40; ++i) {
    kitParallelFor(frames, threads, ratio);
    for (size_t t = 0; t < 8; ++t) {
      double s = 0.0;
      for (size_t c = 0; c < cells; ++c) s += w[t * cells + c];
      f.sigma[t] = s;
    }
    kitParallelFor(frames, threads, [&f](size_t from, size_t to) { updateKitActivations(f, from, to); });
    std::swap(h, f.next);
    kitParallelFor(frames, threads, ratio);
    const double alpha = std::pow(i / -40.0 + 1.0, 3.0);
    kitParallelFor(8, threads, [&f](size_t from, size_t to) { accumulateKitTemplates(f, from, to); });
    for (size_t t = 0; t < 8; ++t) {
      double* wt = w.data() + t * cells;
      const double* prior = w0.data() + t * cells;
      for (size_t m = 0; m < slots; ++m) {
        const double x = std::max(1e-12, f.x[t * slots + m]);
        for (size_t b = 0; b < bands; ++b) {
          const size_t c = m * bands + b;
          wt[c] = alpha * prior[c] + wt[c] * f.y[t * cells + c] / x * (1.0 - alpha);
        }
      }
      double s = 0.0;
      for (size_t c = 0; c < cells; ++c) s += wt[c];
      if (s > 1e-12) {
        for (size_t c = 0; c < cells; ++c) wt[c] /= s;
        for (size_t n = 0; n < frames; ++n) h[t * frames + n] *= s;
      }
    }
    job.progress(0.1 + i * 0.7000000000000001 / 40);
  }
}

}  // namespace zent::engine::jobs
