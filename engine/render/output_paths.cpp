/*
 * Writes one delivery in a fixed order: open, write, commit. Commit gets the bytes again to check
 * the file.
 */
#include "engine/render/output_paths.h"

#include "engine/foundations/audio/replacing_file.h"

namespace zent::engine {

bool writeDeliveryFile(const OutputTarget& target, const std::vector<uint8_t>& bytes, std::string& error) {
  ReplacingFile file;
  if (!file.open(target, error)) return false;
  file.write(bytes.data(), bytes.size());
  return file.commit(error, &bytes);
}

}  // namespace zent::engine
