/*
 * Converts frame heads to and from bytes and moves whole buffers through a descriptor. writeFrame
 * builds the head, then sends head and payload through writeFully.
 */
#include "shared/frames/frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/audio/byte_order.h"

namespace zent::host {

namespace {

// Lowest byte first on any host: 0x1234 becomes 34 12 00 00.
void putU32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace

void writeFrameHead(void* buffer, uint32_t totalLength, uint16_t type, uint32_t id) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  // Zeroes the reserved bytes 6, 7 and 12 to 15, which nothing below sets.
  std::memset(p, 0, kFrameHeadSize);
  putU32(p, totalLength);
  p[4] = static_cast<uint8_t>(type);
  p[5] = static_cast<uint8_t>(type >> 8);
  putU32(p + 8, id);
}

FrameHead readFrameHead(const void* buffer) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  FrameHead head;
  head.totalLength = engine::bytes::le32(p);
  head.type = engine::bytes::le16(p + 4);
  head.id = engine::bytes::le32(p + 8);
  return head;
}

bool readExactly(int fd, void* buffer, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of input; bytes that arrived earlier stay in the buffer.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeFully(int fd, const void* buffer, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool writeFrame(int fd, uint16_t type, uint32_t id, const void* payload, size_t size) {
  // Checked before the cast below, so 16 + size fits in 32 bits.
  if (size > kLongestPayload) return false;
  uint8_t head[kFrameHeadSize];
  writeFrameHead(head, static_cast<uint32_t>(kFrameHeadSize + size), type, id);
  // A failed head stops the payload, but part of the frame may already have been written.
  return writeFully(fd, head, sizeof head) && writeFully(fd, payload, size);
}

}  // namespace zent::host
