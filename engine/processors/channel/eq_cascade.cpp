/*
 * Runs a chain of biquad sections over a stereo signal in place, up to four sections at a time.
 * Within a group the sections work on staggered samples, each one sample behind the section that
 * feeds it, so one pass over the audio serves the whole group. States are loaded before the pass
 * and stored after it, and the groups follow one another over the same range. The entry point
 * picks the AVX2 or the generic kernel.
 */
#include "engine/processors/channel/eq_cascade.h"

#include <cstring>

#include "engine/foundations/maths/kernels.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr int kGroup = 4;  // sections in one wavefront

// One section of the wavefront with both channels' states in registers.
struct Stage {
  double c[5];
  double d[5];
  bool fixed;
  double l1, l2, r1, r2;

  void load(const EqCascadeSection& s) {
    std::memcpy(c, s.coefficients, sizeof c);
    std::memcpy(d, s.increments, sizeof d);
    fixed = d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0 && d[3] == 0.0 && d[4] == 0.0;
    l1 = s.left[0];
    l2 = s.left[1];
    r1 = s.right[0];
    r2 = s.right[1];
  }

  // The section is const, but left and right point to state held elsewhere, which is what gets
  // written.
  void store(const EqCascadeSection& s, bool flush) const {
    s.left[0] = flush ? flushTiny(l1) : l1;
    s.left[1] = flush ? flushTiny(l2) : l2;
    s.right[0] = flush ? flushTiny(r1) : r1;
    s.right[1] = flush ? flushTiny(r2) : r2;
  }

  // Both channels through the section at offset t.
  void run(double& xl, double& xr, double t) {
    if (fixed) {
      const double yl = c[0] * xl + l1;
      l1 = c[1] * xl - c[3] * yl + l2;
      l2 = c[2] * xl - c[4] * yl;
      const double yr = c[0] * xr + r1;
      r1 = c[1] * xr - c[3] * yr + r2;
      r2 = c[2] * xr - c[4] * yr;
      xl = yl;
      xr = yr;
      return;
    }
    const double b0 = c[0] - d[0] * t, b1 = c[1] - d[1] * t, b2 = c[2] - d[2] * t;
    const double a1 = c[3] - d[3] * t, a2 = c[4] - d[4] * t;
    const double yl = b0 * xl + l1;
    l1 = b1 * xl - a1 * yl + l2;
    l2 = b2 * xl - a2 * yl;
    const double yr = b0 * xr + r1;
    r1 = b1 * xr - a1 * yr + r2;
    r2 = b2 * xr - a2 * yr;
    xl = yl;
    xr = yr;
  }
};

// One step u of the wavefront of G sections: section g takes sample u - g,
// fed by section g - 1's output of the step before (in[g]).
template <int G, bool Checked>
inline void step(Stage* st, double* inL, double* inR, double* left, double* right, int u, int m, int phase) {
  // Past the last sample no new input enters; the later sections just drain what is still in
  // flight.
  if (u < m) {
    inL[0] = left[u];
    inR[0] = right[u];
  }
  // Runs from last to first so that each section reads its input before the section ahead of it
  // replaces it. Ascending order would overwrite samples not yet used.
  for (int g = G - 1; g >= 0; --g) {
    const int i = u - g;
    // At u = 1 in a group of four, sections 2 and 3 would take samples -1 and -2, so they sit out.
    if (Checked && (i < 0 || i >= m)) continue;
    double xl = inL[g], xr = inR[g];
    // Interpolation follows the section's own sample i, not the step u, so the stagger does not
    // shift the coefficients.
    st[g].run(xl, xr, static_cast<double>(phase + i));
    if (g + 1 < G) {
      inL[g + 1] = xl;
      inR[g + 1] = xr;
    } else {
      left[i] = xl;
      right[i] = xr;
    }
  }
}

template <int G>
void runGroup(const EqCascadeSection* sections, double* left, double* right, int m, int phase, bool flush) {
  Stage st[G];
  for (int g = 0; g < G; ++g) st[g].load(sections[g]);
  double inL[G] = {}, inR[G] = {};
  const int full = m > G - 1 ? m : G - 1;
  int u = 0;
  // With G = 4 and m = 10, steps 0 to 2 fill the group, 3 to 9 run unchecked and 10 to 12 drain
  // it. With m = 2 the middle loop is empty.
  for (; u < G - 1; ++u) step<G, true>(st, inL, inR, left, right, u, m, phase);
  for (; u < full; ++u) step<G, false>(st, inL, inR, left, right, u, m, phase);
  for (; u < m + G - 1; ++u) step<G, true>(st, inL, inR, left, right, u, m, phase);
  for (int g = 0; g < G; ++g) st[g].store(sections[g], flush);
}

using Cascade = void (*)(const EqCascadeSection*, int, double*, double*, int, int, int, bool);

}  // namespace

void runEqCascadeGeneric(const EqCascadeSection* sections, int count, double* left, double* right, int start,
                         int end, int phase, bool flush) {
  const int m = end - start;
  if (m <= 0) return;
  // Samples are indexed from 0 after this, so phase applies to the sample at start.
  double* l = left + start;
  double* r = right + start;
  for (int k = 0; k < count; k += kGroup) {
    // Nine sections run as groups of 4, 4 and 1.
    switch (count - k < kGroup ? count - k : kGroup) {
      case 1: runGroup<1>(sections + k, l, r, m, phase, flush); break;
      case 2: runGroup<2>(sections + k, l, r, m, phase, flush); break;
      case 3: runGroup<3>(sections + k, l, r, m, phase, flush); break;
      default: runGroup<4>(sections + k, l, r, m, phase, flush); break;
    }
  }
}

void runEqCascade(const EqCascadeSection* sections, int count, double* left, double* right, int start, int end,
                  int phase, bool flush) {
  const Cascade kernel = kernelsAvx2() ? runEqCascadeAvx2 : runEqCascadeGeneric;
  kernel(sections, count, left, right, start, end, phase, flush);
}

}  // namespace zent::dsp
