// Binding separator networks from weights files written here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/separation/separator_network.h"
#include "tests/support/weights_file.h"

namespace zent::engine::jobs {
namespace {

const std::string kName = "Stemvane's 4-stem model";
const std::string kId = "spleeter-4stems-1";

std::string scratch(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "/zent-separator-network";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

// Each test its own file: the cases may run at once.
ModelFile opened(const std::vector<test::WeightsTensor>& tensors) {
  const std::string path = scratch(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                   std::to_string(tensors.size()) + ".bin");
  test::writeWeightsFile(path, kId, tensors);
  ModelFile file;
  std::string error;
  // This function returns a value, so a gtest ASSERT, which does a bare return, cannot be used
  // here. After a failed EXPECT the calling test carries on with whatever the reader left in the
  // file object.
  EXPECT_TRUE(readModelFile(file, path, kId, kName, "cut short", error)) << error;
  return file;
}

// Doubling the encoder multipliers and the decoder addends counts both vectors of a normalisation,
// which holds as long as the two are equally long.
size_t floatsHeld(const SeparatorNetwork& n) {
  size_t count = n.output.weights.size() + n.output.bias.size();
  for (int l = 0; l < 6; ++l)
    count += n.encoder[l].weights.size() + n.encoder[l].bias.size() + n.decoder[l].weights.size() +
             n.decoder[l].bias.size() + 2 * n.encoderNorm[l].multiplier.size() + 2 * n.decoderNorm[l].addend.size();
  return count;
}

// The first layer of a kind has no number; from index 1 on, the index follows an underscore.
TEST(SeparatorNetwork, LayerNames) {
  EXPECT_EQ(layerName("conv2d", 0), "conv2d");
  EXPECT_EQ(layerName("conv2d", 1), "conv2d_1");
  EXPECT_EQ(layerName("batch_normalization", 13), "batch_normalization_13");
  EXPECT_EQ(layerName("conv2d_transpose", 6), "conv2d_transpose_6");
}

TEST(SeparatorNetwork, BindsTwoNetworksAndStopsAtASwappedKernel) {
  std::vector<test::WeightsTensor> tensors = test::separatorTensors(0, 1);
  for (test::WeightsTensor& t : test::separatorTensors(1, 2)) {
    // The swap keeps 5 * 5 * 128 * 32 = 102400 values, so the float total checked below still
    // holds and the shape alone gives the tensor away.
    if (t.name == "conv2d_transpose_9/kernel") t.shape = {5, 5, 128, 32};  // in and out swapped
    tensors.push_back(std::move(t));
  }
  const ModelFile file = opened(tensors);
  EXPECT_EQ(file.weights.size(), 2u * 9826759u);

  SeparatorNetwork first;
  std::string error;
  ASSERT_TRUE(buildSeparatorNetwork(file, 0, first, error)) << error;
  // This is 3010 less than the network's 9826759 floats in the file. The four tensors of a
  // normalisation fold into two vectors, and the channels add up to 1008 in the encoder and 497 in
  // the decoder: 2 * 1505 = 3010.
  EXPECT_EQ(floatsHeld(first), 9823749u);
  EXPECT_EQ(first.decoder[5].in, 32);
  EXPECT_EQ(first.decoder[5].out, 1);

  SeparatorNetwork second;
  // Six transposed layers belong to a network, so number 9 is decoder layer 9 - 6 = 3 of the
  // second one. A failed build leaves the layers bound so far in its output, so a caller must look
  // at the result before using the network.
  EXPECT_FALSE(buildSeparatorNetwork(file, 1, second, error));
  // A tensor with the wrong shape is reported in the same words as a missing one.
  EXPECT_EQ(error, kName + " file lacks conv2d_transpose_9/kernel (download it again)");
  EXPECT_EQ(second.encoder[5].weights.size(), 25u * 256 * 512);  // bound before the failure
  EXPECT_EQ(second.decoder[2].weights.size(), 25u * 256 * 64);
  EXPECT_TRUE(second.decoder[3].weights.empty());
}

TEST(SeparatorNetwork, AnUnusedNormalisationIsStillRequired) {
  std::vector<test::WeightsTensor> tensors;
  for (test::WeightsTensor& t : test::separatorTensors(0, 3))
    if (t.name != "batch_normalization_5/moving_variance") tensors.push_back(std::move(t));
  const ModelFile file = opened(tensors);
  SeparatorNetwork network;
  std::string error;
  // Leaving out one of the four tensors of a normalisation is enough to fail the build.
  EXPECT_FALSE(buildSeparatorNetwork(file, 0, network, error));
  EXPECT_EQ(error, kName + " file lacks batch_normalization_5/moving_variance (download it again)");
}

TEST(SeparatorNetwork, TransposedKernelsAreReLaid) {
  // File order [ky][kx][o][i] with value 1000 o + i, three outputs, four inputs.
  test::WeightsTensor kernel{"t/kernel", {5, 5, 3, 4}, {}};
  // The value encodes its own position: tap 2, output 1, input 3 holds 201003. The largest,
  // 2402003, is below 2^24, so float keeps them exact.
  for (int tap = 0; tap < 25; ++tap)
    for (int o = 0; o < 3; ++o)
      for (int i = 0; i < 4; ++i) kernel.values.push_back(static_cast<float>(1000 * o + i + 100000 * tap));
  const ModelFile file = opened({kernel, {"t/bias", {3}, {1, 2, 3}}});
  ConvLayer layer;
  std::string error;
  // The sizes are passed as kernel, inputs, outputs, while a transposed kernel's file shape has
  // outputs before inputs. Loading swaps the last two axes: 201003 moves from file index (2 * 3 +
  // 1) * 4 + 3 = 31 to (2 * 4 + 3) * 3 + 1 = 34.
  ASSERT_TRUE(loadConvLayer(file, "t", 5, 4, 3, true, layer, error)) << error;
  for (int tap = 0; tap < 25; ++tap)
    for (int i = 0; i < 4; ++i)
      for (int o = 0; o < 3; ++o)
        EXPECT_EQ(layer.weights[(tap * 4 + i) * 3 + o], static_cast<float>(1000 * o + i + 100000 * tap));
  EXPECT_EQ(layer.bias, (std::vector<float>{1, 2, 3}));
}

TEST(SeparatorNetwork, BothTensorsOfALayerAreAskedFor) {
  const ModelFile file = opened({{"c/bias", {2}, {0, 0}}});
  ConvLayer layer;
  std::string error;
  EXPECT_FALSE(loadConvLayer(file, "c", 4, 1, 2, false, layer, error));
  EXPECT_EQ(error, kName + " file lacks c/kernel (download it again)");
  const ModelFile noBias = opened({{"c/kernel", {4, 4, 1, 2}, std::vector<float>(32, 1.0f)}});
  // Cleared so that the message checked next can come from the second call alone.
  error.clear();
  EXPECT_FALSE(loadConvLayer(noBias, "c", 4, 1, 2, false, layer, error));
  EXPECT_EQ(error, kName + " file lacks c/bias (download it again)");
}

TEST(SeparatorNetwork, NormalisationFoldsInSinglePrecision) {
  // 3.999 + 0.001 rounds to 4 in single precision: multiplier 1, addend -2.
  const ModelFile file = opened({{"n/gamma", {2}, {2.0f, 1.0f}},
                                 {"n/beta", {2}, {1.0f, 0.5f}},
                                 {"n/moving_mean", {2}, {3.0f, 0.0f}},
                                 {"n/moving_variance", {2}, {3.999f, 0.999f}}});
  BatchNorm norm;
  std::string error;
  // The multiplier is gamma / sqrt(variance + 0.001) and the addend is beta - mean * multiplier.
  // Channel 1 gives 1 / sqrt(1) = 1 and 0.5 - 0 * 1 = 0.5.
  ASSERT_TRUE(loadBatchNorm(file, "n", 2, norm, error)) << error;
  EXPECT_EQ(norm.multiplier[0], 1.0f);
  EXPECT_EQ(norm.addend[0], -2.0f);
  EXPECT_EQ(norm.multiplier[1], 1.0f);
  EXPECT_EQ(norm.addend[1], 0.5f);
}

}  // namespace
}  // namespace zent::engine::jobs
