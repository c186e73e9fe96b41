// Whole-file writes that never leave a partial file under the final name.
#include "engine/foundations/audio/replacing_file.h"
#include "engine/foundations/audio/wav_writer.h"

namespace zent::engine {

bool writeFileBytes(const OutputTarget& target, const std::vector<uint8_t>& bytes, std::string& error) {
  ReplacingFile file;
  if (!file.open(target, error)) return false;
  file.write(bytes.data(), bytes.size());
  return file.commit(error);
}

bool writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  return writeFileBytes(OutputTarget(path), bytes, error);
}

}  // namespace zent::engine
