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
#include <vector>

namespace zent::engine::live {

// Command types; the fields each one uses are listed beside it.
enum class CommandType : uint8_t {
  play = 0,       // -
  stop = 1,       // -
  locate = 2,     // start = frame
  loop = 3,       // flag = on, start, end
  fader = 4,      // track, value
  pan = 5,        // track, b = side/axis (0 main, 1 left, 2 right, 3 x ... 8 lfe), value
  mute = 6,       // track, value = 0 muted, 1 not
  param = 7,      // track, a = live processor, b = parameter id, value
  stage = 8,      // track, a = stage code, b = parameter, c = part, value, extra = from, extraFlag = glide
  send = 9,       // track, a = send, b = 0 level / 1 pan / 2 halo, value
  monitor = 10,   // track, value
  mode = 11,      // track, a = lane, b = mode (automation)
  touch = 12,     // track, a = lane, flag, value, value2 (automation)
  write = 13,     // track, a = lane, flag, value, value2 (automation)
  click = 14,     // flag = on
  input = 15,     // track, flag = monitor, b = playback, value = gain, a = auto (1, 0, -1 keep)
  stopAt = 16,    // start = frame, -1 none
  countIn = 17,   // b = beats, value = seconds per beat, c = numerator
  midi = 18,      // track, b = message, start = length, flag = echo, value = pitch
  window = 19,    // start = from, end = to (-1 unset)
  tap = 20,       // track, a = insert, b = slot, flag
  loudness = 21,  // value = the session's running count of resets
  slot = 22,      // track, b = slot (-1 none), start = delay in frames
  repeat = 23,    // track (-1 all), b = note-on message, value = hits per beat, value2 = swing
  vca = 24,       // track, value
  listen = 25,    // track, value = on
  meter = 26,     // track, value = pre-fader
};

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
  double extra = 0.0;     // stage: the glide's start value
  uint8_t extraFlag = 0;  // stage: glide on
};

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
