/*
 * Turns planar float channels into a float WAV, either from a finished decode in one call or piece
 * by piece as audio arrives. One function builds the header for any length, so it serves both the
 * header first written for the expected length and the one for the length reached. open() must
 * come first: it sizes the block that write() interleaves into and that finish() borrows to move
 * samples. write() only returns false on failure; the sentence for the user comes from finish().
 */
#include "engine/decode/decoded_wav.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>


namespace zent::engine::decode {

namespace {

// Samples go out as the floats are held in memory.
static_assert(std::endian::native == std::endian::little);

constexpr uint64_t kBlockBytes = 1048576;

// Frames [0, n) of two planes interleaved into out four at a time; returns
// how many it wrote (n rounded down to a multiple of 4).
uint64_t interleavePair(const float* left, const float* right, uint64_t n, float* out) {
  typedef float Four __attribute__((vector_size(16)));
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Loads and stores go through memcpy because neither the planes nor the output need lie on the
    // 16-byte boundary a plain vector access would assume.
    Four a, b;
    std::memcpy(&a, left + i, sizeof a);
    std::memcpy(&b, right + i, sizeof b);
    // Indexes 4 to 7 select from b, so low is L0 R0 L1 R1 and high is L2 R2 L3 R3.
    const Four low = __builtin_shufflevector(a, b, 0, 4, 1, 5), high = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    std::memcpy(out + 2 * i, &low, sizeof low);
    std::memcpy(out + 2 * i + 4, &high, sizeof high);
  }
  return i;
}
// Keeps the RIFF size field within 32 bits: one byte below the threshold it is 2^32 - 85 + 48 =
// 2^32 - 37.
constexpr uint64_t kRf64Threshold = (uint64_t{1} << 32) - 84;
constexpr uint32_t kExtensionBytes = 24;  // of an extensible format chunk beyond the 16
// The IEEE float sub-format GUID after its first two bytes (3, 0).
constexpr uint8_t kFloatGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Appends header fields to a buffer sized for the longest header.
struct HeaderBytes {
  // The longest header is RF64 with the extension: 12 + 36 + 24 + 12 + 8 = 92, plus 24. tag() and
  // le() do not check the bound, so a new header field must be counted here too.
  uint8_t bytes[92 + kExtensionBytes] = {};
  size_t size = 0;

  void tag(const char* t) {
    for (int i = 0; i < 4; ++i) bytes[size++] = static_cast<uint8_t>(t[i]);
  }
  // Low byte first, dropping whatever lies above `count` bytes: le(0xFFFE, 2) stores FE FF.
  void le(uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes[size++] = static_cast<uint8_t>(value >> (8 * i));
  }
};

}  // namespace

std::vector<uint8_t> decodedWavHeader(uint32_t channels, uint64_t frames, int32_t rate, uint32_t mask) {
  const uint64_t dataBytes = frames * channels * 4;
  const bool extensible = mask != 0 && channels >= 3;
  const uint32_t extra = extensible ? kExtensionBytes : 0;
  const bool rf64 = dataBytes + extra >= kRf64Threshold;
  HeaderBytes h;
  h.tag(rf64 ? "RF64" : "RIFF");
  // The field counts what follows its own first 8 bytes: a 56-byte header leaves 48. RF64 holds
  // all ones here and the real size in ds64, where 92 - 8 = 84.
  h.le(rf64 ? 0xFFFFFFFF : dataBytes + 48 + extra, 4);
  h.tag("WAVE");
  if (rf64) {
    h.tag("ds64");
    // 8 + 8 + 8 + 4 bytes: the file size, the data size, the frame count and an empty table's
    // length.
    h.le(28, 4);
    h.le(dataBytes + 84 + extra, 8);
    h.le(dataBytes, 8);
    h.le(frames, 8);
    h.le(0, 4);
  }
  h.tag("fmt ");
  h.le(16 + extra, 4);
  h.le(extensible ? 0xFFFE : 3, 2);
  h.le(channels, 2);
  h.le(static_cast<uint32_t>(rate), 4);
  h.le(static_cast<uint64_t>(static_cast<uint32_t>(rate)) * channels * 4, 4);
  h.le(channels * 4, 2);
  h.le(32, 2);
  if (extensible) {
    h.le(22, 2);  // the extension's size
    h.le(32, 2);  // valid bits
    h.le(mask, 4);
    h.le(3, 2);
    for (uint8_t b : kFloatGuidTail) h.le(b, 1);
  }
  h.tag("fact");
  h.le(4, 4);
  // Only the low 32 bits fit. A larger count means at least 16 GiB of samples, so ds64 is present
  // and holds it whole.
  h.le(frames & 0xFFFFFFFF, 4);
  h.tag("data");
  h.le(rf64 ? 0xFFFFFFFF : dataBytes, 4);
  return std::vector<uint8_t>(h.bytes, h.bytes + h.size);
}

