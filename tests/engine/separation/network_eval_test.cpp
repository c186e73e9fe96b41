// Network evaluation: hand-worked single layers, whole networks with known
// results, and both kernel variants against plain loops in the stated order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/foundations/maths/kernels.h"
#include "engine/separation/conv_kernels.h"
#include "engine/separation/network_eval.h"

namespace zent::engine::jobs {
namespace {

// Builds layers and tensors that start at zero, sets the few values a test needs, and checks the
// evaluated result exactly. Single layers and whole networks are compared with numbers worked out
// by hand. The last test feeds seeded random layers both to the plain loops here and to each
// kernel set the machine offers, and wants identical bits. Weights are laid out by kernel row,
// kernel column, input channel and output channel, the last varying fastest, and the helpers and
// loops all rely on that order.
ConvLayer layer(int k, int in, int out) {
  ConvLayer l;
  l.kernel = k;
  l.in = in;
  l.out = out;
  l.weights.assign(static_cast<size_t>(k * k * in * out), 0.0f);
  l.bias.assign(static_cast<size_t>(out), 0.0f);
  return l;
}

// With kernel 5, one input and 16 outputs, row 1, column 2 starts at ((1 * 5 + 2) * 1 + 0) * 16 =
// 112, and its 16 output channels follow side by side.
float& weight(ConvLayer& l, int ky, int kx, int c, int o) {
  return l.weights[((static_cast<size_t>(ky) * l.kernel + kx) * l.in + c) * l.out + o];
}

Tensor tensor(int frames, int bins, int channels, float value = 0.0f) {
  return {frames, bins, channels, std::vector<float>(static_cast<size_t>(frames) * bins * channels, value)};
}

// Channels vary fastest, then bins, then frames: in a 2 x 2 x 1 tensor, frame 1, bin 1 is element
// (1 * 2 + 1) * 1 = 3.
float at(const Tensor& t, int i, int j, int c) { return t.data[(static_cast<size_t>(i) * t.bins + j) * t.channels + c]; }

// The AVX2 set joins only where kernelsAvx2() holds; elsewhere the comparison covers the generic
// set alone.
std::vector<const convkernels::Kernels*> variants() {
  std::vector<const convkernels::Kernels*> all = {&convkernels::genericKernels()};
  if (zent::dsp::kernelsAvx2()) all.push_back(&convkernels::avx2Kernels());
  return all;
}

TEST(NetworkEval, StridedTapsAndPadding) {
  // A 2 x 2 input: only W[1][1], W[1][2], W[2][1] and W[2][2] reach it.
  Tensor in = tensor(2, 2, 1);
  in.data = {1.0f, 2.0f, 3.0f, 4.0f};
  struct Tap {
    int ky, kx;
    float expected;
  };
  // Output 0 reads input row ky - 1 and column kx - 1. Tap (1, 2) therefore sees row 0, column 1,
  // which holds 2, while tap (0, 0) falls on the padding at row -1 and gives 0.
  for (const Tap tap : {Tap{1, 1, 1.0f}, Tap{2, 2, 4.0f}, Tap{0, 0, 0.0f}, Tap{1, 2, 2.0f}}) {
    // Sixteen output channels take the vector path and one does not, so both paths must give the
    // same answer.
    for (const int outs : {1, 16}) {
      ConvLayer l = layer(5, 1, outs);
      weight(l, tap.ky, tap.kx, 0, 0) = 1.0f;
      Tensor out;
      // The output starts empty: this function sizes it, unlike the kernels called directly in the
      // last test.
      stridedConvolution(in, l, out);
      ASSERT_EQ(out.frames, 1);
      ASSERT_EQ(out.bins, 1);
      EXPECT_EQ(at(out, 0, 0, 0), tap.expected) << tap.ky << tap.kx << " outs " << outs;
    }
  }
}

TEST(NetworkEval, TransposedSpreadsOneValue) {
  for (const int outs : {1, 16}) {
    ConvLayer l = layer(5, 1, outs);
    // Each weight spells its own position, so a result names the tap that made it. Output (y, x)
    // takes W[y + 1][x + 1]: at (0, 1) that is 12, plus the bias of 0.5.
    for (int ky = 0; ky < 5; ++ky)
      for (int kx = 0; kx < 5; ++kx) weight(l, ky, kx, 0, 0) = static_cast<float>(10 * ky + kx);
    l.bias[0] = 0.5f;
    Tensor out;
    transposedConvolution(tensor(1, 1, 1, 1.0f), l, out);
    ASSERT_EQ(out.frames, 2);
    ASSERT_EQ(out.bins, 2);
    EXPECT_EQ(at(out, 0, 0, 0), 11.5f);
    EXPECT_EQ(at(out, 0, 1, 0), 12.5f);
    EXPECT_EQ(at(out, 1, 0, 0), 21.5f);
    EXPECT_EQ(at(out, 1, 1, 0), 22.5f);
  }
}

TEST(NetworkEval, OutputLayerCornerSeesFourTaps) {
  Tensor in = tensor(8, 8, 1);
  // Distinct powers of two make the sum show which inputs were read. The four expected places are
  // elements 9, 11, 25 and 27, holding 2^9, 2^11, 2^5 and 2^7, and their sum of 2720 is exact in a
  // float.
  for (size_t i = 0; i < in.data.size(); ++i) in.data[i] = static_cast<float>(1 << (i % 20));
  ConvLayer l = layer(4, 1, 2);
  for (float& w : l.weights) w = 1.0f;
  Tensor out;
  outputConvolution(in, l, out, 1);
  EXPECT_EQ(at(out, 0, 0, 0), at(in, 1, 1, 0) + at(in, 1, 3, 0) + at(in, 3, 1, 0) + at(in, 3, 3, 0));
  EXPECT_EQ(at(out, 0, 0, 1), at(out, 0, 0, 0));
}

// Every layer of the network at its real channel counts.
SeparatorNetwork zeroNetwork() {
  SeparatorNetwork n;
  // Seven counts for six layers: layer l reads encoder[l] channels and writes encoder[l + 1].
  const int encoder[7] = {2, 16, 32, 64, 128, 256, 512};
  for (int l = 0; l < 6; ++l) {
    n.encoder[l] = layer(5, encoder[l], encoder[l + 1]);
    // Zero multipliers and zero weights let nothing through, so a test opens just the path it
    // wants to follow.
    n.encoderNorm[l] = {std::vector<float>(encoder[l + 1], 0.0f), std::vector<float>(encoder[l + 1], 0.0f)};
    n.decoder[l] = layer(5, kDecoderInputs[l], kDecoderOutputs[l]);
    n.decoderNorm[l] = {std::vector<float>(kDecoderOutputs[l], 0.0f), std::vector<float>(kDecoderOutputs[l], 0.0f)};
  }
  n.output = layer(4, 1, 2);
  return n;
}

TEST(NetworkEval, AllZeroNetworkHalvesTheInput) {
  const SeparatorNetwork n = zeroNetwork();
  Tensor in = tensor(64, 128, 2);
  // Runs from -40 to 56, so negative inputs are halved too.
  for (size_t i = 0; i < in.data.size(); ++i) in.data[i] = static_cast<float>(i % 97) - 40.0f;
  Tensor out;
  runNetwork(n, in, out, 0);
  ASSERT_EQ(out.data.size(), in.data.size());
  // The network's final sums are all 0, whose sigmoid is 0.5, and mode 0 multiplies the input by
  // that.
  for (size_t i = 0; i < in.data.size(); ++i) ASSERT_EQ(out.data[i], 0.5f * in.data[i]) << i;
  // Mode 1 returns the sums themselves. The same output tensor is used again, so the earlier
  // result must be replaced.
  runNetwork(n, in, out, 1);
  ASSERT_EQ(out.data.size(), in.data.size());
  for (const float v : out.data) ASSERT_EQ(v, 0.0f);
}

TEST(NetworkEval, DecoderElu) {
  // The last decoder layer's bias alone, through ELU and an identity
  // normalisation, copied one row and column on by the output layer.
  for (const float x : {-1.0f, 0.0f, 2.0f}) {
    SeparatorNetwork n = zeroNetwork();
    n.decoder[5].bias[0] = x;
    n.decoderNorm[5].multiplier[0] = 1.0f;
    // This tap reads row y - 1 and column x - 1. Output (5, 7) sees decoder cell (4, 6), which
    // holds the bias after ELU; output (0, 7) would need row -1 and stays 0. Channel 1 has no
    // weight set, so it is 0 as well.
    weight(n.output, 1, 1, 0, 0) = 1.0f;
    Tensor out;
    runNetwork(n, tensor(64, 64, 2, 1.0f), out, 1);
    const float elu = x > 0.0f ? x : std::expm1(x);
    EXPECT_EQ(at(out, 5, 7, 0), elu);
    EXPECT_EQ(at(out, 0, 7, 0), 0.0f);
    EXPECT_EQ(at(out, 5, 7, 1), 0.0f);
  }
  // The loop compares the network with expm1 itself, so this ties expm1 to a written number.
  EXPECT_NEAR(std::expm1(-1.0f), -0.6321206f, 1e-7f);
}

TEST(NetworkEval, UnusableInputGivesNothing) {
  const SeparatorNetwork n = zeroNetwork();
  // Starts with one element, so an empty result proves that the call cleared it.
  Tensor out = tensor(1, 1, 1);
  // Six halvings need a multiple of 64, and 96 gets to 3 after five of them.
  runNetwork(n, tensor(64, 96, 2), out, 0);
  EXPECT_TRUE(out.data.empty());
  // The size is fine here, but the network takes two channels.
  runNetwork(n, tensor(64, 64, 1), out, 0);
  EXPECT_TRUE(out.data.empty());
}

// Plain loops in the stated order: bias first, then ky, kx, input channel.
Tensor stridedLoop(const Tensor& in, const ConvLayer& l) {
  Tensor out = tensor(in.frames / 2, in.bins / 2, l.out);
  for (int t = 0; t < out.frames; ++t)
    for (int f = 0; f < out.bins; ++f)
      for (int o = 0; o < l.out; ++o) {
        // Float addition depends on its order, so the sum must start from the bias and add the
        // taps as nested here to match bit for bit.
        float s = l.bias[o];
        for (int ky = 0; ky < 5; ++ky)
          for (int kx = 0; kx < 5; ++kx) {
            // The window starts one cell before 2t and ends three after. With 5 input frames, t =
            // 1 covers rows 1 to 5, and row 5 is skipped as padding.
            const int r = 2 * t + ky - 1, c = 2 * f + kx - 1;
            if (r < 0 || r >= in.frames || c < 0 || c >= in.bins) continue;
            for (int ch = 0; ch < l.in; ++ch)
              s += l.weights[((ky * 5 + kx) * l.in + ch) * static_cast<size_t>(l.out) + o] * at(in, r, c, ch);
          }
        out.data[(static_cast<size_t>(t) * out.bins + f) * l.out + o] = s;
      }
  return out;
}

Tensor transposedLoop(const Tensor& in, const ConvLayer& l) {
  Tensor out = tensor(2 * in.frames, 2 * in.bins, l.out);
  for (int y = 0; y < out.frames; ++y)
    for (int x = 0; x < out.bins; ++x)
      for (int o = 0; o < l.out; ++o) {
        float s = l.bias[o];
        for (int ky = 0; ky < 5; ++ky)
          for (int kx = 0; kx < 5; ++kx) {
            // Input i lands on y = 2i + ky - 1, so y + 1 - ky must be even. This has to be tested
            // before dividing: for y = 0 and ky = 2 it is -1, which halves to 0 and would pass for
            // input row 0.
            if ((y + 1 - ky) % 2 != 0 || (x + 1 - kx) % 2 != 0) continue;
            const int i = (y + 1 - ky) / 2, j = (x + 1 - kx) / 2;
            if (i < 0 || i >= in.frames || j < 0 || j >= in.bins) continue;
            for (int ch = 0; ch < l.in; ++ch)
              s += l.weights[((ky * 5 + kx) * l.in + ch) * static_cast<size_t>(l.out) + o] * at(in, i, j, ch);
          }
        out.data[(static_cast<size_t>(y) * out.bins + x) * l.out + o] = s;
      }
  return out;
}

Tensor outputLoop(const Tensor& in, const ConvLayer& l) {
  Tensor out = tensor(in.frames, in.bins, 2);
  for (int y = 0; y < out.frames; ++y)
    for (int x = 0; x < out.bins; ++x)
      for (int o = 0; o < 2; ++o) {
        float s = l.bias[o];
        for (int ky = 0; ky < 4; ++ky)
          for (int kx = 0; kx < 4; ++kx) {
            // The taps lie two cells apart, at y - 3, y - 1, y + 1 and y + 3, so the output keeps
            // the input's size.
            const int r = y + 2 * ky - 3, c = x + 2 * kx - 3;
            if (r < 0 || r >= in.frames || c < 0 || c >= in.bins) continue;
            s += l.weights[(ky * 4 + kx) * 2 + o] * at(in, r, c, 0);
          }
        out.data[(static_cast<size_t>(y) * out.bins + x) * 2 + o] = s;
      }
  return out;
}

void randomise(std::vector<float>& values, std::mt19937& random) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (float& v : values) v = unit(random);
}

void expectSameBits(const Tensor& a, const Tensor& b) {
  // Equal sizes first, so that the byte comparison stays inside both tensors. Comparing bytes also
  // tells 0.0 from -0.0.
  ASSERT_EQ(a.data.size(), b.data.size());
  ASSERT_EQ(std::memcmp(a.data.data(), b.data.data(), 4 * a.data.size()), 0);
}

TEST(NetworkEval, KernelsEqualPlainLoopsBitForBit) {
  // One seeded generator serves all layers in turn, so an extra draw anywhere changes the data of
  // every layer after it.
  std::mt19937 random(5);
  const int encoder[7] = {2, 16, 32, 64, 128, 256, 512};
  for (int l = 0; l < 6; ++l) {
    SCOPED_TRACE("encoder " + std::to_string(l));
    ConvLayer conv = layer(5, encoder[l], encoder[l + 1]);
    randomise(conv.weights, random);
    randomise(conv.bias, random);
    Tensor in = tensor(5, 30, encoder[l]);
    randomise(in.data, random);
    const Tensor expected = stridedLoop(in, conv);
    for (const convkernels::Kernels* k : variants()) {
      // The kernels write into a tensor the caller has sized: 5 x 30 halves to 2 x 15, the odd
      // frame dropped.
      Tensor out = tensor(2, 15, encoder[l + 1]);
      k->strided(in, conv, out);
      expectSameBits(out, expected);
    }
  }
  for (int d = 0; d < 6; ++d) {
    SCOPED_TRACE("decoder " + std::to_string(d));
    ConvLayer conv = layer(5, kDecoderInputs[d], kDecoderOutputs[d]);
    randomise(conv.weights, random);
    randomise(conv.bias, random);
    // The last decoder layer, which feeds the one-channel output layer, gets a longer row than the
    // others: 20 bins become 40, where 9 become 18.
    Tensor in = tensor(3, d == 5 ? 20 : 9, kDecoderInputs[d]);
    randomise(in.data, random);
    const Tensor expected = transposedLoop(in, conv);
    for (const convkernels::Kernels* k : variants()) {
      Tensor out = tensor(2 * in.frames, 2 * in.bins, kDecoderOutputs[d]);
      k->transposed(in, conv, out);
      expectSameBits(out, expected);
    }
  }
  ConvLayer last = layer(4, 1, 2);
  randomise(last.weights, random);
  randomise(last.bias, random);
  // Large enough for cells whose taps all land inside (rows 3 to 5, columns 3 to 17) as well as
  // edges that lose some.
  Tensor in = tensor(9, 21, 1);
  randomise(in.data, random);
  const Tensor expected = outputLoop(in, last);
  for (const convkernels::Kernels* k : variants()) {
    Tensor out = tensor(9, 21, 2);
    k->output(in, last, out);
    expectSameBits(out, expected);
  }
}

}  // namespace
}  // namespace zent::engine::jobs
