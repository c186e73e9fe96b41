// The channel layouts the readers know, as WAVE channel masks of the
// channels in the order a reader delivers them (file channel k is the k-th
// speaker the mask sets). A layout whose channels come in another order
// than WAVE's, or that names a speaker WAVE has no bit for, gives 0: the
// decoded file then carries no mask rather than a wrong one.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include "shared/audio/bytes.h"

namespace zent::engine::decode {

// FLAC's channel assignment for 3 to 8 channels when the stream names none:
// L R C; L R Ls Rs; L R C Ls Rs; L R C LFE Ls Rs; L R C LFE Cs Ls Rs;
// L R C LFE Lb Rb Ls Rs (0x7, 0x33, 0x607, 0x60F, 0x70F, 0x63F). 0 otherwise.
uint32_t flacDefaultMask(uint32_t channels);

// The mask of a FLAC comment "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x..." (the
// name in any case, the value hexadecimal after "0x"), or false when the
// comment is another or its value does not read.
bool flacCommentMask(const uint8_t* comment, uint32_t length, uint32_t& mask);

// The layouts of Vorbis (and Opus of mapping family 1) for 3 to 8 channels,
// once put in WAVE order: 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F. 0 otherwise.
uint32_t vorbisMask(uint32_t channels);

// The mask of a Core Audio channel layout (the body of a CAF "chan" or an
// AIFF "CHAN" chunk, big-endian): a bitmap, channel descriptions whose
// speakers come in WAVE order, or one of the tags in WAVE order (3.0, quad,
// 4.0, 5.0, 5.1, 6.1 and 7.1 of the MPEG family). 0 for anything else, or
// when the layout describes another channel count than `channels`.
uint32_t coreAudioLayoutMask(const uint8_t* layout, uint64_t bytes, uint32_t channels);

// The Core Audio layout of an AIFF or AIFF-C source's "CHAN" chunk, as
// coreAudioLayoutMask reads it; 0 without one.
uint32_t aiffChannelMask(Bytes& source, uint32_t channels);

}  // namespace zent::engine::decode
