// Weights files of the neural models ("RAVIVID1").
//
// A file holds the 8-byte magic "RAVIVID1", a 32-bit little-endian header
// length H (at most 16 MiB), H bytes of JSON naming the model and listing its
// tensors, then the weights as little-endian 32-bit floats to the end of the
// file. Each tensor entry gives a "name", a "shape" (outermost first, values
// row-major) and an "offset" in bytes from the start of the weights.
//
// Failures name the file by its display name and end with
// " (download it again)". Nothing here is real-time safe; one ModelFile may
// be read by any number of threads once it is filled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zent::engine::jobs {

struct TensorEntry {
  std::string name;
  std::vector<int32_t> shape;
  uint64_t offset = 0;  // index of the first value in ModelFile::weights
};

struct ModelFile {
  std::vector<TensorEntry> tensors;  // in header order
  std::vector<float> weights;        // the file's floats, in file order
  std::string displayName;           // the file's name in messages
};

// Opens path (only a regular file is read; anything else is "not on this
// computer"), checks the magic, the header and that "model" is expectedId,
// reads the weights with one read, refuses any weight that is NaN or infinite
// ("damaged") and lists the tensors. displayName is stored first; shortRead is
// the word for weights that end early ("cut short" or "damaged"). On false,
// error holds the message and file may hold a partial list, which the caller
// releases. Only memory exhaustion throws, also when the weights would not
// fit in the memory left (fitsInMemory) before they are read.
bool readModelFile(ModelFile& file, const std::string& path, std::string_view expectedId,
                   const std::string& displayName, std::string_view shortRead, std::string& error);

// The first tensor of this name when its shape is exactly shape; otherwise
// null, and error (only when it is still empty) says the file lacks name.
// The pointer lives as long as file's weights.
const float* findTensor(const ModelFile& file, std::string_view name, const std::vector<int32_t>& shape,
                        std::string& error);

}  // namespace zent::engine::jobs
