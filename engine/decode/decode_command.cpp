#include "engine/decode/decode.h"
#include "engine/foundations/output/output.h"

namespace zent::engine::decode {

int decodeCommand(int, char**) { return unavailableCommand("decode"); }

std::vector<std::string> listDecoders() {
  return {"wav", "aiff", "w64", "caf", "flac", "mp3", "aac", "alac", "vorbis", "opus"};
}

}  // namespace zent::engine::decode
