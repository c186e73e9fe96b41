// The separator's rows of the kernel variant table
// (tests/support/kernel_variants.h): its three convolution loops, the AVX2
// set against the portable one. The size is the input's width in bins.
//
// The loops take the network's tensors, whose storage they do not choose, so
// they cannot be placed off alignment or between guard bytes; rows of an odd
// width and channel counts off the vectors' width put the lanes off it
// instead, and every output filled with the guard pattern first shows a
// value left unwritten. The values are finite, as the network's are (a
// spectrogram's magnitudes, the layers' activations and weights), with
// exact zeros among them.
#include <cstring>
#include <vector>

#include "engine/foundations/maths/kernel_choice.h"
#include "engine/separation/conv_kernels.h"
#include "tests/support/kernel_variants.h"

namespace zent::dsp::variants {

namespace {

using engine::jobs::ConvLayer;
using engine::jobs::Tensor;
using engine::jobs::convkernels::Kernels;

constexpr unsigned char kPattern = 0xA5;

std::vector<float> floats(size_t count, uint64_t seed) {
  std::vector<float> v;
  for (const double x : values(count, 1.0, Layout{}, seed))
    v.push_back(v.size() % 7 == 3 ? 0.0f : static_cast<float>(x));
  return v;
}

Tensor tensorOf(int frames, int bins, int channels, uint64_t seed) {
  return {frames, bins, channels, floats(static_cast<size_t>(frames) * bins * channels, seed)};
}

// A tensor of that size holding the pattern.
Tensor patterned(int frames, int bins, int channels) {
  Tensor t{frames, bins, channels, std::vector<float>(static_cast<size_t>(frames) * bins * channels)};
  if (!t.data.empty()) std::memset(t.data.data(), kPattern, t.data.size() * sizeof(float));
  return t;
}

size_t unwritten(const Tensor& t) {
  float pattern;
  std::memset(&pattern, kPattern, sizeof pattern);
  size_t count = 0;
  for (const float v : t.data) count += std::memcmp(&v, &pattern, sizeof v) == 0;
  return count;
}

ConvLayer layerOf(int kernel, int in, int out, uint64_t seed) {
  ConvLayer layer;
  layer.kernel = kernel;
  layer.in = in;
  layer.out = out;
  layer.weights = floats(static_cast<size_t>(kernel) * kernel * in * out, seed);
  layer.bias = floats(static_cast<size_t>(out), seed + 1);
  return layer;
}

// One layer kind's shape: kernel, channels in and out, input frames.
struct ConvShape {
  int kernel, in, out, frames;
};

enum class Kind { strided, transposed, output };

// Output channels in whole groups of sixteen take the vector path, others
// the one-at-a-time path; one output channel takes the transposed lanes'
// path, two the output layer's.
constexpr ConvShape kStridedShapes[] = {{5, 2, 16, 4}, {5, 3, 32, 5}, {3, 1, 5, 3}};
constexpr ConvShape kTransposedShapes[] = {{5, 2, 16, 2}, {5, 3, 1, 3}, {5, 1, 5, 2}};
constexpr ConvShape kOutputShapes[] = {{4, 1, 2, 7}, {4, 1, 3, 4}};

template <Kind kKind>
Written runLayer(const Kernels* kernels, int n, const Layout& layout) {
  Written written;
  const Modes modes(layout.flushing);
  int shape = 0;
  const auto one = [&](const ConvShape& s) {
    const uint64_t seed = static_cast<uint64_t>(n) * 7919u + static_cast<uint64_t>(++shape) * 131u;
    // The widest input has one frame's rows only: the row loops are the
    // narrow sizes' own.
    const int frames = n > 64 ? s.frames / 2 + 1 : s.frames;
    const Tensor input = tensorOf(frames, n, s.in, seed);
    const ConvLayer layer = layerOf(s.kernel, s.in, s.out, seed + 2);
    const Tensor inputBefore = input;
    Tensor output;
    if constexpr (kKind == Kind::strided) {
      output = patterned(frames / 2, n / 2, s.out);
      kernels->strided(input, layer, output);
    } else if constexpr (kKind == Kind::transposed) {
      output = patterned(2 * frames, 2 * n, s.out);
      kernels->transposed(input, layer, output);
    } else {
      output = patterned(frames, n, s.out);
      kernels->output(input, layer, output);
    }
    EXPECT_EQ(unwritten(output), 0u) << "kernel " << s.kernel << ", " << s.in << " in, " << s.out << " out";
    EXPECT_TRUE(input.data == inputBefore.data) << "changed its input";
    written.push_back(hashAnyNaN(output.data.data(), output.data.size()));
  };
  if constexpr (kKind == Kind::strided) {
    for (const ConvShape& s : kStridedShapes) one(s);
  } else if constexpr (kKind == Kind::transposed) {
    for (const ConvShape& s : kTransposedShapes) one(s);
  } else {
    for (const ConvShape& s : kOutputShapes) one(s);
  }
  return written;
}

std::vector<VariantRow> convVariantRows() {
  using engine::jobs::convkernels::avx2Kernels;
  using engine::jobs::convkernels::genericKernels;
  return {
      {"stridedLayer", "avx2", kFeatureAvx2,
       [] {
         expectGenericBits(&genericKernels(), &avx2Kernels(), runLayer<Kind::strided>, kernelSizes(), kUnplacedLayouts);
       }},
      {"transposedLayer", "avx2", kFeatureAvx2,
       [] {
         expectGenericBits(&genericKernels(), &avx2Kernels(), runLayer<Kind::transposed>, kernelSizes(),
                           kUnplacedLayouts);
       }},
      {"outputLayer", "avx2", kFeatureAvx2,
       [] {
         expectGenericBits(&genericKernels(), &avx2Kernels(), runLayer<Kind::output>, kernelSizes(), kUnplacedLayouts);
       }},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Separation, KernelVariant, ::testing::ValuesIn(convVariantRows()), variantRowName);

}  // namespace zent::dsp::variants
