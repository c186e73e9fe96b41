/*
 * Fills a table of function pointers from libavutil and libavcodec once, all or nothing: a single
 * missing library or symbol gives a table that is entirely null.
 */
#include "engine/decode/libav_library.h"

#include <dlfcn.h>

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

namespace zent::engine {

namespace {

template <typename Function>
bool find(void* library, const char* name, Function& function) {
  // A failed dlopen arrives here as a null library and counts as a missing symbol.
  function = library ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
  return function != nullptr;
}

LibavLibrary load() {
  LibavLibrary l;
  // The major version comes from the headers compiled against, because the decoder touches struct
  // fields directly and their layout may change between majors. RTLD_NOW makes unresolved symbols
  // fail here, not at a later call.
  void* u = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  void* c = dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  const bool all =
      find(u, "av_log_set_level", l.logSetLevel) && find(c, "avcodec_find_decoder", l.findDecoder) &&
      find(c, "avcodec_find_encoder_by_name", l.findEncoderByName) &&
      find(c, "avcodec_alloc_context3", l.allocContext) && find(c, "avcodec_free_context", l.freeContext) &&
      find(c, "avcodec_open2", l.openCodec) && find(c, "avcodec_send_packet", l.sendPacket) &&
      find(c, "avcodec_receive_frame", l.receiveFrame) && find(c, "avcodec_send_frame", l.sendFrame) &&
      find(c, "avcodec_receive_packet", l.receivePacket) && find(c, "av_packet_alloc", l.packetAlloc) &&
      find(c, "av_packet_free", l.packetFree) && find(c, "av_packet_unref", l.packetUnref) &&
      find(u, "av_frame_alloc", l.frameAlloc) && find(u, "av_frame_free", l.frameFree) &&
      find(u, "av_frame_unref", l.frameUnref) && find(u, "av_mallocz", l.mallocz) &&
      find(u, "av_sample_fmt_is_planar", l.isPlanar) && find(u, "av_get_packed_sample_fmt", l.packedFormat) &&
      find(u, "av_channel_layout_default", l.channelLayoutDefault) &&
      find(u, "av_channel_layout_copy", l.channelLayoutCopy);
  // The chain stops at its first miss with earlier pointers already set, so a fresh table is
  // returned.
  if (!all) return LibavLibrary{};
  l.loaded = true;
  l.logSetLevel(AV_LOG_QUIET);
  return l;
}

}  // namespace

const LibavLibrary& libavLibrary() {
  // Initialisation of a local static is thread-safe, and a failed load is remembered, not retried.
  static const LibavLibrary library = load();
  return library;
}

}  // namespace zent::engine
