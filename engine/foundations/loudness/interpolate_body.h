// The body of the interpolation kernels, compiled once per instruction set by
// interpolate_generic.cpp and interpolate_avx2.cpp. Not a public header.
#pragma once

#include <cstdint>
#include <cstring>

namespace zent::engine::detail {
namespace {

// Four doubles side by side, one lane for each push of a group.
typedef double Lanes __attribute__((vector_size(32)));

// Two wanted groups at a time keep more independent sums in flight.
template <int Phases>
inline __attribute__((always_inline)) void interpolateBody(const double* x, const double* coefficients,
                                                           const uint8_t* want, int groups, double* out,
                                                           int stride) {
  constexpr int kTaps = 48;
  int pending = -1;
  // Runs one step past the last group to flush a group still waiting for a partner. With want = 1,
  // 0, 1, 1, groups 0 and 2 are summed together at g = 2, and group 3 is summed alone at g = 4.
  // The tests of g < groups keep that extra step from reading want[groups].
  for (int g = 0; g <= groups; ++g) {
    if (g < groups && !want[g]) continue;
    if (g < groups && pending < 0) {
      pending = g;
      continue;
    }
    if (pending < 0) break;
    const bool pair = g < groups;
    const double* xa = x + 4 * pending;
    // Without a partner the second half repeats the pending group, which keeps its loads inside x;
    // its sums are then not stored.
    const double* xb = x + 4 * (pair ? g : pending);
    Lanes a[Phases] = {};
    Lanes b[Phases] = {};
    for (int m = 0; m < kTaps; ++m) {
      Lanes va, vb;
      // Copied with memcpy because xa + m moves by one double at a time and need not be aligned
      // for a vector.
      std::memcpy(&va, xa + m, sizeof va);
      std::memcpy(&vb, xb + m, sizeof vb);
      for (int i = 0; i < Phases; ++i) {
        const double c = coefficients[i * kTaps + m];
        a[i] = a[i] + va * c;
        b[i] = b[i] + vb * c;
      }
    }
    for (int i = 0; i < Phases; ++i) {
      std::memcpy(out + i * stride + 4 * pending, &a[i], sizeof a[i]);
      if (pair) std::memcpy(out + i * stride + 4 * g, &b[i], sizeof b[i]);
    }
    pending = -1;
  }
}

inline __attribute__((always_inline)) void interpolateDispatch(const double* x, const double* coefficients,
                                                               int phases, const uint8_t* want, int groups,
                                                               double* out, int stride) {
  if (phases == 3) {
    interpolateBody<3>(x, coefficients, want, groups, out, stride);
  } else {
    // For other phase counts each phase runs as its own single-phase pass, with the coefficients
    // and the output both advanced to that phase's row.
    for (int i = 0; i < phases; ++i) {
      interpolateBody<1>(x, coefficients + i * 48, want, groups, out + i * stride, stride);
    }
  }
}

}  // namespace
}  // namespace zent::engine::detail
