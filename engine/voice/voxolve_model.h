// The Voxolve voice isolation network's weights (DeepFilterNet 3 at 48 kHz),
// read from a "RAVIVID1" weights file whose model id is kVoxolveModelId and
// bound into one VoxolveModel: batch normalisations folded to a scale and a
// shift, pointwise convolutions and GRU matrices transposed to input-major
// rows, grouped linear layers and plain kernels in the file's order.
//
// Sentences (the first failure ends the read):
//   "Voxolve's model is not on this computer (download it again)"
//   "Voxolve's model file is damaged (download it again)"
//   "Voxolve's model file is of another version (download it again)"
//   "Voxolve's model file lacks " <tensor name> " (download it again)"
// The record is made once per job and only read afterwards, from any thread.
// Not for the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/separation/model_file.h"

namespace zent::engine::jobs::voxolve {

inline constexpr std::string_view kVoxolveModelId = "deepfilternet3-1";

// A folded batch normalisation: channel c of x becomes x * scale[c] + shift[c].
struct BatchNorm {
  std::vector<float> scale;
  std::vector<float> shift;
};

// A 1 x 1 convolution, input-major: input i to output o is weights[i * outputs + o].
struct Pointwise {
  int32_t inputs = 0;
  int32_t outputs = 0;
  std::vector<float> weights;
};

// A grouped linear layer: [groups][inputs / groups][outputs / groups].
struct GroupedLinear {
  int32_t groups = 0;
  int32_t inputs = 0;
  int32_t outputs = 0;
  std::vector<float> weights;
};

// One GRU layer of 256 inputs and 256 units, gates r, z, n. Input k feeds gate
// row g through weightIh[k * 768 + g]; hidden unit j through weightHh[j * 768 + g].
struct GruLayer {
  std::vector<float> weightIh;
  std::vector<float> weightHh;
  std::vector<float> biasIh;
  std::vector<float> biasHh;
};

struct VoxolveModel {
  std::vector<float> erbConv0;                     // [64][1][3][3]
  BatchNorm erbConv0Norm;                          // 64
  std::array<std::vector<float>, 3> erbConvDepthwise;  // [64][1][1][3] each
  std::array<Pointwise, 3> erbConvPointwise;       // 64 -> 64
  std::array<BatchNorm, 3> erbConvNorm;            // 64
  std::vector<float> dfConv0;                      // [64][1][3][3]
  Pointwise dfConv0Pointwise;                      // 64 -> 64
  BatchNorm dfConv0Norm;                           // 64
  std::vector<float> dfConv1Depthwise;             // [64][1][1][3]
  Pointwise dfConv1Pointwise;                      // 64 -> 64
  BatchNorm dfConv1Norm;                           // 64
  GroupedLinear dfFcEmb;                           // 32 groups, 3072 -> 512
  GroupedLinear embLinearIn;                       // 16 groups, 512 -> 256
  GroupedLinear embLinearOut;                      // 16 groups, 256 -> 512
  GruLayer embGru;
  GroupedLinear erbDecLinearIn;                    // 16 groups, 512 -> 256
  GroupedLinear erbDecLinearOut;                   // 16 groups, 256 -> 512
  std::array<GruLayer, 2> erbDecGru;
  std::array<std::vector<float>, 4> erbDecSkip;    // conv3p, conv2p, conv1p, conv0p: [64][1][1][1]
  std::array<BatchNorm, 4> erbDecSkipNorm;         // 64
  std::array<std::vector<float>, 3> erbDecConvtDepthwise;  // convt3, convt2, convt1: [64][1][1][3]
  std::array<Pointwise, 3> erbDecConvtPointwise;   // 64 -> 64
  std::array<BatchNorm, 3> erbDecConvtNorm;        // 64
  std::vector<float> erbDecOut;                    // [1][64][1][3]
  BatchNorm erbDecOutNorm;                         // 1
  std::vector<float> dfConvp;                      // [10][32][5][1]
  Pointwise dfConvpPointwise;                      // 10 -> 10
  BatchNorm dfConvpNorm;                           // 10
  GroupedLinear dfGruLinearIn;                     // 8 groups, 512 -> 256
  GroupedLinear dfSkip;                            // 16 groups, 512 -> 256
  GroupedLinear dfOut;                             // 16 groups, 256 -> 960
  std::array<GruLayer, 2> dfGru;
  std::vector<int32_t> erbWidths;                  // 32 ERB band widths, 481 bins
};

// Reads the file at path and binds every tensor into model (fields empty).
// On false, error holds one sentence and model may be partly filled. Only
// memory exhaustion throws, also when the tensors would not fit in the
// memory left before they are bound.
bool readVoxolveModel(const std::string& path, VoxolveModel& model, std::string& error);

// Loaders: true when every tensor is found with its shape. Each looks all of
// its tensors up before failing, so the message names the first one missing.
// P.weight, P.bias, P.running_mean, P.running_var of C channels, folded in
// single precision with 1e-5 added to the variance.
bool loadBatchNorm(const ModelFile& file, const std::string& prefix, int channels, BatchNorm& norm,
                   std::string& error);
// A [outputs, inputs, 1, 1] tensor, stored input-major.
bool loadPointwise(const ModelFile& file, const std::string& name, int inputs, int outputs, Pointwise& layer,
                   std::string& error);
// A [groups, inputs / groups, outputs / groups] tensor, copied.
bool loadGroupedLinear(const ModelFile& file, const std::string& name, int groups, int inputs, int outputs,
                       GroupedLinear& layer, std::string& error);
// P.weight_ih_lL, P.weight_hh_lL ([768, 256], transposed) and P.bias_ih_lL, P.bias_hh_lL.
bool loadGruLayer(const ModelFile& file, const std::string& prefix, int layer, GruLayer& gru, std::string& error);

// The widths of the 32 ERB bands over the 481 bins of a 960-point spectrum at
// 48 kHz: 13 bands of 2 bins, then 5, 5, 7, ... 67.
std::vector<int32_t> erbBandWidths();

}  // namespace zent::engine::jobs::voxolve
