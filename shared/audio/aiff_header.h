// The AIFF / AIFF-C chunk walk behind readAudioHeader; internal to the
// audio file unit. Failure sentences as in audio_read.h.
#pragma once

#include <string>

#include "shared/audio/audio_read.h"

namespace zent::engine {

bool walkAiffChunks(Bytes& source, bool aifc, AudioFileHeader& header, std::string& error);

}  // namespace zent::engine
