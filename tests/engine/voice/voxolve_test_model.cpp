/*
 * Builds a whole model from one seed, so that a test needs no weights file. A single random engine
 * supplies the weights and norms in the order seededModel assigns them, so moving or resizing one
 * assignment changes the values drawn after it. The band widths alone come from erbBandWidths()
 * and do not depend on the seed.
 */
#include "tests/engine/voice/voxolve_test_model.h"

#include <cmath>
#include <random>

namespace zent::engine::jobs::voxolve {

namespace {

class Filler {
 public:
  explicit Filler(uint32_t seed) : random_(seed) {}

  // A uniform value within ±s has variance s²/3, so s = sqrt(3 / fanIn) gives 1/fanIn, and a sum
  // over fanIn unit inputs keeps unit variance. A fan-in of 3 gives ±1. fanIn must be above zero.
  std::vector<float> weights(size_t count, int fanIn) {
    const float spread = std::sqrt(3.0f / static_cast<float>(fanIn));
    return values(count, -spread, spread);
  }
  std::vector<float> values(size_t count, float low, float high) {
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> out(count);
    for (float& v : out) v = value(random_);
    return out;
  }
  BatchNorm norm(int channels) { return {values(channels, 0.5f, 1.5f), values(channels, -0.1f, 0.1f)}; }
  Pointwise pointwise(int inputs, int outputs) {
    return {inputs, outputs, weights(static_cast<size_t>(inputs) * outputs, inputs)};
  }
  // An output sees only its own group's inputs, so both the count and the fan-in are divided by
  // groups: linear(32, 3072, 512) holds 49,152 weights with a fan-in of 96. Both divisions must
  // come out even.
  GroupedLinear linear(int groups, int inputs, int outputs) {
    return {groups, inputs, outputs, weights(static_cast<size_t>(inputs) * outputs / groups, inputs / groups)};
  }
  GruLayer gru() {
    return {weights(256 * 768, 256), weights(256 * 768, 256), values(768, -0.1f, 0.1f), values(768, -0.1f, 0.1f)};
  }

 private:
  std::mt19937 random_;
};

}  // namespace

VoxolveModel seededModel(uint32_t seed) {
  Filler f(seed);
  VoxolveModel m;
  m.erbConv0 = f.weights(576, 9);
  m.erbConv0Norm = f.norm(64);
  for (int i = 0; i < 3; ++i) {
    m.erbConvDepthwise[i] = f.weights(192, 3);
    m.erbConvPointwise[i] = f.pointwise(64, 64);
    m.erbConvNorm[i] = f.norm(64);
  }
  m.dfConv0 = f.weights(576, 9);
  m.dfConv0Pointwise = f.pointwise(64, 64);
  m.dfConv0Norm = f.norm(64);
  m.dfConv1Depthwise = f.weights(192, 3);
  m.dfConv1Pointwise = f.pointwise(64, 64);
  m.dfConv1Norm = f.norm(64);
  m.dfFcEmb = f.linear(32, 3072, 512);
  m.embLinearIn = f.linear(16, 512, 256);
  m.embLinearOut = f.linear(16, 256, 512);
  m.embGru = f.gru();
  m.erbDecLinearIn = f.linear(16, 512, 256);
  m.erbDecLinearOut = f.linear(16, 256, 512);
  for (GruLayer& layer : m.erbDecGru) layer = f.gru();
  for (int i = 0; i < 4; ++i) {
    m.erbDecSkip[i] = f.weights(64, 1);
    m.erbDecSkipNorm[i] = f.norm(64);
  }
  for (int i = 0; i < 3; ++i) {
    m.erbDecConvtDepthwise[i] = f.weights(192, 3);
    m.erbDecConvtPointwise[i] = f.pointwise(64, 64);
    m.erbDecConvtNorm[i] = f.norm(64);
  }
  // Count over fan-in equals the channels of the norm that follows: 192 / 192 is 1 here, and 1600
  // / 160 is 10 for dfConvp.
  m.erbDecOut = f.weights(192, 192);
  m.erbDecOutNorm = f.norm(1);
  m.dfConvp = f.weights(1600, 160);
  m.dfConvpPointwise = f.pointwise(10, 10);
  m.dfConvpNorm = f.norm(10);
  m.dfGruLinearIn = f.linear(8, 512, 256);
  m.dfSkip = f.linear(16, 512, 256);
  m.dfOut = f.linear(16, 256, 960);
  for (GruLayer& layer : m.dfGru) layer = f.gru();
  m.erbWidths = erbBandWidths();
  return m;
}

}  // namespace zent::engine::jobs::voxolve
