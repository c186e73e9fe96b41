// The render sub-command and what this installation can write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/delivery/aac_encoder.h"  // aacBitRates, for the version line

namespace zent::engine {

// zent-engine render ...: argc/argv exactly as main got them.
int renderCommand(int argc, char** argv);

// The render usage text, as its failure line and --help give it.
const char* renderUsage();

// The delivery formats this installation writes, in the order of the format
// table (delivery_formats.h): every PCM format, and each lossy one whose
// encoder works (lossyAvailable). Probed once per process.
std::vector<std::string> writableFormats();

}  // namespace zent::engine
