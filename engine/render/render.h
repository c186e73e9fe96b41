// The render sub-command and what this installation can write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/delivery/aac_encoder.h"  // aacBitRates, for the version line

namespace zent::engine {

// zent-engine render ...: argc/argv exactly as main got them.
int renderCommand(int argc, char** argv);

// The output formats this installation writes, in the fixed order "wav",
// "bwf", "aiff", "flac", ["mp3"], ["aac"], "adm"; mp3 and aac only when their
// encoders work. Probed once per process.
std::vector<std::string> writableFormats();

}  // namespace zent::engine
