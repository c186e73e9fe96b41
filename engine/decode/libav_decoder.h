// The codec library behind the ALAC and AAC readers: libavcodec's "alac"
// and "aac" decoders, fed one whole packet at a time, their output turned
// into planar float. Nothing else of the library is used: every packet
// comes from the readers' own tables.
//
// Scaling: 16-bit samples x 2^-15; 32-bit containers (which carry 20- and
// 24-bit ALAC left-aligned) x 2^-31, each product formed in double and
// stored as float; float output as it comes.
//
// The library is loaded when the first decoder opens (libav_library.h);
// where it cannot be, no decoder opens. One decoder per file, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zent::engine::decode {

enum class LibavCodec { kAlac, kAac };

class LibavDecoder {
 public:
  LibavDecoder() = default;
  ~LibavDecoder();
  LibavDecoder(const LibavDecoder&) = delete;
  LibavDecoder& operator=(const LibavDecoder&) = delete;

  // Opens the codec with its configuration bytes (none for ADTS frames,
  // which carry their own). False when the library or the decoder is
  // missing, or the decoder refuses.
  bool open(LibavCodec codec, const uint8_t* config, size_t configBytes);

  // Decodes one packet. False when the decoder refuses it or its output
  // changes channel count or rate. The packet's planar output stays until
  // the next call.
  bool decode(const uint8_t* packet, uint32_t bytes);

  int64_t frames() const { return frames_; }
  int channels() const { return channels_; }
  // The layout the decoder reports for its first frame, as a WAVE mask of
  // the channels in the order given; 0 when it reports none, or channels in
  // an order or of speakers WAVE's bits do not give.
  uint32_t channelMask() const { return mask_; }
  int rate() const { return rate_; }
  const float* channel(int c) const { return planes_[static_cast<size_t>(c)].data(); }

 private:
  bool collect(const AVFrame& frame);

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> padded_;
  std::vector<std::vector<float>> planes_;
  int64_t frames_ = 0;
  int channels_ = 0;
  int rate_ = 0;
  uint32_t mask_ = 0;
};

}  // namespace zent::engine::decode
