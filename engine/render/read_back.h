// The read-back comparison: a delivered file, decoded again, against the WAV
// bytes the encoder wrote, sample for sample and without tolerance (equal as
// doubles, so -0.0 equals 0.0, or both NaN). One pass; allocates only the
// message. Pure; any thread.
//
// Failure sentences:
//   the WAV view reader's message ("not a WAV file", ...)
//   R " channels of " Fr " frames read back, where " W " of " Fw " were written"
//   "frame " i ", channel " j ": " read " read back where " written " was written"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/audio/audio.h"

namespace zent::engine {

bool compareReadBack(const std::vector<uint8_t>& wav, const Audio& readBack, std::string& error);

}  // namespace zent::engine
