// The trace ring: the latest 4,096 diagnostic events of a live session in a
// memory-mapped file of 196,672 bytes ("ZENTTRC1", version 1), read by the
// controlling application or by a person after a crash.
//
// File (little-endian): magic, u32 version 1, u32 4096 records, u32 48
// bytes per record, u32 level, u64 latest sequence + 1, i64 steady-clock ns
// and i64 wall-clock ms at creation, 16 zero bytes; then the records, the
// one of sequence s at 0x40 + (s mod 4096) x 48: u64 s + 1 (0 while being
// written), i64 steady-clock ns, u16 code, u8 level, u8 origin, u32 zero,
// i64 a, i64 b, f64 c.
//
// Levels: 0 off, 1 error, 2 warn, 3 info, 4 debug. Writers check the level
// before they write (traceEvent does); write itself never does. Writing is
// lock-free for any number of writers: one atomic increment, the clock and a
// few stores, safe on the device thread.
//
// One process-wide pointer names the current ring. create and close stop
// the ring being current and set its level to 0; a mapping, once made, stays
// until the process ends, so a writer that still holds the ring after close
// writes into memory that is still there (into the old file).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zent::engine::live {

constexpr uint32_t kTraceRecords = 4096;
constexpr uint32_t kTraceRecordBytes = 48;
constexpr uint32_t kTraceFileBytes = 0x40 + kTraceRecords * kTraceRecordBytes;  // 196,672

// Origins of the events.
constexpr uint8_t kTraceDeviceThread = 1;  // the engine and the device client
constexpr uint8_t kTraceControl = 3;       // the session's control threads

struct TraceRecord {
  uint64_t sequence = 0;  // s (not s + 1)
  int64_t timeNs = 0;
  uint16_t code = 0;
  uint8_t level = 0;
  uint8_t origin = 0;
  int64_t a = 0;
  int64_t b = 0;
  double c = 0.0;
};

class TraceRing {
 public:
  TraceRing() = default;
  ~TraceRing();
  TraceRing(const TraceRing&) = delete;
  TraceRing& operator=(const TraceRing&) = delete;

  // Makes, sizes, maps and initialises the file at `path` (mode 0600) with
  // the level min(level, 4). Stops being current and retires any earlier
  // mapping first. Errors: "cannot make the trace file " PATH, "cannot size
  // the trace file " PATH, "cannot map the trace file " PATH.
  bool create(const std::string& path, uint8_t level, std::string& error);
  // Stops being current, sets the level to 0 and closes the file; the
  // mapping stays. Safe when closed.
  void close();
  // Stores min(level, 4) here and, when open, in the file.
  void setLevel(uint8_t level);
  uint8_t level() const { return level_.load(std::memory_order_relaxed); }
  bool isOpen() const { return map_.load(std::memory_order_acquire) != nullptr; }

  // Any thread, real-time safe; nothing when closed. No level check.
  void write(uint8_t level, uint16_t code, uint8_t origin, int64_t a, int64_t b, double c);
  // The record of sequence s when it is still in the ring and was copied
  // whole; false when closed, overwritten, not yet written or torn.
  bool read(uint64_t s, TraceRecord& out) const;
  // Events written since the ring was made.
  uint64_t written() const { return sequence_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint8_t*> map_{nullptr};
  int fd_ = -1;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint8_t> level_{0};
};

// The process's current ring, null when there is none.
TraceRing* currentTraceRing();
// Makes `ring` (or none) current.
void setCurrentTraceRing(TraceRing* ring);
// Writes through the current ring when there is one and its level is
// `level` or more (real-time safe).
void traceEvent(uint8_t level, uint16_t code, uint8_t origin, int64_t a, int64_t b, double c);

// "off"/"0" to "debug"/"4", exactly; false leaves `level` unchanged.
bool parseTraceLevel(const std::string& text, uint8_t& level);

}  // namespace zent::engine::live
