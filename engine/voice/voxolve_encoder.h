// The Voxolve encoder over the frames of a segment: ERB convolutions into
// the skip maps e0..e3, the DF convolution c0, and the embedding input emb.
// Output frame t reads feature frames t, t + 1 and t + 2; feature frames 0
// and 1 and those at or past the channel's frame count count as zero. Every
// map keeps its 64 channels contiguous per row. Single precision, products
// and sums one operation each, in the stated orders.
#pragma once

#include <vector>

#include "engine/voice/voxolve_model.h"
#include "engine/voice/voxolve_pool.h"

namespace zent::engine::jobs::voxolve {

inline constexpr int kErbBands = 32;
inline constexpr int kDfBins = 96;
inline constexpr int kMapChannels = 64;

// Rows per frame: e0 32 x 64, e1 16 x 64, e2 8 x 64, e3 8 x 64, c0 96 x 64, emb 512.
struct EncoderMaps {
  std::vector<float> e0, e1, e2, e3, c0, emb;
  void resize(int frames);  // zero-filled
};

struct EncoderInput {
  int first = 0;   // the segment's first frame
  int frames = 0;  // the channel's frame count
  const std::vector<float>* erbFeatures = nullptr;   // 32 per row, row 0 = frame first
  const std::vector<float>* specFeatures = nullptr;  // 192 per row
};

// A pool body writing rows begin..end-1 of maps (sized for the segment).
PoolBody encoderRows(const VoxolveModel& model, const EncoderInput& input, EncoderMaps& maps);

// y = max(0, y * scale[c] + shift[c]) over rows of 64 channels; NaN gives +0.
void normRelu(const BatchNorm& norm, float* rows, int count);

// A depthwise 1 x 3 step with stride S from rowsIn rows into rowsOut rows,
// then the pointwise step into out, then norm and ReLU. scratch holds rowsOut x 64.
void separableLayer(const std::vector<float>& depthwise, const Pointwise& pointwise, const BatchNorm& norm,
                    const float* in, int rowsIn, int stride, int rowsOut, float* scratch, float* out);

// y[j][o] = sum over i of x[j][i] * weights[i][o], from +0, in ascending i.
void pointwiseRows(const Pointwise& layer, const float* x, int rows, float* y);

}  // namespace zent::engine::jobs::voxolve
