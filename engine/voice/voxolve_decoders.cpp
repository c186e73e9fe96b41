/*
 * Turns a segment's embeddings into band gains and deep-filter taps. Both decoders start the same
 * way: a projection to 256 values per frame on the pool, two GRU layers that pass the data back
 * and forth between two buffers, then a per-frame pass split over the pool. Because the GRU states
 * carry over, segments must arrive in time order with the same states object. The per-frame passes
 * write only their own frames' rows and keep scratch local, so the split does not matter.
 */
#include "engine/voice/voxolve_decoders.h"

#include <cmath>
#include <cstddef>

#include "engine/voice/voxolve_encoder.h"
#include "engine/voice/voxolve_gru.h"
#include "engine/voice/voxolve_linear.h"

namespace zent::engine::jobs::voxolve {

namespace {

constexpr int C64 = kMapChannels;
constexpr int kC0Row = kDfBins * C64;

inline float reluOf(float v) { return v > 0.0f ? v : 0.0f; }

// y(b, c) = relu(S(b, c) * skip[c] * scale[c] + shift[c]) + s(b, c) over W bins.
void skipStage(const float* S, const std::vector<float>& skip, const BatchNorm& norm, const float* s, int bins,
               float* y) {
  // ReLU covers only the scaled skip branch; s is added after it, unclipped.
  for (int b = 0; b < bins; ++b)
    for (int c = 0; c < C64; ++c) {
      const int i = b * C64 + c;
      y[i] = reluOf(S[i] * skip[c] * norm.scale[c] + norm.shift[c]) + s[i];
    }
}

}  // namespace

// Each output bin gathers from its sources instead of scattering into neighbours. z is cleared
// before y is read, so the two must not overlap.
int upStage(const VoxolveModel& model, int k, const float* y, int bins, float* z, float* s) {
  const std::vector<float>& D = model.erbDecConvtDepthwise[k];
  const int outBins = k == 0 ? bins : 2 * bins;
  for (int b = 0; b < outBins; ++b) {
    float* out = z + b * C64;
    for (int c = 0; c < C64; ++c) out[c] = 0.0f;
    for (int j = 0; j < 3; ++j) {
      int source;
      if (k == 0) {
        source = b - 1 + j;
      } else {
        // Output b takes tap j from the source with 2 * source - 1 + j == b. For b = 3, j = 0
        // gives source 2, j = 1 gives 3, which is odd and skipped, and j = 2 gives source 1. An
        // even b is reached by the middle tap alone.
        const int twice = b + 1 - j;
        if (twice < 0 || twice % 2 != 0) continue;
        source = twice / 2;
      }
      // At the upper edge with 8 bins, b = 15 and j = 0 give source 8, which is dropped.
      if (source < 0 || source >= bins) continue;
      const float* in = y + source * C64;
      for (int c = 0; c < C64; ++c) out[c] += D[c * 3 + j] * in[c];
    }
  }
  pointwiseRows(model.erbDecConvtPointwise[k], z, outBins, s);
  normRelu(model.erbDecConvtNorm[k], s, outBins);
  return outBins;
}

void erbDecoder(const VoxolveModel& model, int n, const std::vector<float>& C, const std::vector<float>& e3,
                const std::vector<float>& e2, const std::vector<float>& e1, const std::vector<float>& e0,
                std::vector<float>& gains, GruStates& states, const Pool& pool) {
  std::vector<float> A(static_cast<size_t>(n) * 256), B(static_cast<size_t>(n) * 256);
  pool(n, linearRows(model.erbDecLinearIn, C, A));
  gru(A.data(), n, model.erbDecGru[0], states.first, B.data(), pool);
  // The second layer writes back into A, which the per-frame pass reads.
  gru(B.data(), n, model.erbDecGru[1], states.second, A.data(), pool);

  pool(n, [&](int begin, int end) {
    std::vector<float> s(2048), y(2048), z(2048);
    const std::vector<float>* skips[4] = {&e3, &e2, &e1, &e0};
    // Floats per frame of each skip map, bins * 64, deepest map first.
    const int widths[4] = {512, 512, 1024, 2048};
    for (int f = begin; f < end; ++f) {
      groupedLinear(model.erbDecLinearOut, A.data() + static_cast<ptrdiff_t>(f) * 256, s.data());
      relu(s.data(), 512);
      // Bins run 8, 8, 16, 32 over the four stages. The last stage only merges e0, leaving its
      // result in y for the output filter.
      int bins = 8;
      for (int k = 0; k < 4; ++k) {
        const float* S = skips[k]->data() + static_cast<ptrdiff_t>(f) * widths[k];
        skipStage(S, model.erbDecSkip[k], model.erbDecSkipNorm[k], s.data(), bins, y.data());
        if (k < 3) bins = upStage(model, k, y.data(), bins, z.data(), s.data());
      }
      const std::vector<float>& O = model.erbDecOut;
      float* row = gains.data() + static_cast<ptrdiff_t>(f) * kErbBands;
      for (int b = 0; b < kErbBands; ++b) {
        float v = 0.0f;
        for (int j = 0; j < 3; ++j) {
          const int source = b - 1 + j;
          if (source < 0 || source >= kErbBands) continue;
          const float* in = y.data() + source * C64;
          for (int c = 0; c < C64; ++c) v += O[c * 3 + j] * in[c];
        }
        // The logistic function keeps each gain between 0 and 1; a normalised sum of 0 gives 0.5.
        row[b] = 1.0f / (std::exp(-(v * model.erbDecOutNorm.scale[0] + model.erbDecOutNorm.shift[0])) + 1.0f);
      }
    }
  });
}

void dfDecoder(const VoxolveModel& model, int n, int first, const std::vector<float>& C,
               const std::vector<float>& c0, const std::vector<float>& history, std::vector<float>& coefficients,
               GruStates& states, const Pool& pool) {
  std::vector<float> F(static_cast<size_t>(n) * 256), G(static_cast<size_t>(n) * 256);
  pool(n, linearRows(model.dfGruLinearIn, C, F));
  gru(F.data(), n, model.dfGru[0], states.first, G.data(), pool);
  gru(G.data(), n, model.dfGru[1], states.second, F.data(), pool);
  // Rows held in history; an empty history gives 0, so only c0 is read.
  const int h = static_cast<int>(history.size() / kC0Row);

  pool(n, [&](int begin, int end) {
    std::vector<float> x(256), o(kDfValues), p(kDfValues), u(kDfValues);
    for (int f = begin; f < end; ++f) {
      const int t = first + f;
      groupedLinear(model.dfSkip, C.data() + static_cast<ptrdiff_t>(f) * 512, x.data());
      const float* gruOut = F.data() + static_cast<ptrdiff_t>(f) * 256;
      for (int i = 0; i < 256; ++i) x[i] = gruOut[i] + x[i];
      groupedLinear(model.dfOut, x.data(), o.data());

      for (float& v : p) v = 0.0f;
      // A causal filter over frames t - 4 to t. With first = 512, t = 513 and h = 4, k = 0 wants
      // frame 509, so r = -3 picks history row 1, while k = 4 picks c0 row 1. Frames before the
      // channel or older than history add nothing.
      for (int k = 0; k < 5; ++k) {
        const int a = t - 4 + k;
        const int r = a - first;
        const float* source;
        if (r >= 0) source = c0.data() + static_cast<ptrdiff_t>(r) * kC0Row;
        else if (a >= 0 && r >= -h) source = history.data() + static_cast<ptrdiff_t>(h + r) * kC0Row;
        else continue;
        for (int b = 0; b < kDfBins; ++b)
          for (int q = 0; q < 10; ++q) {
            // Weights lie as [q][i][k], 32 * 5 = 160 per output, hence the step of 5. Outputs 0 to
            // 4 read channels 0 to 31 and outputs 5 to 9 read channels 32 to 63.
            const float* w = model.dfConvp.data() + q * 160 + k;
            const float* in = source + b * C64 + 32 * (q / 5);
            float sum = 0.0f;
            for (int i = 0; i < 32; ++i) sum += w[i * 5] * in[i];
            p[b * 10 + q] += sum;
          }
      }
      for (int b = 0; b < kDfBins; ++b) {
        float* out = u.data() + b * 10;
        for (int q = 0; q < 10; ++q) out[q] = 0.0f;
        for (int i = 0; i < 10; ++i) {
          const float v = p[b * 10 + i];
          const float* w = model.dfConvpPointwise.weights.data() + i * 10;
          for (int q = 0; q < 10; ++q) out[q] += v * w[q];
        }
        for (int q = 0; q < 10; ++q) out[q] = reluOf(out[q] * model.dfConvpNorm.scale[q] + model.dfConvpNorm.shift[q]);
      }
      float* row = coefficients.data() + static_cast<ptrdiff_t>(f) * kDfValues;
      // The convolution path is never negative after its ReLU; the tanh of the GRU path supplies
      // the negative part, down to -1.
      for (int m = 0; m < kDfValues; ++m) row[m] = u[m] + std::tanh(o[m]);
    }
  });
}

}  // namespace zent::engine::jobs::voxolve
