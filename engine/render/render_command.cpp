#include "engine/foundations/output/output.h"
#include "engine/render/render.h"

namespace zent::engine {

int renderCommand(int, char**) { return unavailableCommand("render"); }

// No MP3 or AAC encoder is wired in yet.
std::vector<std::string> writableFormats() { return {"wav", "bwf", "aiff", "flac", "adm"}; }

std::vector<int32_t> aacBitRates() { return {}; }

}  // namespace zent::engine
