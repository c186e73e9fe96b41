// The shared sample decoder of the Wave64 and CAF readers.
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/decode/pcm_containers.h"
#include "shared/audio/audio_read.h"
#include "shared/audio/large_pages.h"

namespace zent::engine::decode {

namespace {

constexpr uint64_t kBlockBytes = 1048576;

// Accepts up to 64 channels although fewer are supported, so that readPcmData can answer 33 to 64
// with the sentence about channels.
bool layoutReadable(const PcmLayout& l) {
  if (!std::isfinite(l.rate) || l.rate < kMinRate || l.rate > kMaxRate) return false;
  if (l.channels < 1 || l.channels > 64) return false;
  if (l.bytesPerSample < 1 || l.bytesPerSample > 8) return false;
  if (l.isFloat) return l.bytesPerSample == 4 || l.bytesPerSample == 8;
  return l.bytesPerSample <= 4;
}

}  // namespace

bool allocateChannels(DecodedAudio& audio, uint64_t count, uint64_t frames) {
  if (!samplesFit(count, roomFor(audio, frames))) {
    audio = DecodedAudio{};
    return false;
  }
  try {
    audio.channels.resize(static_cast<size_t>(count));
    audio.expected = frames;
    for (auto& channel : audio.channels) {
      channel.reserve(static_cast<size_t>(roomFor(audio, frames)));
      preferLargePages(channel);
    }
    // Both exceptions below are swallowed on purpose and fall through to the same cleanup, so the
    // caller sees one kind of failure and never half-built channels.
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  audio = DecodedAudio{};
  return false;
}

// The pointers are taken after the resize, which may move a channel's memory, and hold only until
// that channel grows again. The returned pointer is the storage of targets, so targets must
// outlive its use.
float* const* extendChannels(DecodedAudio& audio, uint64_t frames, std::vector<float*>& targets) {
  targets.resize(audio.channels.size());
  for (size_t c = 0; c < targets.size(); ++c) {
    std::vector<float>& channel = audio.channels[c];
    const size_t base = channel.size();
    channel.resize(base + static_cast<size_t>(frames));
    targets[c] = channel.data() + base;
  }
  return targets.data();
}

bool readPcmData(RangeReader& file, uint64_t offset, uint64_t length, const PcmLayout& layout,
                 DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason, std::string& error) {
  audio = DecodedAudio{};
  if (!layoutReadable(layout)) return false;
  if (layout.channels > static_cast<uint32_t>(kMaxChannels)) {
    setFailure(reason, error, kUnsupported, tooManyChannelsMessage(layout.channels));
    return false;
  }
  const uint64_t frameBytes = uint64_t{layout.channels} * layout.bytesPerSample;
  // An offset past the end counts as no bytes, which also keeps the subtraction from wrapping.
  // With 4-byte frames, a file of 1000 bytes, offset 44 and length 2000, 956 bytes are present:
  // 239 frames, cutShort set and declaredFrames 500.
  const uint64_t present = offset <= file.size() ? std::min(length, file.size() - offset) : 0;
  const uint64_t frames = present / frameBytes;
  if (present < length || present % frameBytes != 0) {
    info.cutShort = true;
    info.declaredFrames = length / frameBytes;
  }
  if (!allocateChannels(audio, layout.channels, frames)) {
    setFailure(reason, error, kUnsupported, kOutOfMemorySentence);
    return false;
  }
  audio.rate = static_cast<int32_t>(std::lround(layout.rate));
  audio.channelMask = layout.channelMask;
  // Looks at the declared length, not the frames found: a chunk cut down to nothing is not an
  // empty one.
  info.declaredEmpty = length == 0;
  if (frames == 0) return true;

  // The common decoder scales integers by their width; a narrower bit depth
  // is an exact power-of-two scale on top.
  AudioFileHeader header;
  header.kind = layout.isFloat ? 1 : 0;
  header.channels = static_cast<int32_t>(layout.channels);
  header.bytesPerSample = static_cast<int32_t>(layout.bytesPerSample);
  header.bigEndian = !layout.littleEndian;
  header.unsignedBytes = layout.unsignedBytes;
  const int widthBits = static_cast<int>(8 * layout.bytesPerSample);
  // For 20-bit samples in 3 bytes the decoder divides by 2^23; the factor 2^(24-20) = 16 makes
  // that 2^19, as PcmLayout asks. A bit depth of 0, or one not below the width, leaves the factor
  // at 1.
  const float scale = (!layout.isFloat && layout.bits >= 1 && static_cast<int>(layout.bits) < widthBits)
                          ? std::ldexp(1.0f, widthBits - static_cast<int>(layout.bits))
                          : 1.0f;

  // Blocks hold whole frames, so no frame is split between two reads: 6-byte frames give 174,762
  // per block.
  const uint64_t perBlock = std::max<uint64_t>(1, kBlockBytes / frameBytes);
  std::vector<float*> targets(layout.channels);
  for (uint64_t first = 0; first < frames;) {
    const uint64_t n = std::min(perBlock, frames - first);
    const uint8_t* bytes = file.readRange(offset + first * frameBytes, n * frameBytes);
    if (!bytes) {
      audio = DecodedAudio{};
      setFailure(reason, error, kDamaged, kUnreadableSentence);
      return false;
    }
    // The targets are fetched anew for each block, since growing a channel may move it.
    decodePcmToFloat(header, bytes, n, extendChannels(audio, n, targets), targets.size());
    if (scale != 1.0f) {
      for (float* target : targets) {
        for (uint64_t i = 0; i < n; ++i) target[i] *= scale;
      }
    }
    first += n;
    // Stops here without setting a class or sentence; when the limits were the cause,
    // decodeAudioFile fills them in from its CheckedSink.
    if (!passOn(audio)) return false;
  }
  return true;
}

bool beginPcmFile(const std::string& path, const char* format, RangeReader& file, DecodedAudio& audio,
                  DecodedFileInfo& info, DecodeReason& reason, std::string& error) {
  audio = DecodedAudio{};
  reason = kNone;
  info.format = format;
  if (file.open(path)) return true;
  setCannotOpen(path, reason, error);
  return false;
}

// Call it only after a successful readPcmData: rate, channels and frames come from the decoded
// audio, and just the codec's name from the layout.
void finishPcmFile(const PcmLayout& layout, const DecodedAudio& audio, DecodedFileInfo& info) {
  info.codec = layout.isFloat ? "PCM float" : "PCM";
  info.nativeRate = static_cast<uint32_t>(audio.rate);
  info.channels = static_cast<int32_t>(audio.channels.size());
  info.frames = decodedFrames(audio);
}

}  // namespace zent::engine::decode
