/*
 * Lets opusfile and vorbisfile read from a Bytes source through callbacks, and measures a file's
 * audio by adding up packet durations with libogg, without decoding. Callbacks and scan move the
 * same position in OggFileSource. The scan rewinds it before and after its run, so it must not
 * come between two reads of a decoder still in use.
 */
#include "engine/decode/ogg_scan.h"

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace zent::engine::decode {
namespace {

// One read stays at 1 GiB or less, so its count fits the int that opusfile expects.
constexpr int64_t kMostAtOnce = int64_t{1} << 30;
constexpr int64_t kScanStep = 65536;

OggFileSource& sourceOf(void* data) { return *static_cast<OggFileSource*>(data); }

int oggSourceRead(void* data, unsigned char* to, int count) {
  if (count <= 0) return 0;
  return static_cast<int>(sourceOf(data).read(to, count));
}

size_t oggSourceReadItems(void* to, size_t itemSize, size_t itemCount, void* data) {
  if (itemSize == 0 || itemCount == 0) return 0;
  // A product that would overflow is clamped, then cut to the limit for one read.
  const size_t wanted = itemCount > SIZE_MAX / itemSize ? SIZE_MAX : itemSize * itemCount;
  const int64_t count = static_cast<int64_t>(std::min<size_t>(wanted, static_cast<size_t>(kMostAtOnce)));
  return static_cast<size_t>(sourceOf(data).read(static_cast<uint8_t*>(to), count)) / itemSize;
}

int oggSourceSeek(void* data, int64_t offset, int whence) {
  OggFileSource& source = sourceOf(data);
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = source.position;
  } else if (whence == SEEK_END) {
    base = source.size;
  } else if (whence != SEEK_SET) {
    return -1;
  }
  // base is never negative, so only a positive offset can overflow the sum.
  if (offset > 0 && base > INT64_MAX - offset) return -1;
  const int64_t target = base + offset;
  if (target < 0) return -1;
  // A target past the end is accepted; the next read then returns 0.
  source.position = target;
  return 0;
}

int oggSourceSeekVorbis(void* data, ogg_int64_t offset, int whence) { return oggSourceSeek(data, offset, whence); }
int oggSourceSeekOpus(void* data, opus_int64 offset, int whence) { return oggSourceSeek(data, offset, whence); }
opus_int64 oggSourceTell(void* data) { return sourceOf(data).position; }
long oggSourceTellVorbis(void* data) { return static_cast<long>(sourceOf(data).position); }
// Nothing to close: the source belongs to the caller, and the scan uses it too.
int oggSourceClose(void*) { return 0; }

bool isIdentification(const ogg_packet& packet, bool isOpus) {
  if (isOpus) return packet.bytes >= 8 && std::memcmp(packet.packet, "OpusHead", 8) == 0;
  return packet.bytes >= 7 && packet.packet[0] == 1 && std::memcmp(packet.packet + 1, "vorbis", 6) == 0;
}

int64_t le64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return static_cast<int64_t>(value);
}

uint32_t le32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

}  // namespace

OggFileSource::OggFileSource(Bytes& bytes)
    : input(bytes), size(static_cast<int64_t>(std::min<uint64_t>(bytes.size, INT64_MAX))) {}

int64_t OggFileSource::read(uint8_t* to, int64_t count) {
  if (count <= 0 || position >= size) return 0;
  const int64_t n = std::min({count, kMostAtOnce, size - position});
  const uint8_t* from = input.get(static_cast<uint64_t>(position), static_cast<uint64_t>(n), scratch);
  // A failed fetch looks like the end of the file to the callers.
  if (!from) return 0;
  std::memcpy(to, from, static_cast<size_t>(n));
  position += n;
  return n;
}

const OpusFileCallbacks kOpusSourceCallbacks = {oggSourceRead, oggSourceSeekOpus, oggSourceTell, oggSourceClose};
const ov_callbacks kVorbisSourceCallbacks = {oggSourceReadItems, oggSourceSeekVorbis, oggSourceClose,
                                             oggSourceTellVorbis};

