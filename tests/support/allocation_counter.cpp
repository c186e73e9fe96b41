/*
 * Replaces the global operator new and delete for the whole program and keeps counters per thread,
 * which the scope classes switch on and read. The new forms pass through note, the size limit and
 * taken, the delete forms through release, which can use free for plain and aligned blocks alike.
 * The classes save the former state and put it back, so scopes on one thread must end in reverse
 * order of their start.
 */
#include "tests/support/allocation_counter.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool armed = false;
thread_local long events = 0;
thread_local std::size_t largest = static_cast<std::size_t>(-1);  // larger requests fail
thread_local std::atomic<long>* tally = nullptr;  // armed from inside a thread the test does not own
thread_local bool countingBytes = false;
thread_local long long heldBytes = 0;
thread_local long long peakBytes = 0;

void note() {
  if (armed) ++events;
  if (tally) tally->fetch_add(1, std::memory_order_relaxed);
}

void* taken(void* p) {
  if (p != nullptr && countingBytes) {
    // Adds the usable size, not the requested one, because release has only the pointer and must
    // take off the same amount.
    heldBytes += static_cast<long long>(malloc_usable_size(p));
    peakBytes = std::max(peakBytes, heldBytes);
  }
  return p;
}

void* allocate(std::size_t size) {
  note();
  if (size > largest) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return taken(p);
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  note();
  if (size > largest) throw std::bad_alloc();
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc is given a multiple of the alignment: 100 bytes at 64 become 128.
  const std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return taken(p);
  throw std::bad_alloc();
}

void release(void* p) {
  if (p == nullptr) return;
  note();
  if (countingBytes) heldBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note();
  // The nothrow forms report the limit as null, since they must not throw.
  if (size > largest) return nullptr;
  return taken(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note();
  if (size > largest) return nullptr;
  return taken(std::malloc(size == 0 ? 1 : size));
}
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace zent::test {

CountAllocations::CountAllocations() : start(events), wasArmed(armed) { armed = true; }
CountAllocations::~CountAllocations() { armed = wasArmed; }
long CountAllocations::count() const { return events - start; }

CountBytes::CountBytes() : start(heldBytes), peakStart(peakBytes), wasCounting(countingBytes) {
  countingBytes = true;
  // The peak restarts at the current level so that an earlier, higher one does not show; the
  // destructor puts back the larger of the two for an enclosing scope.
  peakBytes = heldBytes;
}
CountBytes::~CountBytes() {
  countingBytes = wasCounting;
  peakBytes = std::max(peakBytes, peakStart);
}
// Goes below zero when blocks taken before the scope are freed within it.
long long CountBytes::held() const { return heldBytes - start; }
long long CountBytes::peak() const { return peakBytes - start; }

void armThread(std::atomic<long>& count) { tally = &count; }
void disarmThread() { tally = nullptr; }

FailLargeAllocations::FailLargeAllocations(unsigned long bytes) : previous(largest) { largest = bytes; }
FailLargeAllocations::~FailLargeAllocations() { largest = previous; }

}  // namespace zent::test
