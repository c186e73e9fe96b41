// Evaluation of one separator network on one spectrogram patch, in single
// precision. Every output value starts from its bias and adds the products
// one at a time in the order ky, kx, input channel, with no fused
// multiply-add; the portable and the AVX2 kernels (chosen before main, as
// for the other dispatched kernels; ZENT_ENGINE_KERNELS=generic forces the
// portable one) vectorise across output channels or output positions only,
// so they give the same bits. ELU and the sigmoid use the C library's
// expm1f and expf per element, so results repeat run to run and across the
// kernel variants on this platform, not necessarily on other C libraries.
//
// runNetwork keeps nothing between calls and only reads the network and the
// input: several threads may run different networks on one input at once.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/separation/separator_network.h"

namespace zent::engine::jobs {

struct Tensor {
  int32_t frames = 0;
  int32_t bins = 0;
  int32_t channels = 0;
  std::vector<float> data;  // (t, f, c) at (t * bins + f) * channels + c
};

// The most one runNetwork holds at once for a patch of 512 frames x 1024
// bins x 2 channels: in the last decoder layers the layer's input with its
// planar copy, the skip, their outputs and concatenation, below nine times
// the patch's floats.
inline constexpr double kNetworkRunBytes = 9.0 * 512 * 1024 * 2 * sizeof(float);

// input: 2 channels, frames and bins positive multiples of 64 (anything else
// gives an empty output). raw 0: input times the sigmoid of the last layer;
// otherwise the last layer's values. output has the input's size.
void runNetwork(const SeparatorNetwork& network, const Tensor& input, Tensor& output, int raw);

// The single layers leave the output zero when the input or layer does not
// fit (kernels above 5 x 5, or 4 x 4 for the last layer, are not taken).
//
// One encoder layer: stride 2, one row and column of padding before, two
// after; output floor(frames / 2) x floor(bins / 2) x out.
void stridedConvolution(const Tensor& input, const ConvLayer& layer, Tensor& output);

// One decoder layer: stride-2 transposed convolution, output 2 frames x
// 2 bins x out; only the taps that land on input positions count.
void transposedConvolution(const Tensor& input, const ConvLayer& layer, Tensor& output);

// The last layer: 4 x 4 kernel, dilation 2, three rows and columns of
// padding on each side, one input channel; the size is kept. raw 0 gives
// the sigmoid of each value, otherwise the values.
void outputConvolution(const Tensor& input, const ConvLayer& layer, Tensor& output, int raw);

}  // namespace zent::engine::jobs
