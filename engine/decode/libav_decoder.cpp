/*
 * Feeds compressed packets to a codec context and gathers the frames each one yields as one float
 * plane per channel. A successful open must come before decode, which pads and sends the packet
 * and then drains the decoder, handing each frame to collect. That method appends at frames_, the
 * write position shared by all planes, and advances it once every channel is converted. The first
 * frame collected fixes the channel count, rate and mask for the life of the object.
 */
#include "engine/decode/libav_decoder.h"

#include <bit>
#include <cstring>

#include "engine/decode/libav_library.h"

namespace zent::engine::decode {

namespace {

// Powers of two keep the product exact in double, so rounding happens once, on the cast to float;
// -32768 becomes -1.0.
constexpr double kScale16 = 1.0 / 32768.0;
constexpr double kScale32 = 1.0 / 2147483648.0;
// The library's speaker bits below this are WAVE's, in the same order.
constexpr uint64_t kWaveSpeakers = 0x3FFFF;

// A layout of the library's own speaker order (bit order) names the
// channels in WAVE order.
uint32_t waveMask(const AVChannelLayout& layout) {
  // Zero means "no mask", so a layout that cannot be named exactly is never named partly.
  if (layout.order != AV_CHANNEL_ORDER_NATIVE || (layout.u.mask & ~kWaveSpeakers) != 0) return 0;
  if (std::popcount(layout.u.mask) != layout.nb_channels) return 0;
  return static_cast<uint32_t>(layout.u.mask);
}

// The stride counts samples, not bytes: 1 for a planar channel, the channel count for interleaved
// data.
template <typename Sample>
void convertPlane(const uint8_t* data, int64_t frames, int64_t stride, double scale, float* out) {
  const Sample* in = reinterpret_cast<const Sample*>(data);
  for (int64_t i = 0; i < frames; ++i) out[i] = static_cast<float>(static_cast<double>(in[i * stride]) * scale);
}

void convertFloat(const uint8_t* data, int64_t frames, int64_t stride, float* out) {
  const float* in = reinterpret_cast<const float*>(data);
  for (int64_t i = 0; i < frames; ++i) out[i] = in[i * stride];
}

}  // namespace

// Also cleans up after an open that stopped half way. A pointer is set only when the library
// loaded, so an empty function table is never called through.
LibavDecoder::~LibavDecoder() {
  const LibavLibrary& l = libavLibrary();
  if (packet_) l.packetFree(&packet_);
  if (frame_) l.frameFree(&frame_);
  if (context_) l.freeContext(&context_);
}

bool LibavDecoder::open(LibavCodec codec, const uint8_t* config, size_t configBytes) {
  const LibavLibrary& l = libavLibrary();
  if (!l.loaded) return false;
  const AVCodec* found = l.findDecoder(codec == LibavCodec::kAlac ? AV_CODEC_ID_ALAC : AV_CODEC_ID_AAC);
  if (!found) return false;
  context_ = l.allocContext(found);
  frame_ = l.frameAlloc();
  packet_ = l.packetAlloc();
  if (!context_ || !frame_ || !packet_) return false;
  // With a single thread there is no frame threading, which would hold frames back for later
  // packets.
  context_->thread_count = 1;
  if (configBytes > 0) {
    // The context frees its extradata with the library's own allocator, so the bytes must come
    // from it too; mallocz also zeroes the padding.
    context_->extradata = static_cast<uint8_t*>(l.mallocz(configBytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) return false;
    std::memcpy(context_->extradata, config, configBytes);
    context_->extradata_size = static_cast<int>(configBytes);
  }
  return l.openCodec(context_, found, nullptr) == 0;
}

bool LibavDecoder::decode(const uint8_t* packet, uint32_t bytes) {
  frames_ = 0;
  padded_.resize(size_t{bytes} + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(padded_.data(), packet, bytes);
  // The codec's bit readers may run past the packet's end, and the zeroed padding gives them
  // defined bytes there.
  std::memset(padded_.data() + bytes, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->data = padded_.data();
  packet_->size = static_cast<int>(bytes);
  const LibavLibrary& l = libavLibrary();
  const int sent = l.sendPacket(context_, packet_);
  // The packet only borrowed padded_, which the next call may reallocate, so the pointer is not
  // left behind.
  packet_->data = nullptr;
  packet_->size = 0;
  if (sent < 0) return false;
  for (;;) {
    const int got = l.receiveFrame(context_, frame_);
    // One packet can give no frame, one or several; EAGAIN just says the decoder wants more input.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) return false;
    const bool ok = collect(*frame_);
    // Released before the result is looked at, so a refused frame does not keep its buffers.
    l.frameUnref(frame_);
    if (!ok) return false;
  }
}

bool LibavDecoder::collect(const AVFrame& frame) {
  const int channels = frame.ch_layout.nb_channels;
  if (channels < 1 || frame.sample_rate < 1 || frame.nb_samples < 0) return false;
  if (channels_ == 0) {
    channels_ = channels;
    rate_ = frame.sample_rate;
    mask_ = waveMask(frame.ch_layout);
    planes_.resize(static_cast<size_t>(channels));
  } else if (channels != channels_ || frame.sample_rate != rate_) {
    return false;
  }
  const int64_t count = frame.nb_samples;
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = libavLibrary().isPlanar(format) != 0;
  const int64_t stride = planar ? 1 : channels;
  for (int c = 0; c < channels; ++c) {
    std::vector<float>& plane = planes_[static_cast<size_t>(c)];
    // Planes keep their old size between packets; this also cuts off a longer predecessor's
    // samples. It may move the data, so pointers from channel() end here.
    plane.resize(static_cast<size_t>(frames_ + count));
    float* out = plane.data() + frames_;
    const uint8_t* data = planar ? frame.extended_data[c] : frame.extended_data[0];
    // In interleaved 16-bit stereo, channel 1 starts at byte 2 and steps two samples at a time.
    const int64_t offset = planar ? 0 : c;
    // The packed name covers both arrangements, so S16 and S16P share a case and only stride and
    // offset differ.
    switch (libavLibrary().packedFormat(format)) {
      case AV_SAMPLE_FMT_S16:
        convertPlane<int16_t>(data + offset * 2, count, stride, kScale16, out);
        break;
      case AV_SAMPLE_FMT_S32:
        convertPlane<int32_t>(data + offset * 4, count, stride, kScale32, out);
        break;
      case AV_SAMPLE_FMT_FLT:
        convertFloat(data + offset * 4, count, stride, out);
        break;
      default:
        return false;
    }
  }
  frames_ += count;
  return true;
}

}  // namespace zent::engine::decode
