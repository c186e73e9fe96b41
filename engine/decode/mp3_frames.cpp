/*
 * Locates MPEG audio frames by their headers and has libmpg123 decode them singly. Compressed data
 * can imitate a header, so a candidate is judged by the headers that follow it before its position
 * is accepted. The search keeps no state, while the decoder's handle carries data from frame to
 * frame, so frames must be fed in stream order. Decoding repeats the search on the bytes given and
 * feeds the library exactly the frame found.
 */
#include "engine/decode/mp3_frames.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zent::engine::decode {
namespace {

// kbit/s by [MPEG-1 ? 0 : 1][layer bits 3 = I, 2 = II, 1 = III][index].
constexpr int16_t kBitrates[2][4][16] = {
    {{0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}},
    {{0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0}},
};
// MPEG-1 rates; MPEG-2 halves them and MPEG-2.5 quarters them, so index 0 means 44100, 22050 or
// 11025.
constexpr int32_t kRates[3] = {44100, 48000, 32000};

// Frames that must follow a candidate header, in step, before it is taken.
constexpr int kFollowingFrames = 3;
// How far a free-format frame's next header is looked for.
constexpr size_t kFreeFormatReach = 4096;

int version(const uint8_t* h) { return (h[1] >> 3) & 3; }  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
int layer(const uint8_t* h) { return (h[1] >> 1) & 3; }    // 3 I, 2 II, 1 III
bool freeFormat(const uint8_t* h) { return (h[2] >> 4) == 0; }

// Refuses the reserved version, layer, bitrate and rate values. The other helpers rely on this:
// rate index 3 would read past the end of kRates.
bool isHeader(const uint8_t* h) {
  return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && version(h) != 1 && layer(h) != 0 && (h[2] >> 4) != 15 &&
         ((h[2] >> 2) & 3) != 3;
}

int32_t rateOf(const uint8_t* h) {
  const int32_t base = kRates[(h[2] >> 2) & 3];
  return version(h) == 3 ? base : version(h) == 2 ? base / 2 : base / 4;
}

int channelsOf(const uint8_t* h) { return (h[3] >> 6) == 3 ? 1 : 2; }

// Bytes of a frame with a stated bitrate (0 for free format).
size_t frameLength(const uint8_t* h) {
  const int kbps = kBitrates[version(h) == 3 ? 0 : 1][layer(h)][h[2] >> 4];
  const int32_t rate = rateOf(h);
  const int padding = (h[2] >> 1) & 1;
  if (kbps == 0) return 0;
  if (layer(h) == 3) return static_cast<size_t>((12000 * kbps / rate + padding) * 4);
  // These frames carry 576 samples, half of MPEG-1 Layer III, hence half the factor.
  if (layer(h) == 1 && version(h) != 3) return static_cast<size_t>(72000 * kbps / rate + padding);
  // 128 kbit/s at 44100 Hz gives 417 bytes, or 418 with padding.
  return static_cast<size_t>(144000 * kbps / rate + padding);
}

// Same stream: version, layer, rate and the free-format state agree.
bool inStep(const uint8_t* a, const uint8_t* b) {
  // The masks leave out the CRC bit, bitrate, padding and channel mode, which may differ between
  // frames of one stream.
  return isHeader(b) && ((a[1] ^ b[1]) & 0xFE) == 0 && ((a[2] ^ b[2]) & 0x0C) == 0 && freeFormat(a) == freeFormat(b);
}

enum class Candidate { kTaken, kRejected, kIncomplete };

// Judges the header at `at`; on kTaken `length` is the frame's byte count.
Candidate judge(const uint8_t* data, size_t size, size_t at, size_t& length) {
  const uint8_t* h = data + at;
  // Free format states no bitrate, so the length can only be measured as the distance to the next
  // header in step.
  if (freeFormat(h)) {
    const size_t reach = std::min(size, at + kFreeFormatReach);
    for (size_t next = at + 4; next + 4 <= reach; ++next) {
      if (inStep(h, data + next)) {
        length = next - at;
        return Candidate::kTaken;
      }
    }
    // If the block ended before the full reach, more bytes may still show the next header;
    // otherwise the candidate is false.
    return reach == size ? Candidate::kIncomplete : Candidate::kRejected;
  }
  length = frameLength(h);
  if (at + length > size) return Candidate::kIncomplete;
  size_t next = at + length;
  for (int k = 0; k < kFollowingFrames; ++k) {
    // The block ends before the next header can be checked, so the checks made so far suffice.
    // This lets the last frames of a stream be taken.
    if (next + 4 > size) return Candidate::kTaken;
    if (!inStep(h, data + next)) return Candidate::kRejected;
    const size_t step = frameLength(data + next);
    if (step == 0) return Candidate::kRejected;
    next += step;
  }
  return Candidate::kTaken;
}

void setUpLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

}  // namespace

