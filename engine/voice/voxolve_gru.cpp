/*
 * Runs one GRU layer over a segment. The input projections depend on no earlier frame, so the pool
 * computes them all first; the recurrence then walks the frames in order, since each needs the
 * state left by the one before.
 */
#include "engine/voice/voxolve_gru.h"

#include "engine/voice/voxolve_kernels.h"

#include <cmath>
#include <cstddef>

namespace zent::engine::jobs::voxolve {

namespace {

constexpr int kGates = 3 * kGruUnits;

inline void addScaledRow(float* row, float value, const float* weights) { addScaled(row, weights, value, kGates); }

}  // namespace

void gru(const float* input, int steps, const GruLayer& layer, std::vector<float>& state, float* output,
         const Pool& pool) {
  std::vector<float> projections(steps > 0 ? static_cast<size_t>(steps) * kGates : 0);
  pool(steps, [&](int begin, int end) {
    for (int t = begin; t < end; ++t) {
      float* row = projections.data() + static_cast<ptrdiff_t>(t) * kGates;
      for (int g = 0; g < kGates; ++g) row[g] = layer.biasIh[g];
      const float* x = input + static_cast<ptrdiff_t>(t) * kGruUnits;
      for (int k = 0; k < kGruUnits; ++k) addScaledRow(row, x[k], layer.weightIh.data() + k * kGates);
    }
  });

  std::vector<float> hidden(kGates);
  for (int t = 0; t < steps; ++t) {
    // The whole hidden projection is taken from the old state before the loop below overwrites
    // that state unit by unit.
    for (int g = 0; g < kGates; ++g) hidden[g] = layer.biasHh[g];
    for (int j = 0; j < kGruUnits; ++j) addScaledRow(hidden.data(), state[j], layer.weightHh.data() + j * kGates);
    const float* p = projections.data() + static_cast<ptrdiff_t>(t) * kGates;
    float* out = output + static_cast<ptrdiff_t>(t) * kGruUnits;
    for (int j = 0; j < kGruUnits; ++j) {
      const float r = 1.0f / (std::exp(-(p[j] + hidden[j])) + 1.0f);
      const float z = 1.0f / (std::exp(-(p[kGruUnits + j] + hidden[kGruUnits + j])) + 1.0f);
      // The reset gate scales the projected state, bias included, not the state itself, which lets
      // one pass project all three gates.
      const float n = std::tanh(r * hidden[2 * kGruUnits + j] + p[2 * kGruUnits + j]);
      // z near 1 keeps the old state; z near 0 replaces it with n.
      state[j] = z * state[j] + (1.0f - z) * n;
      out[j] = state[j];
    }
  }
}

}  // namespace zent::engine::jobs::voxolve
