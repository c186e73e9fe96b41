// The "bext" chunk of a Broadcast Wave file (version 2 layout with the
// loudness fields). Text fields are ASCII: UTF-8 characters become one "?",
// control bytes "?", and every field is cut or zero-filled to its width.
// Loudness figures go in as signed hundredths, 0x7FFF when not finite.
// Never fails; any thread (localtime_r).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundations/loudness/loudness.h"
#include "engine/render/delivery.h"

namespace zent::engine {

// The whole chunk, header and pad byte included.
std::vector<uint8_t> buildBextChunk(const BroadcastTags& broadcast, const LoudnessReport& after, int32_t rate,
                                    int32_t bits, int32_t channels, const std::string& encoderText,
                                    int64_t encodeTime);

// Appends exactly `width` bytes of `text` as described above; carriage
// returns and line feeds pass when keepLineEnds is set.
void appendBextText(std::vector<uint8_t>& out, const std::string& text, size_t width, bool keepLineEnds);

}  // namespace zent::engine