// Owns the mpg123 handle, which is null whenever the last open failed; ready() tests just that.
struct Mp3FrameDecoder::Library {
  mpg123_handle* handle = nullptr;
  ~Library() {
    if (handle) mpg123_delete(handle);
  }
  // Doubles as the reset: a new handle replaces the old one, and with it all decoding history.
  bool open() {
    if (handle) mpg123_delete(handle);
    handle = mpg123_new(nullptr, nullptr);
    if (!handle) return false;
    // MPG123_IGNORE_INFOFRAME makes the library treat a Xing or LAME frame as ordinary audio,
    // leaving its meaning to the caller.
    const long flags = MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME | MPG123_NO_READAHEAD;
    // All output formats are cleared first, then 32-bit float alone is allowed at each supported
    // rate, so the bytes copied out later are floats.
    bool ok = mpg123_param(handle, MPG123_FLAGS, flags, 0) == MPG123_OK && mpg123_format_none(handle) == MPG123_OK;
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; ok && i < count; ++i) {
      ok = mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) == MPG123_OK;
    }
    ok = ok && mpg123_open_feed(handle) == MPG123_OK;
    if (!ok) {
      mpg123_delete(handle);
      handle = nullptr;
    }
    return ok;
  }
};

int32_t mp3FrameSamples(const uint8_t* header) {
  if (layer(header) == 3) return 384;
  if (layer(header) == 1 && version(header) != 3) return 576;
  return 1152;
}

Mp3FrameDecoder::Mp3FrameDecoder() : library_(new (std::nothrow) Library) {
  // Runs before open, since older mpg123 releases need mpg123_init before a handle is made.
  setUpLibraryOnce();
  if (library_) library_->open();
}

Mp3FrameDecoder::~Mp3FrameDecoder() = default;

bool Mp3FrameDecoder::ready() const { return library_ && library_->handle; }

void Mp3FrameDecoder::reset() {
  if (library_) library_->open();
}

int32_t findMp3Frame(const uint8_t* data, size_t length, Mp3FrameInfo& info) {
  info = {};
  size_t at = 0;
  size_t frame = 0;
  bool found = false;
  for (; at + 4 <= length; ++at) {
    if (!isHeader(data + at)) continue;
    const Candidate verdict = judge(data, length, at, frame);
    if (verdict == Candidate::kTaken) {
      found = true;
      break;
    }
    // A true frame may begin here, so the search stops and does not pass over it; the caller
    // should return with more bytes from this position.
    if (verdict == Candidate::kIncomplete) break;
  }
  if (!found) {
    // With 100 bytes and no header, the search ends at 97: those can go, while the last three
    // might begin a header.
    info.frameBytes = static_cast<int64_t>(std::min(at, length));
    return 0;
  }
  const uint8_t* header = data + at;
  info.frameOffset = static_cast<int64_t>(at);
  info.frameBytes = static_cast<int64_t>(at + frame);
  info.channels = channelsOf(header);
  info.hz = rateOf(header);
  return mp3FrameSamples(header);
}

size_t mp3SmallestFrame(const uint8_t* header) {
  // Keeps version, layer and rate, and sets bitrate index 1. For MPEG-1 Layer III at 44100 Hz that
  // is 32 kbit/s, 104 bytes.
  const uint8_t lowest[3] = {header[0], header[1], static_cast<uint8_t>((header[2] & 0x0C) | 0x10)};
  return frameLength(lowest);
}

int32_t Mp3FrameDecoder::decodeFrame(const uint8_t* data, size_t length, float* pcm, Mp3FrameInfo& info) {
  const int32_t nominal = findMp3Frame(data, length, info);
  if (info.hz == 0) return 0;
  const uint8_t* header = data + info.frameOffset;
  const size_t frame = static_cast<size_t>(info.frameBytes - info.frameOffset);
  // Returns 0 with hz already filled in, which tells the caller that a frame is there and can be
  // stepped over.
  if (!ready() || freeFormat(header)) return 0;

  mpg123_handle* handle = library_->handle;
  if (mpg123_feed(handle, header, frame) != MPG123_OK) return 0;
  const size_t room = static_cast<size_t>(kMp3MaxFrameSamples) * 2;
  size_t written = 0;
  for (;;) {
    off_t number = 0;
    unsigned char* out = nullptr;
    size_t bytes = 0;
    const int result = mpg123_decode_frame(handle, &number, &out, &bytes);
    // The library announces the format before the samples that use it, so the same frame is asked
    // for again.
    if (result == MPG123_NEW_FORMAT) continue;
    if (result != MPG123_OK) break;
    const size_t floats = std::min(bytes / sizeof(float), room - written);
    if (out && floats > 0) std::memcpy(pcm + written, out, floats * sizeof(float));
    written += floats;
  }
  const int32_t samples = static_cast<int32_t>(written / static_cast<size_t>(info.channels));
  // A frame counts only when it gives its full number of samples; after a short one, the contents
  // of pcm are not to be used.
  return samples == nominal ? samples : 0;
}

}  // namespace zent::engine::decode
