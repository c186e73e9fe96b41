/*
 * Turns the weights file into the arrays the network computes with. readVoxolveModel reads the
 * file, checks the memory left, then binds encoder, ERB decoder and DF decoder in that order, each
 * a chain of loaders that stops at its first failure. The loaders look tensors up by name and
 * shape and copy, transpose or fold them, so the model does not depend on the file record, which
 * dies with the read. The band widths are computed instead of read.
 */
#include "engine/voice/voxolve_model.h"

#include <cmath>
#include <new>

#include "engine/foundations/memory/memory_limit.h"

namespace zent::engine::jobs::voxolve {

namespace {

constexpr int kGruWidth = 256;
// Three gates of 256 units, stacked in the order r, z, n.
constexpr int kGateRows = 768;

size_t product(const std::vector<int32_t>& shape) {
  size_t count = 1;
  for (int32_t d : shape) count *= static_cast<size_t>(d);
  return count;
}

// The copy length comes from the requested shape, so this relies on findTensor returning a pointer
// only for a tensor of that shape.
bool loadKernel(const ModelFile& file, const std::string& name, const std::vector<int32_t>& shape,
                std::vector<float>& kernel, std::string& error) {
  const float* values = findTensor(file, name, shape, error);
  if (!values) return false;
  kernel.assign(values, values + product(shape));
  return true;
}

// The file's [rows][columns] matrix stored as [columns][rows].
void transpose(const float* from, int rows, int columns, std::vector<float>& to) {
  // Element [2][5] of a 768 x 256 matrix moves from 2 * 256 + 5 = 517 to 5 * 768 + 2 = 3842. One
  // input's weights to all outputs then lie side by side, the contiguous row that the kernels'
  // inner loop needs.
  to.resize(static_cast<size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      to[static_cast<size_t>(c) * rows + r] = from[static_cast<size_t>(r) * columns + c];
}

// A layer of the depthwise-separable kind: its kernel, pointwise and norm.
bool loadSeparable(const ModelFile& file, const std::string& prefix, std::vector<float>& depthwise,
                   Pointwise& pointwise, BatchNorm& norm, std::string& error) {
  // The kernel's second dimension of 1 means each of the 64 channels is filtered alone; the
  // pointwise step is what mixes them.
  return loadKernel(file, prefix + ".0.weight", {64, 1, 1, 3}, depthwise, error) &&
         loadPointwise(file, prefix + ".1.weight", 64, 64, pointwise, error) &&
         loadBatchNorm(file, prefix + ".2", 64, norm, error);
}

bool bindEncoder(const ModelFile& file, VoxolveModel& m, std::string& error) {
  if (!loadKernel(file, "enc.erb_conv0.1.weight", {64, 1, 3, 3}, m.erbConv0, error) ||
      !loadBatchNorm(file, "enc.erb_conv0.2", 64, m.erbConv0Norm, error))
    return false;
  // Slot n holds the file's conv n + 1, since conv0 has its own plain kernel above.
  for (int n = 0; n < 3; ++n)
    if (!loadSeparable(file, "enc.erb_conv" + std::to_string(n + 1), m.erbConvDepthwise[n],
                       m.erbConvPointwise[n], m.erbConvNorm[n], error))
      return false;
  return loadKernel(file, "enc.df_conv0.1.weight", {64, 1, 3, 3}, m.dfConv0, error) &&
         loadPointwise(file, "enc.df_conv0.2.weight", 64, 64, m.dfConv0Pointwise, error) &&
         loadBatchNorm(file, "enc.df_conv0.3", 64, m.dfConv0Norm, error) &&
         loadSeparable(file, "enc.df_conv1", m.dfConv1Depthwise, m.dfConv1Pointwise, m.dfConv1Norm, error) &&
         loadGroupedLinear(file, "enc.df_fc_emb.0.weight", 32, 3072, 512, m.dfFcEmb, error) &&
         loadGroupedLinear(file, "enc.emb_gru.linear_in.0.weight", 16, 512, 256, m.embLinearIn, error) &&
         loadGruLayer(file, "enc.emb_gru.gru", 0, m.embGru, error) &&
         loadGroupedLinear(file, "enc.emb_gru.linear_out.0.weight", 16, 256, 512, m.embLinearOut, error);
}

bool bindErbDecoder(const ModelFile& file, VoxolveModel& m, std::string& error) {
  if (!loadGroupedLinear(file, "erb_dec.emb_gru.linear_in.0.weight", 16, 512, 256, m.erbDecLinearIn, error) ||
      !loadGruLayer(file, "erb_dec.emb_gru.gru", 0, m.erbDecGru[0], error) ||
      !loadGruLayer(file, "erb_dec.emb_gru.gru", 1, m.erbDecGru[1], error) ||
      !loadGroupedLinear(file, "erb_dec.emb_gru.linear_out.0.weight", 16, 256, 512, m.erbDecLinearOut, error))
    return false;
  // Slot 0 belongs to conv3p and slot 3 to conv0p, the reverse of the numbers in the names, so
  // code that indexes erbDecSkip must follow this order. The convt layers below are reversed as
  // well.
  static const char* const kSkips[4] = {"erb_dec.conv3p", "erb_dec.conv2p", "erb_dec.conv1p", "erb_dec.conv0p"};
  for (int i = 0; i < 4; ++i) {
    const std::string prefix = kSkips[i];
    if (!loadKernel(file, prefix + ".0.weight", {64, 1, 1, 1}, m.erbDecSkip[i], error) ||
        !loadBatchNorm(file, prefix + ".1", 64, m.erbDecSkipNorm[i], error))
      return false;
  }
  static const char* const kConvts[3] = {"erb_dec.convt3", "erb_dec.convt2", "erb_dec.convt1"};
  for (int i = 0; i < 3; ++i)
    if (!loadSeparable(file, kConvts[i], m.erbDecConvtDepthwise[i], m.erbDecConvtPointwise[i],
                       m.erbDecConvtNorm[i], error))
      return false;
  return loadKernel(file, "erb_dec.conv0_out.0.weight", {1, 64, 1, 3}, m.erbDecOut, error) &&
         loadBatchNorm(file, "erb_dec.conv0_out.1", 1, m.erbDecOutNorm, error);
}

// dfGruLinearIn and dfSkip both map 512 to 256 but with 8 and 16 groups, so their weights are not
// interchangeable: 8 x 64 x 32 = 16384 values against 16 x 32 x 16 = 8192.
bool bindDfDecoder(const ModelFile& file, VoxolveModel& m, std::string& error) {
  return loadKernel(file, "df_dec.df_convp.1.weight", {10, 32, 5, 1}, m.dfConvp, error) &&
         loadPointwise(file, "df_dec.df_convp.2.weight", 10, 10, m.dfConvpPointwise, error) &&
         loadBatchNorm(file, "df_dec.df_convp.3", 10, m.dfConvpNorm, error) &&
         loadGroupedLinear(file, "df_dec.df_gru.linear_in.0.weight", 8, 512, 256, m.dfGruLinearIn, error) &&
         loadGruLayer(file, "df_dec.df_gru.gru", 0, m.dfGru[0], error) &&
         loadGruLayer(file, "df_dec.df_gru.gru", 1, m.dfGru[1], error) &&
         loadGroupedLinear(file, "df_dec.df_skip.weight", 16, 512, 256, m.dfSkip, error) &&
         loadGroupedLinear(file, "df_dec.df_out.0.weight", 16, 256, 960, m.dfOut, error);
}

}  // namespace

// Folds weight * (x - mean) / sqrt(variance + 1e-5) + bias into one multiply and one add. With
// weight 2, variance 4, mean 3 and bias 1 the scale is about 1 and the shift about 1 - 3 * 1 = -2.
bool loadBatchNorm(const ModelFile& file, const std::string& prefix, int channels, BatchNorm& norm,
                   std::string& error) {
  const std::vector<int32_t> shape = {channels};
  const float* weight = findTensor(file, prefix + ".weight", shape, error);
  const float* bias = findTensor(file, prefix + ".bias", shape, error);
  const float* mean = findTensor(file, prefix + ".running_mean", shape, error);
  const float* variance = findTensor(file, prefix + ".running_var", shape, error);
  if (!weight || !bias || !mean || !variance) return false;
  norm.scale.resize(static_cast<size_t>(channels));
  norm.shift.resize(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    // The added constant keeps the root above zero for a channel whose variance is 0.
    const float scale = weight[c] / std::sqrt(variance[c] + 1e-5f);
    norm.scale[c] = scale;
    norm.shift[c] = bias[c] - mean[c] * scale;
  }
  return true;
}

bool loadPointwise(const ModelFile& file, const std::string& name, int inputs, int outputs, Pointwise& layer,
                   std::string& error) {
  const float* values = findTensor(file, name, {outputs, inputs, 1, 1}, error);
  if (!values) return false;
  layer.inputs = inputs;
  layer.outputs = outputs;
  transpose(values, outputs, inputs, layer.weights);
  return true;
}

bool loadGroupedLinear(const ModelFile& file, const std::string& name, int groups, int inputs, int outputs,
                       GroupedLinear& layer, std::string& error) {
  // groups must divide both widths, or the integer divisions drop a remainder: 16 groups from 256
  // to 960 ask for {16, 16, 60}.
  if (!loadKernel(file, name, {groups, inputs / groups, outputs / groups}, layer.weights, error)) return false;
  layer.groups = groups;
  layer.inputs = inputs;
  layer.outputs = outputs;
  return true;
}

bool loadGruLayer(const ModelFile& file, const std::string& prefix, int layer, GruLayer& gru, std::string& error) {
  const std::string l = std::to_string(layer);
  const std::vector<int32_t> matrix = {kGateRows, kGruWidth};
  const std::vector<int32_t> bias = {kGateRows};
  const float* ih = findTensor(file, prefix + ".weight_ih_l" + l, matrix, error);
  const float* hh = findTensor(file, prefix + ".weight_hh_l" + l, matrix, error);
  const float* biasIh = findTensor(file, prefix + ".bias_ih_l" + l, bias, error);
  const float* biasHh = findTensor(file, prefix + ".bias_hh_l" + l, bias, error);
  // Nothing is written to gru until all four tensors are found, so a failed lookup leaves it as it
  // was.
  if (!ih || !hh || !biasIh || !biasHh) return false;
  transpose(ih, kGateRows, kGruWidth, gru.weightIh);
  transpose(hh, kGateRows, kGruWidth, gru.weightHh);
  gru.biasIh.assign(biasIh, biasIh + kGateRows);
  gru.biasHh.assign(biasHh, biasHh + kGateRows);
  return true;
}

// Rounds 32 band edges to bins of 50 Hz and gives each band the distance from the previous edge,
// but at least 2 bins. Bins lent to a narrow band are carried as a debt and taken from the bands
// after it, so the widths still add up to the last edge.
std::vector<int32_t> erbBandWidths() {
  constexpr int kBands = 32;
  constexpr int32_t kBins = 481;
  std::vector<int32_t> widths(kBands);
  long previous = 0;
  long carry = 0;
  for (int i = 0; i < kBands; ++i) {
    const float f = static_cast<float>(i + 1) * 1.3498677f;
    const float hz = static_cast<float>((std::exp(static_cast<double>(f) / 9.265) - 1.0) * 228.8455);
    const long edge = std::lround(hz / 50.0f);
    // The first edges are 1, 2 and 3: n is 1, then 2 - 1 - 1 = 0, then 3 - 2 - 2 = -1, so all
    // three bands get 2 bins while the debt grows to 1, 2 and 3.
    const long n = edge - previous - carry;
    widths[i] = static_cast<int32_t>(n > 2 ? n : 2);
    carry = n < 2 ? 2 - n : 0;
    previous = edge;
  }
  // The last edge is bin 480, so the extra bin brings the total to 481 and the trim below has
  // nothing to cut.
  widths[kBands - 1] += 1;
  int32_t total = 0;
  for (int32_t w : widths) total += w;
  if (total > kBins) widths[kBands - 1] -= total - kBins;
  return widths;
}

bool readVoxolveModel(const std::string& path, VoxolveModel& model, std::string& error) {
  VoxolveModel& m = model;
  ModelFile file;
  if (!readModelFile(file, path, kVoxolveModelId, "Voxolve's model", "damaged", error)) return false;
  // The bound tensors take at most what the file holds.
  if (!fitsInMemory(static_cast<double>(file.weights.size()) * sizeof(float))) throw std::bad_alloc();
  if (!bindEncoder(file, m, error) || !bindErbDecoder(file, m, error) || !bindDfDecoder(file, m, error))
    return false;
  m.erbWidths = erbBandWidths();
  return true;
}

}  // namespace zent::engine::jobs::voxolve
