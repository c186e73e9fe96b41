// MPEG audio frames, one at a time: finds the next frame header in a block
// of bytes (checking that the frames after it line up) and, when asked,
// decodes that one frame to interleaved floats (full scale 1.0) with
// libmpg123. The decoder keeps the bit reservoir between frames and trims
// nothing: encoder delay and padding are left to the caller.
//
// Not thread-safe; one decoder per stream. Calls allocate (libmpg123's feed
// buffers), so not for audio threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zent::engine::decode {

struct Mp3FrameInfo {
  int64_t frameBytes = 0;   // bytes up to the frame's end; with no whole frame, the bytes that may be skipped
  int64_t frameOffset = 0;  // bytes skipped before the frame's header
  int32_t channels = 0;     // 1 or 2; 0 when no frame was found
  int32_t hz = 0;           // sample rate; 0 when no frame was found
};

// Samples per channel in a frame, from its header (384, 576 or 1152).
int32_t mp3FrameSamples(const uint8_t* header);

// Finds the first whole frame in data[0, length) and reads its header: the
// frame's samples per channel, or 0 with hz 0 when there is none. A header
// is taken only when the frames after it (up to three, or up to the end of
// the block) are in step with it; a free-format frame ends at the next
// header in step. Decodes nothing and keeps no state.
int32_t findMp3Frame(const uint8_t* data, size_t length, Mp3FrameInfo& info);

// Bytes of the smallest frame of the stream that `header` begins (the
// lowest bitrate, no padding).
size_t mp3SmallestFrame(const uint8_t* header);

// The most samples per channel one frame gives.
inline constexpr int32_t kMp3MaxFrameSamples = 1152;

class Mp3FrameDecoder {
 public:
  Mp3FrameDecoder();
  ~Mp3FrameDecoder();
  Mp3FrameDecoder(const Mp3FrameDecoder&) = delete;
  Mp3FrameDecoder& operator=(const Mp3FrameDecoder&) = delete;

  // False when libmpg123 could not be set up (out of memory).
  bool ready() const;

  // Forgets everything decoded so far (the bit reservoir included).
  void reset();

  // Finds the first whole frame as findMp3Frame does and decodes it into
  // `pcm` (room for 2 x 1152 floats): the samples per channel decoded, 0
  // when the frame does not decode (a free-format frame never does), or 0
  // with hz 0 when no whole frame was found.
  int32_t decodeFrame(const uint8_t* data, size_t length, float* pcm, Mp3FrameInfo& info);

 private:
  struct Library;
  std::unique_ptr<Library> library_;
};

}  // namespace zent::engine::decode