// `vorbis` may be null for Opus; for Vorbis it supplies the block sizes, and without it no samples
// are counted.
OggLength scanOggLength(OggFileSource& source, bool isOpus, OggVorbis_File* vorbis) {
  OggLength result;
  source.position = 0;
  ogg_sync_state sync;
  // probe tests the first packet of each new stream, so a foreign stream can't disturb follow,
  // which gathers the packets of the current audio stream.
  ogg_stream_state probe;
  ogg_stream_state follow;
  ogg_sync_init(&sync);
  ogg_stream_init(&probe, 0);
  ogg_stream_init(&follow, 0);
  int link = -1;
  long previousBlock = 0;
  int64_t packetNumber = 0;
  int serial = 0;
  int64_t lastGranule = -1;

  for (;;) {
    ogg_page page;
    const int got = ogg_sync_pageout(&sync, &page);
    // libogg skipped bytes to find a page again; the next call goes on from there.
    if (got < 0) continue;
    if (got == 0) {
      const int64_t count = std::min(kScanStep, source.size - source.position);
      if (count <= 0) break;
      char* buffer = ogg_sync_buffer(&sync, count);
      if (!buffer) break;
      const int64_t read = source.read(reinterpret_cast<uint8_t*>(buffer), count);
      if (read <= 0) break;
      ogg_sync_wrote(&sync, static_cast<long>(read));
      continue;
    }
    if (ogg_page_bos(&page)) {
      ogg_packet first;
      ogg_stream_reset_serialno(&probe, ogg_page_serialno(&page));
      if (ogg_stream_pagein(&probe, &page) == 0 && ogg_stream_packetout(&probe, &first) == 1 &&
          isIdentification(first, isOpus)) {
        serial = ogg_page_serialno(&page);
        ogg_stream_reset_serialno(&follow, serial);
        // Counts only streams of the wanted codec, and serves as the link index for ov_info.
        ++link;
        // Packet 0 was on this page, which follow never receives.
        packetNumber = 1;
        previousBlock = 0;
        lastGranule = -1;
      }
      continue;
    }
    if (link < 0 || ogg_page_serialno(&page) != serial || ogg_stream_pagein(&follow, &page) != 0) continue;
    // A granule position of -1 means that no packet ends on the page.
    if (ogg_page_granulepos(&page) >= 0) lastGranule = ogg_page_granulepos(&page);
    ogg_packet packet;
    for (int out; (out = ogg_stream_packetout(&follow, &packet)) != 0;) {
      if (out < 0) continue;
      const int64_t number = packetNumber++;
      if (isOpus) {
        // Packets 0 and 1 are the Opus headers; Vorbis has three.
        if (number < 2) continue;
        const int32_t bytes = static_cast<int32_t>(std::min<long>(packet.bytes, INT32_MAX));
        // An invalid packet yields a negative error code, which counts as 0 samples.
        result.samples += std::max(opus_packet_get_nb_samples(packet.packet, bytes, 48000), 0);
      } else {
        if (number < 3) continue;
        vorbis_info* info = vorbis ? ov_info(vorbis, link) : nullptr;
        const long block = info ? vorbis_packet_blocksize(info, &packet) : 0;
        if (block <= 0) continue;
        // Neighbouring Vorbis blocks overlap, so a packet completes a quarter of both sizes: 256
        // then 2048 gives 576. The first audio packet of a link completes nothing.
        if (previousBlock > 0) result.samples += (previousBlock + block) / 4;
        previousBlock = block;
      }
    }
  }

  // A page begun but cut off by the end of the file.
  const int64_t left = sync.fill - sync.returned;
  // Bytes libogg still holds because no complete page could be made of them.
  const uint8_t* rest = sync.data ? sync.data + sync.returned : nullptr;
  // 27 bytes is the fixed page header, with the granule position at byte 6 and the serial number
  // at byte 14.
  if (link >= 0 && rest && left >= 27 && std::memcmp(rest, "OggS", 4) == 0 &&
      static_cast<int>(le32(rest + 14)) == serial) {
    result.cutShort = true;
    const int64_t granule = le64(rest + 6);
    // If the last full page ended at 96000 and the cut one states 96960, 960 are missing.
    if (granule >= 0 && lastGranule >= 0 && granule > lastGranule) result.missing = granule - lastGranule;
  }

  // Every break in the page loop leads here, so the libogg states are freed on each path.
  ogg_stream_clear(&probe);
  ogg_stream_clear(&follow);
  ogg_sync_clear(&sync);
  source.position = 0;
  return result;
}

}  // namespace zent::engine::decode
