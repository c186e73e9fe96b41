// Helpers the FLAC, MP3 and Ogg readers share: emptying the audio, ID3v2
// tag skipping, and reservations and appends that turn running out of
// memory into a false result. These readers read through a byte source (a
// file or a block in memory), so one code path serves files, tests and
// fuzzing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/decode/decoded_file.h"
#include "shared/audio/bytes.h"

namespace zent::engine::decode::formats {

// Empties the audio: rate 0, no channels, no mask, memory returned.
void clearAudio(DecodedAudio& audio);

// The offset just after up to `maxTags` ID3v2 tags at the front of the source
// (0 when there are none). A tag's footer flag adds 10 bytes.
uint64_t skipId3v2Tags(Bytes& source, std::vector<uint8_t>& scratch, int maxTags);

// Gives every channel room for `frames` samples; false when memory ran out
// or the samples do not fit in the memory left (samplesFit).
bool reserveChannels(DecodedAudio& audio, uint64_t frames);

// Appends `count` samples taken every `stride` floats from `samples` (1 for
// a plain channel, the channel count for interleaved audio); false when
// memory ran out.
bool appendSamples(std::vector<float>& channel, const float* samples, uint64_t count, uint64_t stride);

}  // namespace zent::engine::decode::formats
