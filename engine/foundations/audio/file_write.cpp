// Whole-file writes that never leave a partial file under the final name.
#include "engine/foundations/audio/replacing_file.h"
#include "engine/foundations/audio/wav_writer.h"

namespace zent::engine {

bool writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  ReplacingFile file;
  if (!file.open(path, error)) return false;
  file.write(bytes.data(), bytes.size());
  return file.commit(error);
}

}  // namespace zent::engine
