// Folding a source of more than two channels to mono or stereo.
#pragma once

#include <cstdint>

namespace zent::engine {

// Folds `frames` frames of `inChannels` float channels into out[0] (mono when
// outChannels is 1) or out[0] and out[1] (stereo otherwise). Quad is L R Ls Rs,
// six channels L R C LFE Ls Rs (the LFE is dropped); any other count copies
// channel 0 (and 1). Results are bit-exact for the fixed order of operations.
// Does not allocate; destinations must not overlap the inputs.
void foldChannels(int32_t outChannels, const float* const* in, int32_t inChannels, int64_t frames, float* const* out);

}  // namespace zent::engine
