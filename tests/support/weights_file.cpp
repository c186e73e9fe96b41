/*
 * Builds test weights in memory and puts them on disk. A list of tensors goes through the header
 * builder, which turns shapes into byte offsets, and its values are joined into one block in the
 * same order; the byte writer then stores both behind a 12-byte head. The two passes share nothing
 * but the list, so each tensor must hold as many values as its shape multiplies to, or later
 * offsets miss their data. The generated network keeps that rule.
 */
#include "tests/support/weights_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace zent::test {

// Names and the model go in verbatim, so they must need no JSON escaping.
std::string weightsHeader(const std::string& model, const std::vector<WeightsTensor>& tensors) {
  std::string header = "{\"model\":\"" + model + "\",\"tensors\":[";
  size_t offset = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (i > 0) header += ',';
    header += "{\"name\":\"" + tensors[i].name + "\",\"shape\":[";
    for (size_t d = 0; d < tensors[i].shape.size(); ++d)
      header += (d > 0 ? "," : "") + std::to_string(tensors[i].shape[d]);
    header += "],\"offset\":" + std::to_string(offset) + "}";
    size_t count = 1;
    for (const int32_t d : tensors[i].shape) count *= static_cast<size_t>(d);
    // Four bytes per float: a {5, 5, 2, 16} kernel has 800 values, so the next tensor starts 3200
    // bytes on.
    offset += 4 * count;
  }
  return header + "]}";
}

void writeWeightsBytes(const std::string& path, const std::string& header, const std::string& weightBytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  // Stored low byte first: a length of 300 becomes 44, 1, 0, 0.
  const uint32_t length = static_cast<uint32_t>(header.size());
  const unsigned char head[12] = {'R', 'A', 'V', 'I', 'V', 'I', 'D', '1', static_cast<unsigned char>(length),
                                  static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length >> 16),
                                  static_cast<unsigned char>(length >> 24)};
  std::fwrite(head, 1, sizeof head, f);
  std::fwrite(header.data(), 1, header.size(), f);
  std::fwrite(weightBytes.data(), 1, weightBytes.size(), f);
  std::fclose(f);
}

void writeWeightsFile(const std::string& path, const std::string& model, const std::vector<WeightsTensor>& tensors) {
  std::string bytes;
  size_t total = 0;
  for (const WeightsTensor& t : tensors) total += 4 * t.values.size();
  bytes.reserve(total);
  for (const WeightsTensor& t : tensors)
    bytes.append(reinterpret_cast<const char*>(t.values.data()), 4 * t.values.size());
  writeWeightsBytes(path, weightsHeader(model, tensors), bytes);
}

namespace {

// Number 0 gives the bare kind, 7 gives "conv2d_7".
std::string numbered(const char* kind, int number) {
  return number == 0 ? std::string(kind) : std::string(kind) + "_" + std::to_string(number);
}

}  // namespace

std::vector<WeightsTensor> separatorTensors(int index, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<WeightsTensor> tensors;
  auto conv = [&](const std::string& name, int k, int a, int b, int outs, int fanIn) {
    // A uniform draw from -s to s has variance s * s / 3, so this scale gives 1 / fanIn; for fanIn
    // 50 it is about 0.245.
    const float scale = std::sqrt(3.0f / static_cast<float>(fanIn));
    WeightsTensor kernel{name + "/kernel", {k, k, a, b}, std::vector<float>(static_cast<size_t>(k * k * a * b))};
    for (float& v : kernel.values) v = scale * unit(random);
    WeightsTensor bias{name + "/bias", {outs}, std::vector<float>(static_cast<size_t>(outs))};
    for (float& v : bias.values) v = 0.1f * unit(random);
    tensors.push_back(std::move(kernel));
    tensors.push_back(std::move(bias));
  };
  // Gamma and variance lie around 1 (0.8 to 1.2), so the variance stays positive; beta and mean
  // stay within 0.1 of 0.
  auto norm = [&](const std::string& name, int n) {
    for (const char* part : {"/gamma", "/beta", "/moving_mean", "/moving_variance"}) {
      WeightsTensor t{name + part, {n}, std::vector<float>(static_cast<size_t>(n))};
      for (float& v : t.values) {
        const float u = unit(random);
        v = std::strcmp(part, "/gamma") == 0 || std::strcmp(part, "/moving_variance") == 0 ? 1.0f + 0.2f * u
                                                                                            : 0.1f * u;
      }
      tensors.push_back(std::move(t));
    }
  };
  const int encoder[7] = {2, 16, 32, 64, 128, 256, 512};
  const int decoderIn[6] = {512, 512, 256, 128, 64, 32};
  // From the second layer on, the input is the previous output plus an encoder width of the same
  // size: 256 + 256 = 512.
  const int decoderOut[6] = {256, 128, 64, 32, 16, 1};
  for (int l = 0; l < 6; ++l) {
    // A network takes 7 conv2d, 6 transposed and 12 norm numbers, so index 1 starts at conv2d_7
    // and batch_normalization_12. Reordering these calls changes the values a seed gives.
    conv(numbered("conv2d", 7 * index + l), 5, encoder[l], encoder[l + 1], encoder[l + 1], 25 * encoder[l]);
    norm(numbered("batch_normalization", 12 * index + l), encoder[l + 1]);
  }
  // Transposed kernels are listed [k, k, out, in]; each output sees about a
  // quarter of the taps.
  for (int d = 0; d < 6; ++d) {
    conv(numbered("conv2d_transpose", 6 * index + d), 5, decoderOut[d], decoderIn[d], decoderOut[d], 25 * decoderIn[d] / 4);
    norm(numbered("batch_normalization", 12 * index + 6 + d), decoderOut[d]);
  }
  conv(numbered("conv2d", 7 * index + 6), 4, 1, 2, 2, 16);
  return tensors;
}

}  // namespace zent::test
