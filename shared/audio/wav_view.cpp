// Random access to the samples of a WAV image in memory.
#include "shared/audio/audio_read.h"
#include "shared/audio/byte_order.h"

namespace zent::engine {

namespace {

// Sample kinds of a WAV header as view format tags.
uint16_t formatTagOf(int32_t kind) {
  switch (kind) {
    case 1: return 3;
    case 2: return 6;
    case 3: return 7;
    default: return 1;
  }
}

}  // namespace

// The view is reset first, so a failure leaves it empty. On success it points into data without
// copying, so the block must outlive the view.
bool readWavView(const uint8_t* data, uint64_t size, WavView& view, std::string& error) {
  view = WavView{};
  using bytes::tagIs;
  // The size test comes first and keeps the tag reads inside the block.
  const bool wav = size >= 12 && (tagIs(data, "RIFF") || tagIs(data, "RF64") || tagIs(data, "BW64")) &&
                   tagIs(data + 8, "WAVE");
  if (!wav) {
    error = "not a WAV file";
    return false;
  }
  MemoryBytes source(data, size);
  AudioFileHeader header;
  if (!walkWavChunks(source, data, header, error)) return false;
  view.formatTag = formatTagOf(header.kind);
  view.channels = static_cast<uint16_t>(header.channels);
  view.bitsPerSample = static_cast<uint16_t>(8 * header.bytesPerSample);
  view.rate = static_cast<uint32_t>(header.rate);
  view.data = data + header.dataOffset;
  // Rounds down to whole frames: 10 bytes of 16-bit stereo give 2. The divisor is not zero,
  // because the walk refuses zero channels and accepts only listed sample sizes.
  view.frames = header.dataBytes / (static_cast<uint64_t>(header.channels) * header.bytesPerSample);
  view.channelMask = header.channelMask;
  return true;
}

// Presents the one sample to decodePcmToDouble as a single frame of a one-channel file. The caller
// keeps frame below frames and channel below channels.
double WavView::sample(uint64_t frame, int channel) const {
  const uint64_t bytesPerSample = bitsPerSample / 8;
  const uint8_t* p = data + bytesPerSample * (frame * channels + static_cast<uint64_t>(channel));
  AudioFileHeader header;
  header.channels = 1;
  header.bytesPerSample = static_cast<int32_t>(bytesPerSample);
  header.unsignedBytes = true;
  header.kind = formatTag == 3 ? 1 : formatTag == 6 ? 2 : formatTag == 7 ? 3 : 0;
  // These adjustments leave only sizes the decoder has a converter for; with another size it would
  // write nothing and the result would stay 0.
  if (header.kind == 0 && (bytesPerSample == 0 || bytesPerSample > 4)) header.bytesPerSample = 4;
  if (header.kind == 1) header.bytesPerSample = bitsPerSample == 64 ? 8 : 4;
  if (header.kind >= 2) header.bytesPerSample = 1;
  double value = 0.0;
  double* out = &value;
  decodePcmToDouble(header, p, 1, &out, 1);
  return value;
}

}  // namespace zent::engine
