/*
 * Assembles one separator network from a loaded weights file, finding each tensor by name and
 * exact shape. Layer names follow from the network's index, and the first tensor not found ends
 * the build with the message from the lookup. Values are copied out, with transposed kernels
 * reordered and normalisation reduced to one multiplication and one addition per value.
 */
#include "engine/separation/separator_network.h"

#include <cmath>

namespace zent::engine::jobs {

namespace {

// Layer l goes from entry l to entry l + 1, so seven entries describe six layers.
constexpr std::array<int32_t, 7> kEncoderChannels = {2, 16, 32, 64, 128, 256, 512};

}  // namespace

std::string layerName(const std::string& kind, int number) {
  // The first layer of a kind has no suffix: "conv2d", then "conv2d_1".
  return number == 0 ? kind : kind + "_" + std::to_string(number);
}

bool loadConvLayer(const ModelFile& file, const std::string& name, int kernel, int in, int out, bool transposed,
                   ConvLayer& layer, std::string& error) {
  layer.kernel = kernel;
  layer.in = in;
  layer.out = out;
  const float* weights =
      findTensor(file, name + "/kernel", {kernel, kernel, transposed ? out : in, transposed ? in : out}, error);
  const float* bias = findTensor(file, name + "/bias", {out}, error);
  if (!weights || !bias) return false;

  const size_t taps = static_cast<size_t>(kernel) * static_cast<size_t>(kernel);
  const size_t perTap = static_cast<size_t>(in) * static_cast<size_t>(out);
  if (!transposed) {
    layer.weights.assign(weights, weights + taps * perTap);
  } else {
    layer.weights.resize(taps * perTap);
    // The file orders a transposed kernel's taps by output, then input; this swaps them to match
    // the other layers. With in = 3 and out = 2, the value for i = 1, o = 0 moves from index 1 to
    // index 2 within its tap.
    for (size_t t = 0; t < taps; ++t)
      for (int i = 0; i < in; ++i)
        for (int o = 0; o < out; ++o)
          layer.weights[t * perTap + static_cast<size_t>(i) * out + o] =
              weights[t * perTap + static_cast<size_t>(o) * in + i];
  }
  layer.bias.assign(bias, bias + out);
  return true;
}

bool loadBatchNorm(const ModelFile& file, const std::string& name, int channels, BatchNorm& norm,
                   std::string& error) {
  const std::vector<int32_t> shape = {channels};
  const float* gamma = findTensor(file, name + "/gamma", shape, error);
  const float* beta = findTensor(file, name + "/beta", shape, error);
  const float* mean = findTensor(file, name + "/moving_mean", shape, error);
  const float* variance = findTensor(file, name + "/moving_variance", shape, error);
  if (!gamma || !beta || !mean || !variance) return false;
  norm.multiplier.resize(static_cast<size_t>(channels));
  norm.addend.resize(static_cast<size_t>(channels));
  for (int i = 0; i < channels; ++i) {
    // Folds gamma * (x - mean) / sqrt(variance + 0.001) + beta into x * multiplier + addend. Gamma
    // 2, variance 0.249, mean 3 and beta 1 give multiplier 4 and addend -11, so x = 3 yields 1.
    const float multiplier = gamma[i] / std::sqrt(variance[i] + 0.001f);
    norm.multiplier[i] = multiplier;
    norm.addend[i] = beta[i] - multiplier * mean[i];
  }
  return true;
}

double separatorNetworkBytes() {
  double floats = 16.0 * 1 * 2 + 2;  // the output layer
  for (int l = 0; l < 6; ++l) {
    // 25 taps per channel pair, then a bias, a multiplier and an addend per output channel. The
    // first encoder layer takes 25 * 2 * 16 + 48 = 848 floats.
    floats += 25.0 * kEncoderChannels[l] * kEncoderChannels[l + 1] + 3.0 * kEncoderChannels[l + 1];
    floats += 25.0 * kDecoderInputs[l] * kDecoderOutputs[l] + 3.0 * kDecoderOutputs[l];
  }
  return floats * sizeof(float);
}

bool buildSeparatorNetwork(const ModelFile& file, int index, SeparatorNetwork& network, std::string& error) {
  // A network uses seven plain convolutions (six encoder, one output), twelve normalisations and
  // six transposed ones. Index 1 therefore starts at "conv2d_7", "batch_normalization_12" and
  // "conv2d_transpose_6".
  const int conv = 7 * index;
  const int norm = 12 * index;
  const int transposed = 6 * index;
  for (int l = 0; l < 6; ++l) {
    if (!loadConvLayer(file, layerName("conv2d", conv + l), 5, kEncoderChannels[l], kEncoderChannels[l + 1], false,
                       network.encoder[l], error) ||
        !loadBatchNorm(file, layerName("batch_normalization", norm + l), kEncoderChannels[l + 1],
                       network.encoderNorm[l], error))
      return false;
  }
  for (int d = 0; d < 6; ++d) {
    if (!loadConvLayer(file, layerName("conv2d_transpose", transposed + d), 5, kDecoderInputs[d],
                       kDecoderOutputs[d], true, network.decoder[d], error) ||
        !loadBatchNorm(file, layerName("batch_normalization", norm + 6 + d), kDecoderOutputs[d],
                       network.decoderNorm[d], error))
      return false;
  }
  return loadConvLayer(file, layerName("conv2d", conv + 6), 4, 1, 2, false, network.output, error);
}

}  // namespace zent::engine::jobs
