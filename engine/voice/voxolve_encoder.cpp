/*
 * Computes a segment's encoder maps, each frame on its own from three feature frames, with no
 * state between frames, so the pool may split them freely. The ERB branch narrows 32 bands to 16
 * and then 8, keeping each level as a skip map. The DF branch filters 96 bins into c0, halves them
 * to 48 and projects them to 512 values, which join e3 as the embedding input. The maps must be
 * resized before the body runs, since it writes through raw offsets.
 */
#include "engine/voice/voxolve_encoder.h"

#include <cstddef>

#include "engine/voice/voxolve_kernels.h"
#include "engine/voice/voxolve_linear.h"

namespace zent::engine::jobs::voxolve {

namespace {

constexpr int C = kMapChannels;

// The 3 x 3 kernel W[c][r][q] re-laid tap-major, [r * 3 + q][c], for rows of 64.
std::vector<float> tapMajor(const std::vector<float>& kernel) {
  // Puts the 64 channel weights of one tap side by side, so a single feature value can be
  // multiplied into a whole row. Channel 2, tap 4 moves from index 22 to 258.
  std::vector<float> taps(9 * C);
  for (int c = 0; c < C; ++c)
    for (int tap = 0; tap < 9; ++tap) taps[tap * C + c] = kernel[c * 9 + tap];
  return taps;
}


}  // namespace

void EncoderMaps::resize(int frames) {
  const size_t n = static_cast<size_t>(frames);
  e0.assign(n * kErbBands * C, 0.0f);
  e1.assign(n * 16 * C, 0.0f);
  e2.assign(n * 8 * C, 0.0f);
  e3.assign(n * 8 * C, 0.0f);
  c0.assign(n * kDfBins * C, 0.0f);
  emb.assign(n * 512, 0.0f);
}

void normRelu(const BatchNorm& norm, float* rows, int count) {
  for (int j = 0; j < count; ++j)
    scaleShiftRelu(rows + static_cast<ptrdiff_t>(j) * C, norm.scale.data(), norm.shift.data(), C);
}

// Each output row is cleared before its input is read, so x and y must not overlap.
void pointwiseRows(const Pointwise& layer, const float* x, int rows, float* y) {
  matrixRows(x, rows, layer.inputs, layer.weights.data(), layer.outputs, y);
}

void separableLayer(const std::vector<float>& depthwise, const Pointwise& pointwise, const BatchNorm& norm,
                    const float* in, int rowsIn, int stride, int rowsOut, float* scratch, float* out) {
  float taps[3][C];
  for (int c = 0; c < C; ++c)
    for (int q = 0; q < 3; ++q) taps[q][c] = depthwise[c * 3 + q];
  for (int j = 0; j < rowsOut; ++j) {
    float* d = scratch + static_cast<ptrdiff_t>(j) * C;
    for (int c = 0; c < C; ++c) d[c] = 0.0f;
    for (int q = 0; q < 3; ++q) {
      // Output j is centred on input row j * stride. With 32 rows and stride 2, j = 0 covers rows
      // -1 to 1, the first of them dropped, and j = 15 covers rows 29 to 31.
      const int row = j * stride - 1 + q;
      if (row < 0 || row >= rowsIn) continue;
      const float* x = in + static_cast<ptrdiff_t>(row) * C;
      for (int c = 0; c < C; ++c) d[c] += taps[q][c] * x[c];
    }
  }
  pointwiseRows(pointwise, scratch, rowsOut, out);
  normRelu(norm, out, rowsOut);
}

// The body copies input, but the feature vectors it points to, the model and maps are held by
// reference and must outlive every call.
PoolBody encoderRows(const VoxolveModel& model, const EncoderInput& input, EncoderMaps& maps) {
  return [&model, input, &maps](int begin, int end) {
    const std::vector<float> erbTaps = tapMajor(model.erbConv0);
    const std::vector<float> dfTaps = tapMajor(model.dfConv0);
    // Allocated per call of the body, so ranges running at once share no scratch.
    std::vector<float> depthwise(kDfBins * C), sums(kDfBins * C), c1(48 * C), cemb(512);
    const std::vector<float>& erb = *input.erbFeatures;
    const std::vector<float>& complexFeatures = *input.specFeatures;
    for (int k = begin; k < end; ++k) {
      const int t = input.first + k;
      float* e0 = maps.e0.data() + static_cast<ptrdiff_t>(k) * kErbBands * C;
      for (int b = 0; b < kErbBands; ++b) {
        float* acc = e0 + b * C;
        for (int c = 0; c < C; ++c) acc[c] = 0.0f;
        for (int r = 0; r < 3; ++r) {
          // The filter looks ahead, so the feature vectors must reach two rows past the segment
          // wherever the channel still has frames. At the channel's last frame only r = 0
          // contributes.
          const int u = t + r;
          if (u < 2 || u >= input.frames) continue;
          const float* row = erb.data() + static_cast<ptrdiff_t>(u - input.first) * kErbBands;
          for (int q = 0; q < 3; ++q) {
            const int band = b + q - 1;
            if (band < 0 || band >= kErbBands) continue;
            addScaled(acc, erbTaps.data() + (r * 3 + q) * C, row[band], C);
          }
        }
      }
      normRelu(model.erbConv0Norm, e0, kErbBands);
      float* e1 = maps.e1.data() + static_cast<ptrdiff_t>(k) * 16 * C;
      float* e2 = maps.e2.data() + static_cast<ptrdiff_t>(k) * 8 * C;
      float* e3 = maps.e3.data() + static_cast<ptrdiff_t>(k) * 8 * C;
      separableLayer(model.erbConvDepthwise[0], model.erbConvPointwise[0], model.erbConvNorm[0], e0, 32, 2, 16,
                     depthwise.data(), e1);
      separableLayer(model.erbConvDepthwise[1], model.erbConvPointwise[1], model.erbConvNorm[1], e1, 16, 2, 8,
                     depthwise.data(), e2);
      separableLayer(model.erbConvDepthwise[2], model.erbConvPointwise[2], model.erbConvNorm[2], e2, 8, 1, 8,
                     depthwise.data(), e3);

      for (int m = 0; m < kDfBins; ++m) {
        float* acc = sums.data() + m * C;
        for (int c = 0; c < C; ++c) acc[c] = 0.0f;
        for (int r = 0; r < 3; ++r) {
          const int u = t + r;
          const bool usable = u >= 2 && u < input.frames;
          // A null row is never read, because inside is false whenever usable is.
          const float* row = usable ? complexFeatures.data() + static_cast<ptrdiff_t>(u - input.first) * 2 * kDfBins : nullptr;
          for (int q = 0; q < 3; ++q) {
            const int bin = m + q - 1;
            const bool inside = usable && bin >= 0 && bin < kDfBins;
            const float re = inside ? row[bin] : 0.0f;
            const float im = inside ? row[kDfBins + bin] : 0.0f;
            const float* w = dfTaps.data() + (r * 3 + q) * C;
            // A feature row holds 96 real parts and then 96 imaginary ones; the lower 32 channels
            // see only the real part, the upper 32 only the imaginary.
            for (int c = 0; c < C / 2; ++c) acc[c] += w[c] * re;
            for (int c = C / 2; c < C; ++c) acc[c] += w[c] * im;
          }
        }
      }
      float* c0 = maps.c0.data() + static_cast<ptrdiff_t>(k) * kDfBins * C;
      pointwiseRows(model.dfConv0Pointwise, sums.data(), kDfBins, c0);
      normRelu(model.dfConv0Norm, c0, kDfBins);
      separableLayer(model.dfConv1Depthwise, model.dfConv1Pointwise, model.dfConv1Norm, c0, kDfBins, 2, 48,
                     depthwise.data(), c1.data());
      groupedLinear(model.dfFcEmb, c1.data(), cemb.data());
      float* emb = maps.emb.data() + static_cast<ptrdiff_t>(k) * 512;
      // e3 has 8 * 64 = 512 values per frame, so it adds element by element; both terms have
      // passed a ReLU.
      for (int i = 0; i < 512; ++i) emb[i] = (cemb[i] > 0.0f ? cemb[i] : 0.0f) + e3[i];
    }
  };
}

}  // namespace zent::engine::jobs::voxolve
