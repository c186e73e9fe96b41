// The frames of the plug-in host's protocol: a 16-byte little-endian head
// (total length, type, reserved, id, reserved) and the payload after it.
// The host, the engine's host client and the tests' tools all read and write
// them with these helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zent::host {

constexpr uint32_t kFrameHeadSize = 16;
// Total lengths from 16 to this, inclusive, are valid.
constexpr uint32_t kLongestFrame = 0x10000000;
constexpr uint32_t kLongestPayload = kLongestFrame - kFrameHeadSize;

enum class FrameType : uint16_t {
  HELLO = 1,
  ERROR = 2,
  LOG = 3,
  LOAD = 10,
  LOADED = 11,
  RESET = 20,
  RESET_DONE = 21,
  SET_PARAM = 22,
  PARAM_CHANGED = 23,
  PARAMS = 24,
  PARAM_TEXT = 25,
  PARAM_TEXT_REPLY = 26,
  GET_STATE = 30,
  STATE = 31,
  SET_STATE = 32,
  STATE_SET = 33,
  STATE_DIRTY = 34,
  OPEN_EDITOR = 40,
  EDITOR_OPENED = 41,
  CLOSE_EDITOR = 42,
  EDITOR_CLOSED = 43,
  LATENCY = 50,
  PROCESS = 60,
  PROCESSED = 61,
  QUIT = 70,
  ATTACH_LANE = 80,
  LANE_ATTACHED = 81,
  DETACH_LANE = 82,
  LANE_DETACHED = 83,
  ARA_MODEL = 90,
  ARA_MODEL_APPLIED = 91,
  ARA_SAVE = 92,
  ARA_ARCHIVE = 93,
  ARA_RESTORE = 94,
  ARA_RESTORED = 95,
  ARA_PLAYBACK_REQUEST = 96,
};

struct FrameHead {
  uint32_t totalLength = 0;  // 16 + payload size
  uint16_t type = 0;
  uint32_t id = 0;
};

inline bool frameLengthValid(uint32_t totalLength) {
  return totalLength >= kFrameHeadSize && totalLength <= kLongestFrame;
}

// Writes the head at the start of `buffer` (reserved fields 0).
void writeFrameHead(void* buffer, uint32_t totalLength, uint16_t type, uint32_t id);
// Reads a head; the reserved fields are ignored.
FrameHead readFrameHead(const void* buffer);

// Reads until n bytes have arrived (interrupted reads retried). False at end
// of input or on a read error; true at once for n = 0.
bool readExactly(int fd, void* buffer, size_t n);
// Writes all n bytes (interrupted and partial writes continued). False on an
// error or a write of 0 bytes.
bool writeFully(int fd, const void* buffer, size_t n);

// One frame as two writes, head then payload; false when the payload is too
// long (nothing written) or a write fails. Callers that share the descriptor
// between threads hold their own lock around it.
bool writeFrame(int fd, uint16_t type, uint32_t id, const void* payload, size_t size);

}  // namespace zent::host