bool DecodedWavWriter::open(const OutputTarget& target, uint32_t channels, int32_t rate, uint32_t mask,
                            uint64_t expectedFrames, std::string& error) {
  if (channels < 1 || channels > static_cast<uint32_t>(kMaxChannels) || rate <= 0) {
    error = "no audio to write";
    return false;
  }
  channels_ = channels;
  rate_ = rate;
  mask_ = mask;
  frames_ = 0;
  expected_ = expectedFrames;
  try {
    // At most 1 MiB and no more than the expected audio needs: stereo gets up to 131072 frames,
    // but 1000 expected frames take just 2000 floats. Allocated before the file is opened, so
    // running out of memory here touches no file.
    buffer_.resize(std::min(std::max<uint64_t>(expectedFrames, 1), kBlockBytes / (channels * 4)) * channels);
  } catch (const std::bad_alloc&) {
    error = "not enough memory to write the audio";
    return false;
  }
  if (!file_.open(target, error)) return false;
  const std::vector<uint8_t> header = decodedWavHeader(channels, expectedFrames, rate, mask);
  headerBytes_ = header.size();
  file_.write(header.data(), header.size());  // a failure shows at finish
  return true;
}

bool DecodedWavWriter::write(const float* const* planes, uint64_t frames) {
  // More frames than expected: the block grows to its full size.
  const uint64_t full = kBlockBytes / (channels_ * 4);
  if (frames_ + frames > expected_ && buffer_.size() < full * channels_) buffer_.resize(full * channels_);
  const uint64_t room = buffer_.size() / channels_;
  bool ok = true;
  for (uint64_t first = 0; ok && first < frames;) {
    const uint64_t n = std::min(room, frames - first);
    // Stereo goes through the vector path first and the loop below finishes the remainder: for n =
    // 10 it starts at frame 8.
    uint64_t done = 0;
    if (channels_ == 2) done = interleavePair(planes[0] + first, planes[1] + first, n, buffer_.data());
    for (uint32_t c = 0; c < channels_; ++c) {
      const float* source = planes[c] + first;
      float* target = buffer_.data() + c;
      for (uint64_t i = done; i < n; ++i) target[i * channels_] = source[i];
    }
    ok = file_.write(reinterpret_cast<const uint8_t*>(buffer_.data()), n * channels_ * sizeof(float));
    first += n;
  }
  frames_ += frames;
  return ok;
}

bool DecodedWavWriter::finish(std::string& error) {
  const std::vector<uint8_t> header = decodedWavHeader(channels_, frames_, rate_, mask_);
  const uint64_t data = frames_ * channels_ * sizeof(float);
  const uint64_t from = headerBytes_, to = header.size();
  bool ok = true;
  // The lengths differ by the 36 bytes of ds64, when the expected and final sizes fall on
  // different sides of the RF64 threshold.
  if (from != to) {
    // Move the samples, from the end when they move up, from the start when down.
    auto* block = reinterpret_cast<uint8_t*>(buffer_.data());
    const uint64_t step = buffer_.size() * sizeof(float);
    for (uint64_t done = 0; ok && done < data;) {
      const uint64_t n = std::min(step, data - done);
      // Each write may cover only samples already moved or held in the block. With data = 10 and
      // step = 4, moving up visits offsets 6, 2, 0 and moving down 0, 4, 8.
      const uint64_t at = to > from ? data - done - n : done;
      ok = file_.readAt(from + at, block, n) && file_.writeAt(to + at, block, n);
      done += n;
    }
    // After a move down, the last 36 bytes are leftovers of the old position.
    if (ok && to < from) ok = file_.truncate(to + data);
  }
  // Comes after the move, since a longer header overwrites the place where the first samples
  // stood.
  if (ok && frames_ != expected_) file_.writeAt(0, header.data(), header.size());
  return file_.commit(error);
}

bool writeDecodedWav(const OutputTarget& target, const DecodedAudio& audio, std::string& error,
                     const std::function<void(double)>& progress) {
  const size_t channels = audio.channels.size();
  if (channels < 1 || channels > static_cast<size_t>(kMaxChannels) || audio.rate <= 0) {
    error = "no audio to write";
    return false;
  }
  const uint64_t frames = audio.channels[0].size();
  for (const auto& channel : audio.channels) {
    if (channel.size() != frames) {
      error = "channels of different lengths";
      return false;
    }
  }
  DecodedWavWriter writer;
  if (!writer.open(target, static_cast<uint32_t>(channels), audio.rate, audio.channelMask, frames, error)) return false;
  const uint64_t perBlock = kBlockBytes / (channels * 4);
  const float* planes[kMaxChannels];
  bool ok = true;
  // The audio is cut into the writer's own block size so that progress can be reported between
  // blocks.
  for (uint64_t first = 0; ok && first < frames;) {
    const uint64_t n = std::min(perBlock, frames - first);
    for (size_t c = 0; c < channels; ++c) planes[c] = audio.channels[c].data() + first;
    ok = writer.write(planes, n);
    first += n;
    if (ok && progress) progress(static_cast<double>(first) / static_cast<double>(frames));
  }
  return writer.finish(error);
}

}  // namespace zent::engine::decode
