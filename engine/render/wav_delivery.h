// WAV, RF64 and BWF delivery files, rebuilt from the WAV encoder's bytes.
//
// rewrapWav keeps the encoder's "fmt ", "fact" and "data" chunks byte for
// byte, puts the leading chunks (a BWF's "bext") between the header and
// "fmt ", the trailing chunks (LIST/INFO, "id3 ") after "data", and decides
// again from the final size whether the file is RIFF or RF64 (an RF64 input
// stays RF64). The output is reserved at its exact size before anything is
// copied. Pure; any thread.
//
// Failure sentences:
//   "not a WAV file"                     not a RIFF or RF64 "WAVE" image of 12 bytes or more
//   "a WAV without its fmt or data"
//   "a WAV chunk runs past its end"
//   "the WAV's data runs past its end"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine {

using Chunk = std::vector<uint8_t>;  // one whole RIFF chunk: header, body, pad byte

bool rewrapWav(const std::vector<uint8_t>& wav, const std::vector<Chunk>& leading,
               const std::vector<Chunk>& trailing, std::vector<uint8_t>& out, std::string& error);

// rewrapWav with the RIFF size from which a file becomes RF64 (2^32 for
// deliveries); smaller limits let the RF64 layout be checked on small data.
bool rewrapWavWithLimit(const std::vector<uint8_t>& wav, const std::vector<Chunk>& leading,
                        const std::vector<Chunk>& trailing, std::vector<uint8_t>& out, std::string& error,
                        uint64_t rf64From);

}  // namespace zent::engine
