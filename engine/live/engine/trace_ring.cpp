/*
 * Keeps a ring of fixed-size trace records in a mapped file and routes events to one process-wide
 * current ring. A writer claims a sequence number atomically, fills the slot it maps to and marks
 * it complete last; a reader checks that mark before and after copying. create does not make the
 * ring current, so traceEvent drops events until setCurrentTraceRing is called.
 */
#include "engine/live/engine/trace_ring.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "engine/live/engine/mapped_file.h"
#include "engine/live/engine/mapped_words.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

std::atomic<TraceRing*> current{nullptr};

constexpr size_t kLevelAt = 0x14;
constexpr size_t kLatestAt = 0x18;

size_t slotAt(uint64_t s) { return 0x40 + static_cast<size_t>(s % kTraceRecords) * kTraceRecordBytes; }

// Clears the pointer only if it still names this ring, so closing an old ring leaves a newer
// current one in place.
void stopBeingCurrent(TraceRing* ring) {
  TraceRing* expected = ring;
  current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

int64_t wallClockMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t micros = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return micros / 1000;
}

}  // namespace

TraceRing::~TraceRing() { close(); }

bool TraceRing::create(const std::string& path, uint8_t level, std::string& error) {
  close();
  uint8_t* m = mapSharedFile(path, kTraceFileBytes, "trace", fd_, error);
  if (m == nullptr) return false;
  std::memset(m, 0, kTraceFileBytes);
  std::memcpy(m, "ZENTTRC1", 8);
  mapped::put<uint32_t>(m, 0x8, 1);
  mapped::put<uint32_t>(m, 0xC, kTraceRecords);
  mapped::put<uint32_t>(m, 0x10, kTraceRecordBytes);
  // The two clocks are taken together so that record times, which are steady, can be turned into
  // wall time: a record 5,000,000 ns after this value happened 5 ms after the wall time next to
  // it.
  mapped::put<int64_t>(m, 0x20, steadyNowNs());
  mapped::put<int64_t>(m, 0x28, wallClockMs());
  sequence_.store(0, std::memory_order_relaxed);
  const uint8_t l = std::min<uint8_t>(level, 4);
  level_.store(l, std::memory_order_relaxed);
  mapped::put<uint32_t>(m, kLevelAt, l);
  // Stored last with release, so a writer that sees the mapping also sees the finished header and
  // the zeroed slots.
  map_.store(m, std::memory_order_release);
  return true;
}

void TraceRing::close() {
  stopBeingCurrent(this);
  level_.store(0, std::memory_order_relaxed);
  uint8_t* m = map_.exchange(nullptr, std::memory_order_acq_rel);
  // The mapping itself stays: a writer may still hold it.
  if (m != nullptr) mapped::put<uint32_t>(m, kLevelAt, 0);
  // Closing the descriptor does not undo the mapping, so a writer still holding the pointer can
  // finish.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TraceRing::setLevel(uint8_t level) {
  // Levels above 4 are clamped, so 9 becomes 4. The level is kept both in the object and in the
  // file header.
  const uint8_t l = std::min<uint8_t>(level, 4);
  level_.store(l, std::memory_order_relaxed);
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m != nullptr) mapped::put<uint32_t>(m, kLevelAt, l);
}

void TraceRing::write(uint8_t level, uint16_t code, uint8_t origin, int64_t a, int64_t b, double c) {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr) return;
  const uint64_t s = sequence_.fetch_add(1, std::memory_order_relaxed);
  const size_t at = slotAt(s);
  // Zero marks the slot as incomplete, since a finished record stores s + 1, which is at least 1.
  // The fence keeps the new fields from showing up under the old mark.
  mapped::put<uint64_t>(m, at, 0);
  mapped::publishFence();
  mapped::put<int64_t>(m, at + 8, steadyNowNs());
  // Code takes the low 16 bits, level the next 8 and origin the top 8: code 0x0102, level 3,
  // origin 5 gives 0x05030102.
  mapped::put<uint32_t>(m, at + 16, static_cast<uint32_t>(code) | static_cast<uint32_t>(level) << 16 |
                                        static_cast<uint32_t>(origin) << 24);
  mapped::put<uint32_t>(m, at + 20, 0);
  mapped::put<int64_t>(m, at + 24, a);
  mapped::put<int64_t>(m, at + 32, b);
  mapped::put<double>(m, at + 40, c);
  mapped::put<uint64_t>(m, at, s + 1, std::memory_order_release);
  mapped::put<uint64_t>(m, kLatestAt, s + 1, std::memory_order_release);
}

bool TraceRing::read(uint64_t s, TraceRecord& out) const {
  uint8_t* m = map_.load(std::memory_order_acquire);
  if (m == nullptr) return false;
  const size_t at = slotAt(s);
  // Fails for a slot that is empty, being written or already reused by a later record.
  if (mapped::get<uint64_t>(m, at, std::memory_order_acquire) != s + 1) return false;
  TraceRecord r;
  r.sequence = s;
  r.timeNs = mapped::get<int64_t>(m, at + 8);
  const auto word = mapped::get<uint32_t>(m, at + 16);
  r.code = static_cast<uint16_t>(word & 0xFFFF);
  r.level = static_cast<uint8_t>(word >> 16);
  r.origin = static_cast<uint8_t>(word >> 24);
  r.a = mapped::get<int64_t>(m, at + 24);
  r.b = mapped::get<int64_t>(m, at + 32);
  r.c = mapped::get<double>(m, at + 40);
  mapped::readFence();
  // A changed mark means the slot was reused during the copy; `out` is then left untouched.
  if (mapped::get<uint64_t>(m, at) != s + 1) return false;
  out = r;
  return true;
}

TraceRing* currentTraceRing() { return current.load(std::memory_order_acquire); }

void setCurrentTraceRing(TraceRing* ring) { current.store(ring, std::memory_order_release); }

void traceEvent(uint8_t level, uint16_t code, uint8_t origin, int64_t a, int64_t b, double c) {
  TraceRing* ring = currentTraceRing();
  // Higher numbers are more detailed: a ring at level 2 drops a level 3 event. write itself does
  // not filter.
  if (ring != nullptr && ring->level() >= level) ring->write(level, code, origin, a, b, c);
}

// Accepts the exact lower-case name or its digit; on anything else `level` keeps its value.
bool parseTraceLevel(const std::string& text, uint8_t& level) {
  static constexpr const char* kNames[5][2] = {
      {"off", "0"}, {"error", "1"}, {"warn", "2"}, {"info", "3"}, {"debug", "4"}};
  for (uint8_t l = 0; l < 5; ++l) {
    if (text == kNames[l][0] || text == kNames[l][1]) {
      level = l;
      return true;
    }
  }
  return false;
}

}  // namespace zent::engine::live
