// Live commands and the rings that carry them.
//
// Every change the controlling application makes to a playing graph
// reaches the device thread as one fixed LiveCommand. The session pushes it
// on the engine's ring (256 records); the device thread drains that ring at
// each block start and forwards track commands to the ring of the node that
// owns the track (64 records each), which the node drains when it next runs.
//
// CommandRing is a single-producer, single-consumer ring of fixed records:
// the producer writes the slot, then publishes the write counter with a
// release store; the consumer reads the write counter with acquire, copies
// the slot out, then publishes the read counter with release. The two
// counters sit on their own cache lines. push and pop neither allocate nor
// lock; reset allocates and runs while no other thread uses the ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace zent::engine::live {

// Command types. What each one carries, and in which fields, is its
// record in command_payloads.h; a new type goes before `count`, and the
// engine's and the session's rows of it are then needed to compile.
enum class CommandType : uint8_t {
  play = 0,       // transport
  stop = 1,       // transport
  locate = 2,     // transport: moves the position
  loop = 3,       // transport: the loop on or off
  fader = 4,      // a track's fader
  pan = 5,        // a track's pan or surround position
  mute = 6,       // a track muted or not
  param = 7,      // a live processor's parameter
  stage = 8,      // a stage processor's parameter
  send = 9,       // a send's level, pan or halo
  monitor = 10,   // a track's input monitoring
  mode = 11,      // automation mode of a track or lane
  touch = 12,     // automation: a control held or let go
  write = 13,     // automation: a control moved
  click = 14,     // the metronome on or off
  input = 15,     // a track's live input
  stopAt = 16,    // transport: the frame playback stops at
  countIn = 17,   // a count-in before playing
  midi = 18,      // a message played into a track
  window = 19,    // the punch window of automatic input switching
  tap = 20,       // a tap slot on a track's insert
  loudness = 21,  // a loudness meter reset
  slot = 22,      // a track's source slot
  repeat = 23,    // note repeat of a key
  vca = 24,       // a track's VCA level
  listen = 25,    // a track on the listen bus
  meter = 26,     // a track's meter point
  count,          // no type: the number of them, which the command tables hold
};

// One fixed record for every type, copied whole from ring to ring; the
// index, frame, flag and value fields mean what the type makes of them.
struct LiveCommand {
  uint8_t type = 0;
  int32_t track = -1;
  int32_t a = -1;
  int32_t b = 0;
  int32_t c = 0;
  int64_t start = 0;
  int64_t end = 0;
  uint8_t flag = 0;
  double value = 0.0;
  double value2 = 0.0;
  double extra = 0.0;
  uint8_t extraFlag = 0;
  bool operator==(const LiveCommand&) const = default;  // field by field (a NaN differs from itself)
};
static_assert(sizeof(LiveCommand) == 80 && std::is_trivially_copyable_v<LiveCommand>,
              "the command record is 80 bytes copied as they are");

// A note or transport change the engine reports back to the session.
struct MidiReport {
  int32_t track = -1;     // -1 a transport report
  uint32_t message = 0;   // 0 for a transport report
  int64_t frame = 0;      // block x block frames for commands
  int64_t position = 0;   // the transport position of the block
  uint8_t playing = 0;
  uint8_t made = 0;       // 1 for notes the engine made
};

template <typename R>
class CommandRing {
 public:
  // Sizes the ring to max(n, 1) default records and empties it (allocates).
  void reset(int32_t n) {
    slots.assign(static_cast<size_t>(n > 1 ? n : 1), R{});
    read.store(0, std::memory_order_relaxed);
    write.store(0, std::memory_order_relaxed);
  }

  size_t capacity() const { return slots.size(); }

  // Producer side: false when the ring is full.
  bool push(const R& record) {
    const uint64_t w = write.load(std::memory_order_relaxed);
    if (w - read.load(std::memory_order_acquire) >= slots.size()) return false;
    slots[w % slots.size()] = record;
    write.store(w + 1, std::memory_order_release);
    return true;
  }

  // Consumer side: false when the ring is empty.
  bool pop(R& record) {
    const uint64_t r = read.load(std::memory_order_relaxed);
    if (r == write.load(std::memory_order_acquire)) return false;
    record = slots[r % slots.size()];
    read.store(r + 1, std::memory_order_release);
    return true;
  }

  // Consumer side.
  bool empty() const {
    return read.load(std::memory_order_relaxed) == write.load(std::memory_order_acquire);
  }

 private:
  std::vector<R> slots;
  alignas(64) std::atomic<uint64_t> read{0};
  alignas(64) std::atomic<uint64_t> write{0};
};

template <typename R>
void resetCommandRing(CommandRing<R>& ring, int32_t n) {
  ring.reset(n);
}

}  // namespace zent::engine::live
