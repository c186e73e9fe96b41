/*
 * Fits templates w and activations h to the magnitudes v by updating them in turn, both in place
 * in the caller's vectors. Each iteration forms the ratio r, updates h, forms r again from the new
 * h, then gathers the sums that update w. The steps share one KitFactorisation, which points at
 * the caller's matrices and owns the scratch arrays. Each step works on a range, so it can be
 * spread over threads, and runs in whichever of two builds of the same source suits the processor.
 */
#include "engine/jobs/kit/kit_factorise.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/kernels.h"
#include "engine/jobs/kit/kit_parallel.h"

namespace zent::engine::jobs {

namespace {

constexpr size_t kBlock = 8;  // bands held in registers at once

namespace generic {
#define KIT_TARGET
#include "engine/jobs/kit/kit_steps.inc"
#undef KIT_TARGET
}  // namespace generic

// Built for AVX2 on their own (no fused multiply-add); called only when the
// processor has it.
namespace avx2 {
// The attribute goes on each function, so the rest of this code still runs on a processor without
// AVX2.
#define KIT_TARGET __attribute__((target("avx2")))
#include "engine/jobs/kit/kit_steps.inc"
#undef KIT_TARGET
}  // namespace avx2

bool useAvx2() { return zent::dsp::kernelsAvx2(); }

}  // namespace

void kitModelRatio(KitFactorisation& f, size_t from, size_t to) {
  useAvx2() ? avx2::modelRatio(f, from, to) : generic::modelRatio(f, from, to);
}

void updateKitActivations(KitFactorisation& f, size_t from, size_t to) {
  useAvx2() ? avx2::updateActivations(f, from, to) : generic::updateActivations(f, from, to);
}

void accumulateKitTemplates(KitFactorisation& f, size_t from, size_t to) {
  useAvx2() ? avx2::accumulateTemplates(f, from, to) : generic::accumulateTemplates(f, from, to);
}

void factoriseKit(const std::vector<float>& v, size_t frames, size_t bands, size_t slots, std::vector<double>& w,
                  const std::vector<double>& w0, std::vector<double>& h, unsigned threads, const Job& job,
                  int last) {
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
  f.lanes.assign(8 * slots * bands, 0.0);
  const size_t cells = slots * bands;
  auto ratio = [&f](size_t from, size_t to) { kitModelRatio(f, from, to); };
  for (int i = 1; i <= std::min(last, 40); ++i) {
    kitParallelFor(frames, threads, ratio);
    for (size_t t = 0; t < 8; ++t) {
      double s = 0.0;
      for (size_t c = 0; c < cells; ++c) s += w[t * cells + c];
      f.sigma[t] = s;
    }
    // Cell c of template t goes to c * 8 + t, which puts the eight templates' values for one cell
    // side by side. Both this copy and sigma must be renewed every iteration, since w changes at
    // its end.
    for (size_t t = 0; t < 8; ++t)
      for (size_t c = 0; c < cells; ++c) f.lanes[c * 8 + t] = w[t * cells + c];
    kitParallelFor(frames, threads, [&f](size_t from, size_t to) { updateKitActivations(f, from, to); });
    // The swap exchanges contents, so f.h still points at h, which now holds the new activations.
    std::swap(h, f.next);
    kitParallelFor(frames, threads, ratio);
    // The share is 0.125 at i = 20. It follows the 40-step schedule even when last is smaller, so
    // a shorter run ends with some of w0 still blended in.
    const double alpha = std::pow(i / -40.0 + 1.0, 3.0);
    kitParallelFor(8, threads, [&f](size_t from, size_t to) { accumulateKitTemplates(f, from, to); });
    for (size_t t = 0; t < 8; ++t) {
      double* wt = w.data() + t * cells;
      const double* prior = w0.data() + t * cells;
      for (size_t m = 0; m < slots; ++m) {
        // The floor avoids a division by zero for a slot that gathered no activation.
        const double x = std::max(1e-12, f.x[t * slots + m]);
        for (size_t b = 0; b < bands; ++b) {
          const size_t c = m * bands + b;
          wt[c] = alpha * prior[c] + wt[c] * f.y[t * cells + c] / x * (1.0 - alpha);
        }
      }
      double s = 0.0;
      for (size_t c = 0; c < cells; ++c) s += wt[c];
      // Scaling a template to sum 1 and its activations by the old sum leaves their product
      // unchanged: sum 4 with activation 0.5 becomes sum 1 with activation 2. A template that is
      // almost all zero is left as it is.
      if (s > 1e-12) {
        for (size_t c = 0; c < cells; ++c) wt[c] /= s;
        for (size_t n = 0; n < frames; ++n) h[t * frames + n] *= s;
      }
    }
    job.progress(0.1 + i * 0.7000000000000001 / 40);
  }
}

}  // namespace zent::engine::jobs
