/*
 * Turns channels of doubles into the bytes of a WAV file, either whole in memory (encodeWav, and
 * writeWav on top of it) or a stretch at a time into a file (writeWavPlanes). Both routes call
 * planWav first, which refuses shapes the header fields cannot hold and fixes the sizes, then
 * appendWavHeader, then encodeSamples with that same layout. encodeSamples knows its destination
 * only as a callback, so both routes give the same bytes. Nothing is shared between calls: the
 * integer encoder lives for one encodeSamples run.
 */
#include "engine/foundations/audio/wav_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/foundations/audio/pcm_encoder.h"
#include "engine/foundations/audio/replacing_file.h"
#include "engine/foundations/memory/memory_limit.h"
#include "shared/audio/large_pages.h"

namespace zent::engine {

namespace {

// Indexed by the format's number, so the format must be checked against 0-3 before any lookup.
constexpr uint32_t kBytesPerSample[] = {2, 3, 4, 8};  // by format
// The 8 bytes of chunk name and size, plus the 28-byte body appendWavHeader writes.
constexpr uint64_t kDs64ChunkBytes = 36;
// These 14 bytes follow the two bytes of the format code; together they fill the 16-byte subformat
// field.
constexpr uint8_t kSubFormatTail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                      0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Low half first, so the eight bytes run from least to most significant.
void appendLe64(std::vector<uint8_t>& out, uint64_t value) {
  appendLe32(out, static_cast<uint32_t>(value));
  appendLe32(out, static_cast<uint32_t>(value >> 32));
}

// File position k takes record channel map[k] (recordChannel).
std::vector<uint16_t> channelMap(size_t channels, uint32_t mask) {
  std::vector<uint16_t> map(channels);
  // The cast to 16 bits loses nothing, because planWav has refused more than 65535 channels. For
  // 7.1 with mask 0x63F the map is 0, 1, 2, 3, 6, 7, 4, 5.
  for (size_t k = 0; k < channels; ++k) map[k] = static_cast<uint16_t>(recordChannel(k, channels, mask));
  return map;
}

template <int N>
void storeLe(uint8_t* p, uint64_t value) {
  for (int i = 0; i < N; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Float samples of type F (double or float) of frames [first, first + n)
// into `p`, each channel into its place in the frames.
template <typename F, typename Bits>
void encodeFloats(const AudioPlanes& audio, const std::vector<uint16_t>& map, size_t first, size_t n, uint8_t* p) {
  const size_t channels = map.size();
  // Each channel is written in one pass that hops from frame to frame. With stereo 32-bit floats
  // the stride is 8, so channel 1 fills offsets 4, 12, 20 and so on.
  const size_t stride = channels * sizeof(F);
  for (size_t k = 0; k < channels; ++k) {
    const double* x = audio.channels[map[k]] + first;
    uint8_t* q = p + k * sizeof(F);
    for (size_t i = 0; i < n; ++i, q += stride) {
      // For float this rounds to single precision; for double it changes nothing.
      const F value = static_cast<F>(x[i]);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(q, &value, sizeof value);  // already the file's byte order
      } else {
        Bits bits;
        std::memcpy(&bits, &value, sizeof bits);
        storeLe<sizeof(F)>(q, bits);
      }
    }
  }
}

// Integer samples of frames [first, first + n) into `p`, frame by frame.
template <int Bytes>
void encodeIntegers(const AudioPlanes& audio, const std::vector<uint16_t>& map, IntegerEncoder& encoder, size_t first,
                    size_t n, uint8_t* p) {
  const size_t channels = map.size();
  // The encoder carries its state from sample to sample, so the order of these loops is part of
  // the output. It is told the file position k, not the record channel map[k].
  for (size_t i = first; i < first + n; ++i) {
    for (size_t k = 0; k < channels; ++k, p += Bytes) {
      // Going through uint32_t keeps the two's complement bits, and storeLe takes the low bytes:
      // -2 in 24 bits is stored as FE FF FF.
      storeLe<Bytes>(p, static_cast<uint32_t>(encoder.encode(audio.channels[map[k]][i], k)));
    }
  }
}

// Hands the samples to `put` (bytes, count), a stretch of frames at a time
// laid out in a small buffer that stays in the cache: the large output is
// written once, never cleared first.
template <typename Put>
void encodeSamples(const AudioPlanes& audio, const WavLayout& layout, int32_t format, int32_t dither, uint32_t seed,
                   Put&& put) {
  constexpr size_t kStretchBytes = 16384;
  constexpr size_t kStretchFrames = 512;
  const std::vector<uint16_t> map = channelMap(layout.channels, audio.channelMask);
  const size_t frameBytes = layout.channels * layout.bytesPerSample;
  // As many whole frames as fit in 16384 bytes, but from 1 to 512. Stereo 24-bit frames of 6 bytes
  // would allow 2730 and get 512; 12 channels of 64-bit floats, 96 bytes a frame, get 170. The
  // inner max avoids dividing by zero when there are no channels.
  const size_t stretch = std::clamp<size_t>(kStretchBytes / std::max<size_t>(frameBytes, 1), 1, kStretchFrames);
  std::vector<uint8_t> buffer(std::min<uint64_t>(stretch, layout.frames) * frameBytes);
  const bool integer = format == kWavInt16 || format == kWavInt24;
  // Made once, outside the loop, so that dither and shaping run on across stretch borders. Float
  // formats never call it, so it is then given no channels.
  IntegerEncoder encoder(format == kWavInt24 ? 24 : 16, integer ? dither : kNoDither, seed, audio.rate,
                         integer ? layout.channels : 0);
  for (size_t i0 = 0; i0 < layout.frames; i0 += stretch) {
    // The last stretch may be shorter; only its n frames are handed on, not the whole buffer.
    const size_t n = std::min<size_t>(stretch, layout.frames - i0);
    uint8_t* p = buffer.data();
    if (format == kWavFloat64) encodeFloats<double, uint64_t>(audio, map, i0, n, p);
    else if (format == kWavFloat32) encodeFloats<float, uint32_t>(audio, map, i0, n, p);
    else if (format == kWavInt24) encodeIntegers<3>(audio, map, encoder, i0, n, p);
    else encodeIntegers<2>(audio, map, encoder, i0, n, p);
    put(p, n * frameBytes);
  }
}

// Copies pointers, not samples, so the audio must outlive the result and its channels must not be
// resized meanwhile. Every channel is later read for audio.frames() samples, which is why
// encodeWav compares the lengths first.
AudioPlanes planesOf(const Audio& audio) {
  AudioPlanes planes{audio.rate, {}, audio.frames(), audio.channelMask};
  for (const std::vector<double>& channel : audio.channels) planes.channels.push_back(channel.data());
  return planes;
}

}  // namespace

void appendLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void appendLe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Counting the shift down puts the high byte first: 0x12345678 becomes 12 34 56 78.
void appendBe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void appendBe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Copies exactly four characters and no terminator, so code must hold at least four.
void appendFourCC(std::vector<uint8_t>& out, const char* code) { out.insert(out.end(), code, code + 4); }

bool planWav(uint64_t channels, uint64_t frames, int32_t format, int32_t rate, uint32_t mask, WavLayout& layout,
             std::string& error) {
  // Cleared first, so a refused plan leaves a default layout rather than an earlier one.
  layout = WavLayout{};
  if (format < kWavInt16 || format > kWavFloat64) {
    error = "an unknown sample format (" + std::to_string(format) + ")";
    return false;
  }
  const uint32_t b = kBytesPerSample[format];
  // Checked before the multiplication below, which therefore cannot overflow.
  if (channels > 0xFFFF) {
    error = "too many channels for a WAV file (" + std::to_string(channels) + ")";
    return false;
  }
  // The frame size is a 16-bit header field: 64-bit floats, at 8 bytes each, allow at most 8191
  // channels.
  if (channels * b > 0xFFFF) {
    error = "a frame too large for a WAV file (" + std::to_string(channels) + " channels of " + std::to_string(b) +
            " bytes)";
    return false;
  }
  // Must come before the cast to uint64_t below, which would turn a negative rate into a huge one.
  if (rate < 0) {
    error = "a negative sample rate (" + std::to_string(rate) + " Hz)";
    return false;
  }
  if (channels * b * static_cast<uint64_t>(rate) > 0xFFFFFFFF) {
    error = "a sample rate too high for a WAV file (" + std::to_string(rate) + " Hz)";
    return false;
  }
  layout.bytesPerSample = b;
  layout.channels = channels;
  layout.frames = frames;
  layout.floatFormat = format == kWavFloat32 || format == kWavFloat64;
  layout.formatBytes = mask ? 40 : 16;
  layout.dataBytes = uint64_t{b} * frames * channels;
  // The bytes between the 8-byte file prefix and the samples, without ds64: 4 for WAVE, 8 each for
  // the fmt and data chunk heads, the fmt body, and 12 more for the fact chunk of floats.
  // appendWavHeader repeats this sum, so a change to the chunks must be made in both.
  const uint64_t h = layout.formatBytes + (layout.floatFormat ? 32 : 20);
  // The ds64 chunk is counted even when it is not written, so the switch comes 36 bytes early. For
  // 16-bit samples without a mask h is 36, and RF64 starts at 4294967224 data bytes.
  layout.rf64 = layout.dataBytes + h + kDs64ChunkBytes >= (uint64_t{1} << 32);
  // For 16-bit samples without a mask and below the RF64 limit: 8 + 36 = 44.
  layout.headerBytes = 8 + h + (layout.rf64 ? kDs64ChunkBytes : 0);
  return true;
}

void appendWavHeader(std::vector<uint8_t>& out, const WavLayout& layout, int32_t rate, uint32_t mask) {
  const uint64_t h = layout.formatBytes + (layout.floatFormat ? 32 : 20);
  const uint32_t b = layout.bytesPerSample;
  appendFourCC(out, layout.rf64 ? "RF64" : "RIFF");
  // In RF64 the 32-bit size fields hold all ones, and the real sizes stand in ds64, which has to
  // be the first chunk after WAVE.
  appendLe32(out, layout.rf64 ? 0xFFFFFFFF : static_cast<uint32_t>(layout.dataBytes + h));
  appendFourCC(out, "WAVE");
  if (layout.rf64) {
    appendFourCC(out, "ds64");
    // The body: three 64-bit values and a 32-bit table length, here 0, make 28 bytes.
    appendLe32(out, 28);
    appendLe64(out, layout.dataBytes + h + kDs64ChunkBytes);
    appendLe64(out, layout.dataBytes);
    appendLe64(out, layout.frames);
    appendLe32(out, 0);
  }
  appendFourCC(out, "fmt ");
  appendLe32(out, layout.formatBytes);
  // With a mask the tag only announces the extension; the real code, 3 for floats or 1 for
  // integers, then opens the subformat field.
  appendLe16(out, mask ? 0xFFFE : layout.floatFormat ? 3 : 1);
  appendLe16(out, static_cast<uint16_t>(layout.channels));
  appendLe32(out, static_cast<uint32_t>(rate));
  appendLe32(out, static_cast<uint32_t>(layout.channels * b * static_cast<uint64_t>(rate)));
  appendLe16(out, static_cast<uint16_t>(layout.channels * b));
  appendLe16(out, static_cast<uint16_t>(8 * b));
  if (mask) {
    // Bytes that follow this field: 2 for the valid bits, 4 for the mask and 16 for the subformat.
    // With the 16 basic bytes and this field's own 2, that gives the 40 of formatBytes.
    appendLe16(out, 22);
    appendLe16(out, static_cast<uint16_t>(8 * b));
    appendLe32(out, mask);
    out.push_back(layout.floatFormat ? 0x03 : 0x01);
    out.push_back(0x00);
    out.insert(out.end(), std::begin(kSubFormatTail), std::end(kSubFormatTail));
  }
  if (layout.floatFormat) {
    appendFourCC(out, "fact");
    appendLe32(out, 4);
    appendLe32(out, static_cast<uint32_t>(layout.frames));
  }
  appendFourCC(out, "data");
  appendLe32(out, layout.rf64 ? 0xFFFFFFFF : static_cast<uint32_t>(layout.dataBytes));
}

bool encodeWav(const Audio& audio, int32_t format, int32_t dither, uint32_t seed, std::vector<uint8_t>& out,
               std::string& error) {
  out.clear();
  if (!checkChannelLengths(audio, error)) return false;
  WavLayout layout;
  if (!planWav(audio.channels.size(), audio.frames(), format, audio.rate, audio.channelMask, layout, error)) {
    return false;
  }
  // The file is made whole in memory: the memory left is asked first, since
  // reserved pages are only charged as they are filled.
  if (!fitsInMemory(static_cast<double>(layout.headerBytes) + static_cast<double>(layout.dataBytes))) {
    error = "not enough memory to encode the audio";
    return false;
  }
  try {
    // Reserving the exact final size keeps the appends below from moving the buffer or needing a
    // second one beside it.
    out.reserve(layout.headerBytes + layout.dataBytes);
    preferLargePages(out);
    appendWavHeader(out, layout, audio.rate, audio.channelMask);
    encodeSamples(planesOf(audio), layout, format, dither, seed,
                  [&out](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  } catch (const std::bad_alloc&) {
    out = {};
    error = "not enough memory to encode the audio";
    return false;
  } catch (const std::length_error&) {
    // reserve throws length_error for a size beyond what a vector can hold; the caller gets the
    // same sentence and an empty result, never a partial file.
    out = {};
    error = "not enough memory to encode the audio";
    return false;
  }
  return true;
}

bool writeWav(const OutputTarget& target, const Audio& audio, int32_t format, int32_t dither, uint32_t seed,
              std::string& error) {
  // encodeWav lets zero channels and a rate of 0 through, so the refusal has to stand here.
  if (audio.channels.empty() || audio.rate <= 0) {
    error = "no audio to write";
    return false;
  }
  std::vector<uint8_t> bytes;
  // The target is not touched until encoding has succeeded.
  if (!encodeWav(audio, format, dither, seed, bytes, error)) return false;
  return writeFileBytes(target, bytes, error);
}

bool writeWav(const std::string& path, const Audio& audio, int32_t format, int32_t dither, uint32_t seed,
              std::string& error) {
  return writeWav(OutputTarget(path), audio, format, dither, seed, error);
}

bool writeWavPlanes(const OutputTarget& target, const AudioPlanes& audio, int32_t format, int32_t dither,
                    uint32_t seed, std::string& error) {
  if (audio.channels.empty() || audio.rate <= 0) {
    error = "no audio to write";
    return false;
  }
  WavLayout layout;
  // Planned before the file is opened, so a refused shape creates nothing. Channel lengths cannot
  // be checked through bare pointers: the caller must make sure each one covers audio.frames
  // samples.
  if (!planWav(audio.channels.size(), audio.frames, format, audio.rate, audio.channelMask, layout, error)) {
    return false;
  }
  ReplacingFile file;
  if (!file.open(target, error)) return false;
  try {
    std::vector<uint8_t> header;
    appendWavHeader(header, layout, audio.rate, audio.channelMask);
    file.write(header.data(), header.size());
    encodeSamples(audio, layout, format, dither, seed, [&file](const uint8_t* p, size_t n) { file.write(p, n); });
  } catch (const std::bad_alloc&) {
    error = "not enough memory to encode the audio";
    return false;  // the file, unfinished, is discarded
  }
  // Only a successful commit puts the new file under the target's name, so its result is the
  // result of the whole write.
  return file.commit(error);
}

}  // namespace zent::engine
