// The render sub-command and what this installation can write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine {

// zent-engine render ...: argc/argv exactly as main got them.
int renderCommand(int argc, char** argv);

// The output formats this installation writes, in the fixed order "wav",
// "bwf", "aiff", "flac", ["mp3"], ["aac"], "adm"; mp3 and aac only when their
// encoders work. Probed once per process.
std::vector<std::string> writableFormats();

// AAC bit rates in kb/s the AAC encoder accepts at 44100 Hz, ascending;
// empty when there is no AAC output.
std::vector<int32_t> aacBitRates();

}  // namespace zent::engine
