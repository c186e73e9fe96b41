/*
 * Steps through boxes laid end to end and hands out views that point into the bytes walked, so a
 * view lasts only as long as those bytes. One header check serves both the walk in memory and the
 * walk over a file's top-level boxes. The searches by type, by path and for the sound track all
 * rest on the in-memory walk. The movie payload is copied into the caller's vector, so it can be
 * searched without more file reads.
 */
#include "engine/decode/mp4_boxes.h"

#include <cstring>

#include "shared/audio/byte_order.h"

namespace zent::engine::decode {

using bytes::be32;
using bytes::be64;

namespace {

constexpr int kMaxTopLevelBoxes = 4096;

// The header length (8 or 16) and the box's whole length, given the bytes
// remaining; false when the header is invalid.
bool boxExtent(const uint8_t* p, uint64_t remaining, uint64_t& header, uint64_t& total) {
  if (remaining < 8) return false;
  const uint32_t size = be32(p);
  header = 8;
  if (size == 1) {
    if (remaining < 16) return false;
    header = 16;
    total = be64(p + 8);
  } else {
    total = size == 0 ? remaining : size;
  }
  // With 100 bytes remaining, size 0 gives 100, size 4 fails as shorter than its header, and size
  // 101 fails as too long. The lower bound also means each valid box moves a walk on by at least 8
  // bytes, so it ends.
  return total >= header && total <= remaining;
}

}  // namespace

bool BoxView::is(const char* tag) const { return std::memcmp(type, tag, 4) == 0; }

std::optional<BoxView> nextBox(const uint8_t*& cursor, const uint8_t* end) {
  uint64_t header = 0;
  uint64_t total = 0;
  // The cursor test comes first because a negative distance would turn into a huge unsigned one.
  // On failure the cursor stays where it was.
  if (cursor >= end || !boxExtent(cursor, static_cast<uint64_t>(end - cursor), header, total)) return std::nullopt;
  BoxView box;
  std::memcpy(box.type, cursor + 4, 4);
  box.payload = cursor + header;
  box.length = total - header;
  cursor += total;
  return box;
}

std::optional<BoxView> findBox(const uint8_t* data, uint64_t length, const char* type) {
  const uint8_t* cursor = data;
  const uint8_t* end = data + length;
  while (std::optional<BoxView> box = nextBox(cursor, end)) {
    if (box->is(type)) return box;
  }
  return std::nullopt;
}

std::optional<BoxView> findBoxPath(const BoxView& container, std::initializer_list<const char*> types) {
  std::optional<BoxView> at = container;
  for (const char* type : types) {
    at = findBox(at->payload, at->length, type);
    if (!at) return std::nullopt;
  }
  return at;
}

std::optional<BoxView> findSoundTrack(const uint8_t* movie, uint64_t length) {
  const uint8_t* cursor = movie;
  const uint8_t* end = movie + length;
  while (std::optional<BoxView> box = nextBox(cursor, end)) {
    if (!box->is("trak")) continue;
    const std::optional<BoxView> hdlr = findBoxPath(*box, {"mdia", "hdlr"});
    // The handler type follows 4 bytes of version and flags and 4 more bytes, hence offset 8 and a
    // least length of 12.
    if (hdlr && hdlr->length >= 12 && bytes::tagIs(hdlr->payload + 8, "soun")) return box;
  }
  return std::nullopt;
}

bool readMediaHeader(const uint8_t* payload, uint64_t length, uint64_t& timescale, uint64_t& duration) {
  if (length >= 1 && payload[0] == 1) {
    if (length < 32) return false;
    // Version 1 has two 64-bit times after the 4 bytes of version and flags (4 + 8 + 8 = 20); the
    // other layout has 32-bit ones (4 + 4 + 4 = 12).
    timescale = be32(payload + 20);
    duration = be64(payload + 24);
    if (duration >> 63) duration = 0;
    return true;
  }
  if (length < 20) return false;
  timescale = be32(payload + 12);
  duration = be32(payload + 16);
  if (duration == 0xFFFFFFFFu) duration = 0;
  return true;
}

Container sniffContainer(RangeReader& file) {
  const uint8_t* b = file.readRange(0, 8);
  if (!b) return Container::kOther;
  if (bytes::tagIs(b, "caff")) return Container::kCaf;
  if (bytes::tagIs(b + 4, "ftyp")) return Container::kMp4;
  return Container::kOther;
}

bool readMoovPayload(RangeReader& file, std::vector<uint8_t>& payload) {
  payload.clear();
  const uint64_t size = file.size();
  uint64_t at = 0;
  for (int box = 0; box < kMaxTopLevelBoxes; ++box) {
    if (at > size || size - at < 8) return false;
    const uint64_t remaining = size - at;
    // 16 bytes cover the longest header; near the end of the file only what is left is asked for.
    const uint8_t* b = file.readRange(at, remaining < 16 ? remaining : 16);
    if (!b) return false;
    uint64_t header = 0;
    uint64_t total = 0;
    if (!boxExtent(b, remaining, header, total)) return false;
    if (bytes::tagIs(b + 4, "moov")) {
      if (total - header > kMaxTableBytes) return false;
      // An empty movie box succeeds with an empty payload.
      if (total == header) return true;
      const uint8_t* body = file.readRange(at + header, total - header);
      if (!body) return false;
      payload.assign(body, body + (total - header));
      return true;
    }
    at += total;
  }
  return false;
}

}  // namespace zent::engine::decode
