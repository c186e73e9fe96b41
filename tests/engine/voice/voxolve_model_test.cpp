// The Voxolve weights loaders on small hand-made files, the ERB band widths,
// and the run around the network where the network does not run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/voice/voxolve_model.h"
#include "engine/voice/voxolve_run.h"
#include "tests/support/weights_file.h"

namespace zent::engine::jobs::voxolve {
namespace {

// Checks the loaders on files of a few tensors, then the band widths and the helpers around the
// network. A loader test calls load, which writes the tensors to a temporary file and reads it
// back into file_; the loader then looks tensors up there by name and shape and either fills its
// layer or puts a message into error_. load therefore has to come before any loader. The run tests
// need no file, and isolateVoice gets an empty model, which works only because the settings leave
// nothing for the network to do.
class VoxolveLoaders : public ::testing::Test {
 protected:
  void load(const std::vector<test::WeightsTensor>& tensors) {
    const std::string path = ::testing::TempDir() + "/voxolve-loaders.bin";
    test::writeWeightsFile(path, "t", tensors);
    std::string error;
    // An ASSERT in a helper returns from the helper only. After a failure here the test goes on,
    // and its own checks on the loader fail too.
    ASSERT_TRUE(readModelFile(file_, path, "t", "Voxolve's model", "damaged", error)) << error;
    // The file is gone before a loader runs, so file_ has to serve the tensors without opening the
    // path again.
    std::filesystem::remove(path);
  }
  // A tensor of the wrong shape is reported with the same words as an absent one, so this serves
  // for both.
  static std::string lacks(const std::string& name) {
    return "Voxolve's model file lacks " + name + " (download it again)";
  }
  // The framework makes a new fixture for each test, so both members start empty.
  ModelFile file_;
  std::string error_;
};

TEST_F(VoxolveLoaders, BatchNormFoldsToScaleAndShift) {
  // The variances plus 1e-5 round to 4 and 1 in single precision.
  load({{"n.weight", {2}, {2.0f, -1.0f}},
        {"n.bias", {2}, {0.5f, 0.0f}},
        {"n.running_mean", {2}, {1.0f, 2.0f}},
        {"n.running_var", {2}, {3.99999f, 0.99999f}}});
  BatchNorm norm;
  ASSERT_TRUE(loadBatchNorm(file_, "n", 2, norm, error_)) << error_;
  // scale is weight / sqrt(variance + 1e-5) and shift is bias - mean * scale. Channel 0 gives 2 /
  // 2 = 1 and 0.5 - 1 * 1 = -0.5; channel 1 gives -1 / 1 = -1 and 0 - 2 * -1 = 2.
  EXPECT_EQ(norm.scale, (std::vector<float>{1.0f, -1.0f}));
  EXPECT_EQ(norm.shift, (std::vector<float>{-0.5f, 2.0f}));
}

TEST_F(VoxolveLoaders, BatchNormNamesItsFirstMissingTensor) {
  load({{"n.weight", {2}, {1, 1}}, {"n.running_mean", {2}, {0, 0}}});
  BatchNorm norm;
  EXPECT_FALSE(loadBatchNorm(file_, "n", 2, norm, error_));
  // The variance is missing as well, but the bias is looked up earlier and the first failure ends
  // the loading.
  EXPECT_EQ(error_, lacks("n.bias"));
  error_.clear();
  EXPECT_FALSE(loadBatchNorm(file_, "n", 3, norm, error_));  // the shape [3] is not there either
  EXPECT_EQ(error_, lacks("n.weight"));
}

TEST_F(VoxolveLoaders, PointwiseIsStoredInputMajor) {
  load({{"p", {2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}}, {"q", {2, 3}, {1, 2, 3, 4, 5, 6}}});
  Pointwise layer;
  ASSERT_TRUE(loadPointwise(file_, "p", 3, 2, layer, error_)) << error_;
  EXPECT_EQ(layer.inputs, 3);
  EXPECT_EQ(layer.outputs, 2);
  // The file has one row per output, 1 2 3 and 4 5 6. The layer keeps the weights of one input
  // together, so the columns are read off in turn: 1 4, 2 5, 3 6.
  EXPECT_EQ(layer.weights, (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // q has the same six values but lacks the two trailing dimensions of 1, and the shape must match
  // in full.
  EXPECT_FALSE(loadPointwise(file_, "q", 3, 2, layer, error_));
  EXPECT_EQ(error_, lacks("q"));
}

TEST_F(VoxolveLoaders, GroupedLinearKeepsTheFilesOrder) {
  std::vector<float> values(12);
  for (int i = 0; i < 12; ++i) values[i] = static_cast<float>(i);
  // The file's shape is groups, inputs per group, outputs per group, so 2 groups of 4 inputs and 6
  // outputs are [2, 2, 3]. That is already the order the layer uses. h has as many values, but
  // with the last two dimensions swapped it must be refused.
  load({{"g", {2, 2, 3}, values}, {"h", {2, 3, 2}, values}});
  GroupedLinear layer;
  ASSERT_TRUE(loadGroupedLinear(file_, "g", 2, 4, 6, layer, error_)) << error_;
  EXPECT_EQ(layer.groups, 2);
  EXPECT_EQ(layer.inputs, 4);
  EXPECT_EQ(layer.outputs, 6);
  EXPECT_EQ(layer.weights, values);
  EXPECT_FALSE(loadGroupedLinear(file_, "h", 2, 4, 6, layer, error_));
  EXPECT_EQ(error_, lacks("h"));
}

TEST_F(VoxolveLoaders, GruMatricesAreTransposed) {
  std::vector<float> ih(768 * 256), hh(768 * 256), bias(768);
  for (int r = 0; r < 768; ++r) {
    bias[r] = static_cast<float>(r);
    for (int k = 0; k < 256; ++k) {
      // k stays below 1000, so each value names its own row and column. The largest, 767255, is
      // below 2^24 and exact in float. The negated copy shows if the two matrices are mixed up.
      ih[r * 256 + k] = static_cast<float>(r * 1000 + k);
      hh[r * 256 + k] = -static_cast<float>(r * 1000 + k);
    }
  }
  // Reversed, so that exchanging the two biases would be noticed.
  std::vector<float> biasHh(bias.rbegin(), bias.rend());
  load({{"g.weight_ih_l1", {768, 256}, ih}, {"g.weight_hh_l1", {768, 256}, hh}, {"g.bias_ih_l1", {768}, bias},
        {"g.bias_hh_l1", {768}, biasHh}, {"g.weight_ih_l0", {256, 768}, ih}, {"g.weight_hh_l0", {768, 256}, hh}});
  GruLayer gru;
  ASSERT_TRUE(loadGruLayer(file_, "g", 1, gru, error_)) << error_;
  // Corners and one inner place: the file's [r][k] must turn up at k * 768 + r, so r = 513, k = 3
  // is found at 2817.
  for (auto [k, r] : {std::pair{0, 0}, {255, 0}, {0, 767}, {3, 513}, {255, 767}}) {
    EXPECT_EQ(gru.weightIh[k * 768 + r], static_cast<float>(r * 1000 + k));
    EXPECT_EQ(gru.weightHh[k * 768 + r], -static_cast<float>(r * 1000 + k));
  }
  EXPECT_EQ(gru.biasIh, bias);
  EXPECT_EQ(gru.biasHh, biasHh);
  EXPECT_FALSE(loadGruLayer(file_, "g", 0, gru, error_));  // stored [256, 768]; its biases are missing too
  EXPECT_EQ(error_, lacks("g.weight_ih_l0"));
}

TEST(VoxolveBands, ErbWidthsCoverTheSpectrum) {
  const std::vector<int32_t> widths = erbBandWidths();
  std::vector<int32_t> expected(13, 2);
  for (int32_t w : {5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67}) expected.push_back(w);
  EXPECT_EQ(widths, expected);
  int32_t total = 0;
  for (int32_t w : widths) total += w;
  // 13 bands of 2 bins give 26 and the other 19 give 455. The total is the number of bins of a
  // real 960-point spectrum, 960 / 2 + 1.
  EXPECT_EQ(total, 481);
}

TEST(VoxolveRun, BackgroundGain) {
  // The gain is 10^(-x / 20), so 20 gives 0.1 and 60 gives 0.001. At 100 that would still be
  // 0.00001; exact silence is a case of its own, and 99.99 must not fall into it.
  EXPECT_EQ(backgroundGain(100), 0.0f);
  EXPECT_EQ(backgroundGain(0), 1.0f);
  EXPECT_EQ(backgroundGain(20), 0.1f);
  EXPECT_EQ(backgroundGain(60), 0.001f);
  EXPECT_GT(backgroundGain(99.99), 0.0f);
}

TEST(VoxolveRun, ConvertedChannelsHaveTheLengthAsked) {
  const Channels channels(2, std::vector<float>(4410, 0.25f));
  // 4410 samples at 44100 Hz last 0.1 s, or 4800 samples at 48000 Hz. The three lengths cut the
  // result short, fit it exactly and extend it by 200 zeros.
  for (size_t length : {4000u, 4800u, 5000u}) {
    std::string error;
    const Channels converted = convertChannels(channels, 44100, 48000, length, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(converted.size(), 2u);
    for (const std::vector<float>& channel : converted) {
      ASSERT_EQ(channel.size(), length);
      // Sample 2400 lies far from both ends, where the conversion filter would run into the edge
      // of the signal.
      EXPECT_NEAR(channel[2400], 0.25f, 1e-5f);
      for (size_t i = 4800; i < length; ++i) ASSERT_EQ(channel[i], 0.0f) << i;
    }
  }
  std::string error;
  EXPECT_TRUE(convertChannels(channels, 0, 48000, 10, error).empty());
  EXPECT_EQ(error, "Zent SRC cannot convert this audio's rate for Voxolve");
}

TEST(VoxolveRun, BackgroundZeroGivesTheInputAtEveryRate) {
  // The record has no weights, so the network could not produce a result from it. Exact equality
  // at 44100 and 8000 Hz also rules out a trip through 48000 Hz and back.
  const VoxolveModel model;
  for (int32_t rate : {48000, 44100, 8000}) {
    SCOPED_TRACE(rate);
    Channels input(2, std::vector<float>(static_cast<size_t>(rate) / 10 + 3));
    for (size_t i = 0; i < input[0].size(); ++i) {
      input[0][i] = std::sin(0.05f * static_cast<float>(i));
      // The second channel differs from the first, so swapped or duplicated channels would not
      // pass.
      input[1][i] = 0.5f - static_cast<float>(i % 7) * 0.125f;
    }
    IsolationSettings settings;
    settings.rate = rate;
    settings.gain = 1.0f;
    Channels voice;
    std::string error;
    ASSERT_TRUE(isolateVoice(model, input, settings, voice, error)) << error;
    EXPECT_EQ(voice, input);
  }
}

TEST(VoxolveRun, ChannelDifference) {
  const Channels a = {{1.0f, 2.0f, 3.0f}, {0.5f, 0.25f, 0.0f}};
  const Channels b = {{1.0f, 0.5f, -1.0f}, {0.5f, 0.5f, 0.5f}};
  // The difference is the first argument minus the second, sample by sample: 3 - (-1) = 4 and 0.25
  // - 0.5 = -0.25.
  EXPECT_EQ(channelDifference(a, b), (Channels{{0.0f, 1.5f, 4.0f}, {0.0f, -0.25f, -0.5f}}));
}

}  // namespace
}  // namespace zent::engine::jobs::voxolve
