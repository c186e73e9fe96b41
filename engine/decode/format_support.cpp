/*
 * Steps over leading ID3v2 tags by their headers alone, never reading a tag's body, and turns
 * failed allocations into false so a reader can report them without catching exceptions itself.
 */
#include "engine/decode/format_support.h"

#include <new>
#include <stdexcept>

namespace zent::engine::decode::formats {

void clearAudio(DecodedAudio& audio) {
  audio.rate = 0;
  audio.channelMask = 0;
  // Swapping with an empty temporary gives the storage back; clear() would keep the capacity.
  std::vector<std::vector<float>>().swap(audio.channels);
}

uint64_t skipId3v2Tags(Bytes& source, std::vector<uint8_t>& scratch, int maxTags) {
  uint64_t start = 0;
  for (int tag = 0; tag < maxTags && start <= source.size && source.size - start >= 10; ++tag) {
    const uint8_t* b = source.get(start, 10, scratch);
    if (!b || b[0] != 'I' || b[1] != 'D' || b[2] != '3') break;
    if ((b[6] | b[7] | b[8] | b[9]) & 0x80) break;
    // Seven bits per size byte: 00 00 02 01 is 2 x 128 + 1 = 257, so the next tag would start 267
    // bytes on, or 277 with a footer.
    const uint64_t body = (uint64_t{b[6]} << 21) | (uint64_t{b[7]} << 14) | (uint64_t{b[8]} << 7) | b[9];
    start += body + 10 + ((b[5] & 0x10) ? 10 : 0);
  }
  // A tag may claim more than the source holds, so the result can lie past its end and callers
  // must clamp it.
  return start;
}

bool reserveChannels(DecodedAudio& audio, uint64_t frames) {
  if (frames == 0) return true;
  if (!samplesFit(audio.channels.size(), frames)) return false;
  try {
    for (auto& channel : audio.channels) channel.reserve(frames);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool appendSamples(std::vector<float>& channel, const float* samples, uint64_t count, uint64_t stride) {
  try {
    const size_t base = channel.size();
    channel.resize(base + count);
    float* out = channel.data() + base;
    for (uint64_t k = 0; k < count; ++k) out[k] = samples[k * stride];
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace zent::engine::decode::formats
