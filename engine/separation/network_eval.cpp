/*
 * Evaluates the network as a chain of six halving layers, six doubling layers and one output
 * layer, with each doubling layer but the last joined to the matching encoder result. The
 * convolutions go to the selected kernel table; activation, normalisation, joining and the final
 * sigmoid happen here. The single-layer functions check the layer against the input first, while
 * runNetwork checks only the input and relies on the network's layers having matching sizes.
 */
#include "engine/separation/network_eval.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "engine/separation/conv_kernels.h"

namespace zent::engine::jobs {

namespace {

// resize sets the values to zero, which is what the single-layer functions return for a layer they
// do not take.
Tensor sized(int frames, int bins, int channels) {
  Tensor t;
  t.frames = frames;
  t.bins = bins;
  t.channels = channels;
  t.data.resize(static_cast<size_t>(frames) * static_cast<size_t>(bins) * static_cast<size_t>(channels));
  return t;
}

// Positive values pass unchanged; the rest become e^x - 1, so -1 gives about -0.632 and large
// negative values approach -1.
float elu(float x) { return x > 0.0f ? x : std::expm1(x); }  // expm1f

// Encoder: normalise, then ELU, into a new tensor (the raw one is a skip).
Tensor normalisedElu(const Tensor& raw, const BatchNorm& norm) {
  Tensor out = sized(raw.frames, raw.bins, raw.channels);
  const size_t channels = static_cast<size_t>(raw.channels);
  for (size_t i = 0; i < raw.data.size(); i += channels)
    for (size_t c = 0; c < channels; ++c)
      out.data[i + c] = elu(raw.data[i + c] * norm.multiplier[c] + norm.addend[c]);
  return out;
}

// Decoder: ELU, then normalise, in place.
void eluNormalised(Tensor& t, const BatchNorm& norm) {
  const size_t channels = static_cast<size_t>(t.channels);
  for (size_t i = 0; i < t.data.size(); i += channels)
    for (size_t c = 0; c < channels; ++c) t.data[i + c] = elu(t.data[i + c]) * norm.multiplier[c] + norm.addend[c];
}

// At each position the skip's channels, then the decoder's.
Tensor concatenated(const Tensor& skip, const Tensor& decoded) {
  // Both tensors must have the same frames and bins, as only the skip's are used. Two skip
  // channels and one decoded channel give s0 s1 d0 at each position.
  Tensor out = sized(skip.frames, skip.bins, skip.channels + decoded.channels);
  const size_t positions = static_cast<size_t>(skip.frames) * static_cast<size_t>(skip.bins);
  const size_t a = static_cast<size_t>(skip.channels);
  const size_t b = static_cast<size_t>(decoded.channels);
  float* to = out.data.data();
  for (size_t p = 0; p < positions; ++p) {
    std::copy_n(skip.data.data() + p * a, a, to);
    std::copy_n(decoded.data.data() + p * b, b, to + a);
    to += a + b;
  }
  return out;
}

bool fits(const Tensor& t) { return t.data.size() == static_cast<size_t>(t.frames) * t.bins * t.channels; }

// The kernels take square kernels up to 5 x 5 (4 x 4 for the last layer)
// with every weight and bias present.
bool usable(const Tensor& input, const ConvLayer& layer, int largestKernel) {
  return fits(input) && input.channels == layer.in && layer.kernel >= 1 && layer.kernel <= largestKernel &&
         layer.out >= 1 && layer.bias.size() == static_cast<size_t>(layer.out) &&
         layer.weights.size() == static_cast<size_t>(layer.kernel) * layer.kernel * layer.in * layer.out;
}

}  // namespace

void stridedConvolution(const Tensor& input, const ConvLayer& layer, Tensor& output) {
  // Replaces output before input is looked at, so the two must be different tensors.
  output = sized(input.frames / 2, input.bins / 2, layer.out);
  if (!usable(input, layer, 5)) return;
  convkernels::selectedKernels().strided(input, layer, output);
}

void transposedConvolution(const Tensor& input, const ConvLayer& layer, Tensor& output) {
  output = sized(2 * input.frames, 2 * input.bins, layer.out);
  if (!usable(input, layer, 5)) return;
  convkernels::selectedKernels().transposed(input, layer, output);
}

void outputConvolution(const Tensor& input, const ConvLayer& layer, Tensor& output, int raw) {
  output = sized(input.frames, input.bins, layer.out);
  if (layer.in != 1 || !usable(input, layer, 4)) return;
  convkernels::selectedKernels().output(input, layer, output);
  if (raw == 0)
    for (float& v : output.data) v = 1.0f / (1.0f + std::exp(-v));
}

void runNetwork(const SeparatorNetwork& network, const Tensor& input, Tensor& output, int raw) {
  output = Tensor{};
  // Six halvings divide by 64: a side of 64 shrinks to 1 and doubles back to 64. Any other
  // remainder would leave the decoder's sizes out of step with the skips.
  if (input.channels != 2 || input.frames <= 0 || input.bins <= 0 || input.frames % 64 != 0 ||
      input.bins % 64 != 0 || !fits(input))
    return;
  const convkernels::Kernels& kernels = convkernels::selectedKernels();

  std::array<Tensor, 5> skips;
  Tensor activated;
  Tensor deepest;
  for (int l = 0; l < 6; ++l) {
    const Tensor& from = l == 0 ? input : activated;
    Tensor conv = sized(from.frames / 2, from.bins / 2, network.encoder[l].out);
    kernels.strided(from, network.encoder[l], conv);
    // The sixth result goes to the decoder as it is, with neither normalisation nor ELU, and is
    // not kept as a skip.
    if (l == 5) {
      activated = Tensor{};
      deepest = std::move(conv);
      break;
    }
    // Must come before the move below, which empties conv.
    activated = normalisedElu(conv, network.encoderNorm[l]);
    skips[l] = std::move(conv);
  }

  Tensor current = std::move(deepest);
  for (int d = 0; d < 6; ++d) {
    Tensor decoded = sized(2 * current.frames, 2 * current.bins, network.decoder[d].out);
    kernels.transposed(current, network.decoder[d], decoded);
    // Each tensor is released as soon as it has been used, which keeps the peak memory down.
    current = Tensor{};
    eluNormalised(decoded, network.decoderNorm[d]);
    if (d == 5) {
      current = std::move(decoded);
      break;
    }
    // Skips are taken deepest first. For 512 x 1024 the deepest tensor is 8 x 16; d = 0 doubles it
    // to 16 x 32, the size of skips[4].
    current = concatenated(skips[4 - d], decoded);
    skips[4 - d] = Tensor{};
  }

  Tensor last = sized(current.frames, current.bins, network.output.out);
  kernels.output(current, network.output, last);
  current = Tensor{};
  if (raw != 0) {
    output = std::move(last);
    return;
  }
  output = sized(input.frames, input.bins, input.channels);
  // The last layer must have as many channels as the input, so that one index serves both. A raw
  // value of 0 scales the input by 0.5.
  for (size_t i = 0; i < output.data.size(); ++i)
    output.data[i] = input.data[i] * (1.0f / (1.0f + std::exp(-last.data[i])));
}

}  // namespace zent::engine::jobs
