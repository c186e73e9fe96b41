// Writes weights files in the "RAVIVID1" layout for tests: the magic, the
// header length, the header text and the floats, little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::test {

struct WeightsTensor {
  std::string name;
  std::vector<int32_t> shape;
  std::vector<float> values;
};

// {"model":model,"tensors":[...]} with each tensor's byte offset, the
// tensors' values (as many as the shape says) laid one after another in list
// order.
std::string weightsHeader(const std::string& model, const std::vector<WeightsTensor>& tensors);

// The file as given: header text and weight bytes verbatim.
void writeWeightsBytes(const std::string& path, const std::string& header, const std::string& weightBytes);

// A well-formed file holding the tensors.
void writeWeightsFile(const std::string& path, const std::string& model, const std::vector<WeightsTensor>& tensors);

// The tensors of separator network `index` (the names its layers bind),
// with seeded random kernels scaled to keep activations near 1 and batch
// norm statistics near the identity.
std::vector<WeightsTensor> separatorTensors(int index, uint32_t seed);

}  // namespace zent::test
