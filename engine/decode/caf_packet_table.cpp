/*
 * Turns the chunks of a CAF file into a table of packet sizes and stream facts. walkChunks first
 * gathers the raw chunks in one pass, in whatever order they come, and judges little.
 * readCafPacketTable then checks the gathered data in a fixed order, which decides the sentence
 * reported when several things are wrong. The result is built in a local table and moved to the
 * caller at the end, so a failure leaves the caller's table empty.
 */
#include "engine/decode/caf_packet_table.h"

#include <bit>
#include <cstring>

#include "engine/decode/mp4_boxes.h"
#include "shared/audio/byte_order.h"

namespace zent::engine::decode {

using bytes::be32;
using bytes::be64;

namespace {

constexpr const char* kNotCaf = "not a CAF file";
constexpr const char* kNeither = "the CAF holds neither ALAC nor AAC";
constexpr const char* kMissing = "the CAF's description, packet table or audio is missing or broken";
constexpr const char* kBadTable = "the CAF's packet table is broken";
constexpr const char* kShortAudio = "the CAF's audio is shorter than its packet table says";
constexpr const char* kBadConfiguration = "the CAF's ALAC configuration is broken";

constexpr uint64_t kChunkHeader = 12;
// Packet count (8 bytes), valid frames (8), priming frames (4) and remainder frames (4); the
// variable-length sizes follow.
constexpr uint64_t kPaktHeader = 24;
constexpr uint32_t kMaxPacketBytes = 16777215;
constexpr int kMaxVarintBytes = 10;

// Raw chunk contents before any checking. When a chunk type is repeated, a later readable one
// replaces the earlier.
struct Chunks {
  bool haveDescription = false;
  uint8_t description[32] = {};
  std::vector<uint8_t> cookie;
  std::vector<uint8_t> packets;
  bool haveData = false;
  uint64_t dataOffset = 0;
  uint64_t dataBytes = 0;
};

// Reports no failure itself: an oversized chunk leaves `out` as it was, and an empty or unreadable
// one leaves it empty. The caller notices through its size checks on the cookie and packet table.
void readWhole(RangeReader& file, uint64_t at, uint64_t length, std::vector<uint8_t>& out) {
  if (length > kMaxTableBytes) return;
  out.clear();
  if (length == 0) return;
  if (const uint8_t* b = file.readRange(at, length)) out.assign(b, b + length);
}

void walkChunks(RangeReader& file, Chunks& chunks) {
  const uint64_t size = file.size();
  uint64_t at = 8;
  // Testing at <= size first keeps the unsigned subtraction from wrapping.
  while (at <= size && size - at >= kChunkHeader) {
    const uint8_t* h = file.readRange(at, kChunkHeader);
    if (!h) return;
    char type[4];
    std::memcpy(type, h, 4);
    const int64_t declared = static_cast<int64_t>(be64(h + 4));
    const uint64_t body = at + kChunkHeader;
    const uint64_t remaining = size - body;
    // A negative size runs to the end of the file, and a size beyond the end is cut to what is
    // there, so a truncated last chunk still yields its data.
    const uint64_t usable = declared < 0 ? remaining : std::min<uint64_t>(static_cast<uint64_t>(declared), remaining);
    if (std::memcmp(type, "desc", 4) == 0 && usable >= 32) {
      const uint8_t* d = file.readRange(body, 32);
      if (!d) return;
      std::memcpy(chunks.description, d, 32);
      chunks.haveDescription = true;
    } else if (std::memcmp(type, "kuki", 4) == 0) {
      readWhole(file, body, usable, chunks.cookie);
    } else if (std::memcmp(type, "pakt", 4) == 0) {
      readWhole(file, body, usable, chunks.packets);
    } else if (std::memcmp(type, "data", 4) == 0 && usable > 3) {
      chunks.haveData = true;
      // The chunk body opens with a 4-byte edit count, which is not audio.
      chunks.dataOffset = body + 4;
      chunks.dataBytes = usable - 4;
    }
    if (declared < 0 || static_cast<uint64_t>(declared) > remaining) return;
    // Moves on by at least the 12 header bytes, so the walk ends even over empty chunks. A chunk
    // at 8 with size 32 has its body at 20 and its successor at 52.
    at = body + static_cast<uint64_t>(declared);
  }
}

bool fail(CafPacketTable& table, std::string& error, const char* sentence) {
  table = CafPacketTable{};
  error = sentence;
  return false;
}

// One variable-length size at `at`, 7 bits a byte, most significant first.
bool readVarint(const std::vector<uint8_t>& bytes, uint64_t& at, uint64_t& value) {
  value = 0;
  for (int n = 0; n < kMaxVarintBytes; ++n) {
    if (at >= bytes.size()) return false;
    const uint8_t b = bytes[at++];
    // The high bit marks that more bytes follow: 0x82 0x05 gives 2 * 128 + 5 = 261.
    value = value << 7 | (b & 0x7F);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The bare ALAC configuration behind optional 'frma' and 'alac' atoms.
bool stripAlacCookie(std::vector<uint8_t>& cookie) {
  size_t at = 0;
  if (cookie.size() >= 12 && std::memcmp(cookie.data() + 4, "frma", 4) == 0) at = 12;
  // Each wrapper is 12 bytes, so a 48-byte cookie with both leaves `at` at 24 and exactly 24 bytes
  // to keep. `at` cannot exceed the cookie's size, so the subtractions do not wrap.
  if (cookie.size() - at >= 12 && std::memcmp(cookie.data() + at + 4, "alac", 4) == 0) at += 12;
  if (cookie.size() - at < 24) return false;
  cookie = std::vector<uint8_t>(cookie.begin() + static_cast<ptrdiff_t>(at), cookie.begin() + static_cast<ptrdiff_t>(at + 24));
  return true;
}

}  // namespace

bool readCafPacketTable(RangeReader& file, CafPacketTable& table, std::string& error) {
  table = CafPacketTable{};
  const uint8_t* head = file.readRange(0, 4);
  if (!head || !bytes::tagIs(head, "caff")) return fail(table, error, kNotCaf);
  Chunks chunks;
  walkChunks(file, chunks);

  CafPacketTable out;
  const uint8_t* d = chunks.description;
  if (chunks.haveDescription) out.format.assign(reinterpret_cast<const char*>(d + 8), 4);
  if (out.format != "alac" && out.format != "aac ") return fail(table, error, kNeither);
  out.sampleRate = std::bit_cast<double>(be64(d));
  const uint32_t bytesPerPacket = be32(d + 16);
  out.framesPerPacket = be32(d + 20);
  out.channelsPerFrame = be32(d + 24);
  // Written as two positive comparisons so that a NaN rate fails as well.
  const bool rateOk = out.sampleRate >= 3000.0 && out.sampleRate <= 768000.0;
  // A non-zero bytesPerPacket means packets of constant size; this reader wants sizes from the
  // packet table.
  if (bytesPerPacket != 0 || out.framesPerPacket == 0 || out.channelsPerFrame < 1 || out.channelsPerFrame > 255 ||
      !chunks.haveData || !rateOk || chunks.packets.size() < kPaktHeader || chunks.cookie.empty()) {
    return fail(table, error, kMissing);
  }

  const uint8_t* p = chunks.packets.data();
  const uint64_t count = be64(p);
  // Each size takes at least one byte, so a 124-byte chunk can describe at most 124 - 24 = 100
  // packets. This bounds the resize below by bytes really present, and the subtraction relies on
  // the header check above.
  if (count == 0 || count >> 32 || count > chunks.packets.size() - kPaktHeader) return fail(table, error, kBadTable);
  out.sizes.resize(count);
  uint64_t at = kPaktHeader;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size = 0;
    if (!readVarint(chunks.packets, at, size) || size < 1 || size > kMaxPacketBytes) return fail(table, error, kBadTable);
    out.sizes[i] = static_cast<uint32_t>(size);
    // Cannot overflow: fewer than 2^32 packets of less than 2^24 bytes sum to less than 2^56.
    out.dataBytes += size;
  }
  if (out.dataBytes > chunks.dataBytes) return fail(table, error, kShortAudio);

  out.cookie = std::move(chunks.cookie);
  // An AAC cookie is passed on whole; an ALAC one is cut to its bare configuration.
  if (out.format == "alac" && !stripAlacCookie(out.cookie)) return fail(table, error, kBadConfiguration);
  out.dataOffset = chunks.dataOffset;
  out.validFrames = static_cast<int64_t>(be64(p + 8));
  out.primingFrames = static_cast<int32_t>(be32(p + 16));
  out.remainderFrames = static_cast<int32_t>(be32(p + 20));
  table = std::move(out);
  return true;
}

}  // namespace zent::engine::decode
