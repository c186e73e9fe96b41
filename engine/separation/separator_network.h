// One stem network of the separator, bound from a weights file: a 6-layer
// strided convolutional encoder, a 6-layer transposed-convolution decoder and
// a dilated output layer. Batch normalisations are folded to a multiplier and
// an addend per channel. Networks are read-only once built.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/separation/model_file.h"

namespace zent::engine::jobs {

struct ConvLayer {
  int32_t kernel = 0;  // side of the square kernel
  int32_t in = 0;
  int32_t out = 0;
  std::vector<float> weights;  // [ky][kx][in][out], out fastest, for both kinds
  std::vector<float> bias;     // out values
};

struct BatchNorm {
  std::vector<float> multiplier;
  std::vector<float> addend;
};

struct SeparatorNetwork {
  std::array<ConvLayer, 6> encoder;      // 2 -> 16 -> 32 -> 64 -> 128 -> 256 -> 512, 5 x 5
  std::array<BatchNorm, 6> encoderNorm;  // the sixth is bound but never applied
  std::array<ConvLayer, 6> decoder;      // transposed, 5 x 5
  std::array<BatchNorm, 6> decoderNorm;
  ConvLayer output;                      // 4 x 4, 1 -> 2, dilation 2
};

inline constexpr std::array<int32_t, 6> kDecoderInputs = {512, 512, 256, 128, 64, 32};
inline constexpr std::array<int32_t, 6> kDecoderOutputs = {256, 128, 64, 32, 16, 1};

// "conv2d", "conv2d_1", ...: kind alone for number 0, else kind_number.
std::string layerName(const std::string& kind, int number);

// Binds P/kernel and P/bias (a transposed kernel is listed [k, k, out, in]
// and re-laid [k, k, in, out]). Both are looked up before either is checked.
bool loadConvLayer(const ModelFile& file, const std::string& name, int kernel, int in, int out, bool transposed,
                   ConvLayer& layer, std::string& error);

// Binds P/gamma, P/beta, P/moving_mean, P/moving_variance of n channels and
// folds them in single precision: multiplier = gamma / sqrt(variance + 0.001),
// addend = beta - multiplier * mean.
bool loadBatchNorm(const ModelFile& file, const std::string& name, int channels, BatchNorm& norm,
                   std::string& error);

// The bytes a bound network holds: its kernels, biases and folded norms.
double separatorNetworkBytes();

// Binds the 25 layers of network index in the file, in order; false at the
// first missing tensor (the error names it), the layers before it filled.
bool buildSeparatorNetwork(const ModelFile& file, int index, SeparatorNetwork& network, std::string& error);

}  // namespace zent::engine::jobs
