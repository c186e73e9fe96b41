// The two branches of writeLossy, after its common checks of the channels
// and the rate (lossy.h).
#pragma once

#include <cstdint>
#include <string>

#include "engine/delivery/lossy.h"

namespace zent::engine {

bool writeMp3(const Audio& audio, int32_t kbps, int32_t vbr, const TagSet& tags, const std::string& encoderText,
              LossyFile& file, std::string& error);

bool writeAac(const Audio& audio, int32_t kbps, const TagSet& tags, const std::string& encoderText, LossyFile& file,
              std::string& error);

// The read-backs of a finished file (its bytes in `file`): decoded by our
// reader from the bytes in memory, checked against `audio` and measured
// into `file`. No copy is written anywhere, so neither a signal nor a crash
// can leave one behind.
bool readBackMp3(const Audio& audio, LossyFile& file, std::string& error);
bool readBackAac(const Audio& audio, LossyFile& file, std::string& error);

// The encoder's priming at this rate and bit rate, measured on one second
// of fixed noise sent through the encoder and the AAC reader.
bool measureAacPriming(int32_t rate, int32_t kbps, int64_t& priming, std::string& error);

}  // namespace zent::engine
