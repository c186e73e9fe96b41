// A single-producer single-consumer queue of fixed-size records: meter
// records and MIDI leave the thread that processes a track through it.
//
// The entries, the read counter and the write counter sit on separate
// 64-byte cache lines. Both counters only grow; entry i lives at i mod
// capacity. A push into a full ring is dropped.
//
// Threads: one producer (the thread that processes the track) calls push;
// one consumer (the reader of the engine's output) calls pop. Neither
// allocates nor locks; the ring is sized when it is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace zent::engine {

template <typename Record>
struct alignas(64) EventRing {
  explicit EventRing(size_t capacity) : entries(capacity) {}

  std::vector<Record> entries;  // zeroed records
  alignas(64) std::atomic<uint64_t> readIndex{0};
  alignas(64) std::atomic<uint64_t> writeIndex{0};

  // Copies the record in and advances writeIndex; false (dropped) when full.
  bool push(const Record& record) {
    const uint64_t write = writeIndex.load(std::memory_order_relaxed);
    if (write - readIndex.load(std::memory_order_acquire) >= entries.size()) return false;
    entries[write % entries.size()] = record;
    writeIndex.store(write + 1, std::memory_order_release);
    return true;
  }

  // Takes the oldest record; false when the ring is empty.
  bool pop(Record& record) {
    const uint64_t read = readIndex.load(std::memory_order_relaxed);
    if (read == writeIndex.load(std::memory_order_acquire)) return false;
    record = entries[read % entries.size()];
    readIndex.store(read + 1, std::memory_order_release);
    return true;
  }
};

// A processor's meter values after one of its process calls.
struct MeterRecord {
  int32_t slot = 0;   // the slot's index in the track's slots
  int32_t stage = 0;  // -1 the shell, 0 the insert's own processor, k + 1 chain stage k
  int32_t count = 0;  // 1 to 32 valid values
  int64_t frame = 0;  // the side's meter stamp
  double values[32] = {};
};

struct MidiRecord {
  int32_t message = 0;  // status | data1 << 8 | data2 << 16
  int64_t frame = 0;
};

}  // namespace zent::engine
