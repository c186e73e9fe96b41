// libavcodec and libavutil, loaded when first needed rather than linked:
// together they bring about a hundred shared libraries, whose loading would
// otherwise cost every run of the program, whatever it does. The entry
// points of the ALAC/AAC decoder (libav_decoder.h) and of the AAC encoder
// (engine/delivery/aac_encoder.h), with the headers' own signatures.
//
// Loaded once per process, from any thread; never unloaded. Where the
// libraries cannot be loaded, `loaded` is false and no pointer is set.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace zent::engine {

struct LibavLibrary {
  bool loaded = false;
  decltype(&av_log_set_level) logSetLevel = nullptr;
  decltype(&avcodec_find_decoder) findDecoder = nullptr;
  decltype(&avcodec_find_encoder_by_name) findEncoderByName = nullptr;
  decltype(&avcodec_alloc_context3) allocContext = nullptr;
  decltype(&avcodec_free_context) freeContext = nullptr;
  decltype(&avcodec_open2) openCodec = nullptr;
  decltype(&avcodec_send_packet) sendPacket = nullptr;
  decltype(&avcodec_receive_frame) receiveFrame = nullptr;
  decltype(&avcodec_send_frame) sendFrame = nullptr;
  decltype(&avcodec_receive_packet) receivePacket = nullptr;
  decltype(&av_packet_alloc) packetAlloc = nullptr;
  decltype(&av_packet_free) packetFree = nullptr;
  decltype(&av_packet_unref) packetUnref = nullptr;
  decltype(&av_frame_alloc) frameAlloc = nullptr;
  decltype(&av_frame_free) frameFree = nullptr;
  decltype(&av_frame_unref) frameUnref = nullptr;
  decltype(&av_mallocz) mallocz = nullptr;
  decltype(&av_sample_fmt_is_planar) isPlanar = nullptr;
  decltype(&av_get_packed_sample_fmt) packedFormat = nullptr;
  decltype(&av_channel_layout_default) channelLayoutDefault = nullptr;
  decltype(&av_channel_layout_copy) channelLayoutCopy = nullptr;
};

// The library, loaded at the first call (its log then set to quiet).
const LibavLibrary& libavLibrary();

}  // namespace zent::engine
