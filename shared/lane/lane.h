// The shared-memory lane: the real-time path between one external insert of
// zent-engine and the lane thread of the zent-plugin-host that plays the same
// plug-in. One named POSIX shared-memory region (header, slot ring, output
// ring, MIDI-out ring) and one named semaphore, the doorbell.
//
// The engine makes the lane (Lane::create, it owns the names); the host opens
// it by name (Lane::open) and never removes it. The layout is a format both
// processes agree on byte for byte: LaneHeader, LaneSlotHead and
// LaneMidiEntry below, all little-endian, every part 64-byte aligned.
//
// Protocols (each side publishes before it looks at the other's flag, so no
// ring or wake is lost):
//   engine per chunk: fill the slot, store `published` (release), then
//     ringDoorbell(): increments `doorbellRings` and posts the semaphore
//     only when `hostWaiting` is set.
//   host idle: exchange `hostWaiting` to 1, look at `published`, `closing`
//     and its stop request again, only then waitDoorbell(); store 0.
//   host per slot: write the rings, store `produced`, then `consumed`
//     (release), then wake(): increments `wakeWord` and wakes a futex waiter
//     only when `engineWaiting` is set.
//   engine waiting for output: read `wakeWord`, exchange `engineWaiting` to
//     1, re-check `produced`, waitWake(word, ns), store 0, re-check.
// The run-time words are accessed through laneWord (std::atomic_ref; the
// 4- and 8-byte atomics are lock-free and address-free on x86-64).
//
// Waiting on the wake word uses the shared futex (FUTEX_WAIT/FUTEX_WAKE, never
// the private form) by default. setLaneAddressWaits(false) switches the
// process to the polling form: wake() makes no call and waitWake sleeps at
// most 20 us (with the thread's timer slack set to 1 us), after which the
// waiter polls.
//
// Failures of create and open return null with one lower-case sentence and
// leave nothing behind: no mapping, no handle and, for the creator, no name.
// Threads: one engine thread writes the engine's words and the slots, one
// host thread the host's words and the rings; close() and a host's stop touch
// only `closing`, `hostWaiting`, `doorbellRings` and the semaphore. The
// streaming calls (ringDoorbell, wake, waitWake, waitDoorbell, the accessors)
// never allocate or lock; their only system calls are the semaphore post and
// wait and the futex wake and wait.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/environment/environment.h"
#include "shared/frames/process_event.h"

namespace zent::engine::live {

struct LaneConfig {
  uint32_t slots = 0;           // power of two, 2 to 256
  uint32_t chunkFrames = 0;     // 1 to 8192
  uint32_t eventsPerChunk = 0;  // 0 to 4096
  uint32_t ringFrames = 0;      // power of two, >= 2 x chunkFrames, <= 4,194,304
  uint32_t midiEntries = 0;     // power of two, 16 to 65,536
};

// The byte offsets a configuration gives.
struct LaneLayout {
  uint64_t slotStride = 0;
  uint64_t slotsOffset = 0;
  uint64_t ringOffset = 0;
  uint64_t midiOffset = 0;
  uint64_t totalSize = 0;
};

// The message of the first rule the configuration breaks, or null.
const char* laneConfigProblem(const LaneConfig& config);
// The layout of a configuration that passes laneConfigProblem.
LaneLayout laneLayout(const LaneConfig& config);

struct LaneHeader {
  char magic[8];            // "ZENTLANE"
  uint32_t version;         // 4
  uint32_t headerSize;      // 256
  uint32_t slots;
  uint32_t chunkFrames;
  uint32_t eventsPerChunk;
  uint32_t ringFrames;
  uint64_t slotStride;
  uint64_t slotsOffset;
  uint64_t ringOffset;
  uint64_t totalSize;
  uint32_t midiEntries;
  uint32_t reserved68;
  uint64_t midiOffset;
  uint8_t reserved80[48];
  // Written by the engine while it runs.
  uint64_t published;       // slots filled
  uint32_t doorbellRings;
  uint32_t closing;
  uint32_t engineWaiting;
  uint8_t reserved148[44];
  // Written by the host while it runs.
  uint64_t consumed;        // slots finished
  uint64_t produced;        // one past the highest output frame written
  uint32_t hostWaiting;
  uint32_t hostPid;
  uint32_t pluginLatency;
  uint32_t silentChunks;
  uint32_t hostPrecision;   // 32 or 64
  uint32_t wakeWord;
  uint64_t midiWritten;
  uint32_t midiLost;
  uint8_t reserved244[12];
};
static_assert(sizeof(LaneHeader) == 256);

// The fixed start of a slot; the events and four planes of f64 samples
// (each chunkFrames long) follow it.
struct LaneSlotHead {
  int64_t frameIndex;
  double tempo;
  double beat;
  uint32_t frames;
  uint32_t channels;  // 1, 2 or 4
  uint32_t flags;     // bit 0 playing, bit 3 offline
  uint32_t eventCount;
  uint16_t meterNumerator;
  uint16_t meterDenominator;
  uint32_t reserved;
};
static_assert(sizeof(LaneSlotHead) == 48);

struct LaneMidiEntry {
  int64_t frameIndex;
  uint32_t message;  // status | data1 << 8 | data2 << 16
  uint32_t reserved;
};
static_assert(sizeof(LaneMidiEntry) == 16);

constexpr uint32_t kLaneVersion = 4;
constexpr uint32_t kLaneSlotPlaying = 1;
constexpr uint32_t kLaneSlotOffline = 8;

// Atomic access to a word of the shared header.
template <class T>
std::atomic_ref<T> laneWord(T& field) {
  return std::atomic_ref<T>(field);
}

// Removes the names of lanes whose creating process no longer runs: each
// name carries its creator's id, and one that a crash or SIGKILL left
// behind has nobody to remove it. Lane::create calls it once, before the
// process's first lane. A name a process of another user left, or one in
// use by a process this one may not signal, stays.
void removeDeadLanes();

// Futex waits (true, the default) or the polling form, for the whole process.
void setLaneAddressWaits(bool enabled);
bool laneAddressWaits();

class Lane {
 public:
  static std::unique_ptr<Lane> create(const LaneConfig& config, std::string& error);
  static std::unique_ptr<Lane> open(const std::string& name, std::string& error);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Removes the two names once, when this process made the lane. Mappings
  // and handles already open stay valid.
  void unlinkNames();
  // The engine's teardown: `closing` and `hostWaiting` to 1, a last ring,
  // the names removed.
  void close();

  void ringDoorbell();
  void waitDoorbell();  // blocks on the semaphore (an interrupted wait returns)
  void wake();
  // Waits while `wakeWord` equals `expected`, at most timeoutNs (polling
  // form: one sleep of at most 20 us). Returns at once when timeoutNs <= 0.
  // Always true; the caller re-checks `produced`.
  bool waitWake(uint32_t expected, int64_t timeoutNs);

  const std::string& name() const { return laneName; }
  bool owner() const { return ownerFlag; }
  uint64_t size() const { return mappingSize; }
  LaneHeader& header() const { return *head; }

  LaneSlotHead& slot(uint64_t n) const {
    return *reinterpret_cast<LaneSlotHead*>(base + head->slotsOffset + (n & (head->slots - 1)) * head->slotStride);
  }
  zent::host::ProcessEvent* slotEvents(LaneSlotHead& s) const {
    return reinterpret_cast<zent::host::ProcessEvent*>(reinterpret_cast<uint8_t*>(&s) + sizeof(LaneSlotHead));
  }
  // Plane k (0 left, 1 right, 2 and 3 the side chain) of a slot.
  double* slotPlane(LaneSlotHead& s, uint32_t k) const {
    return reinterpret_cast<double*>(reinterpret_cast<uint8_t*>(&s) + sizeof(LaneSlotHead) +
                                     24 * uint64_t(head->eventsPerChunk)) +
           uint64_t(k) * head->chunkFrames;
  }
  // Output ring plane 0 (left) or 1 (right).
  double* ringPlane(uint32_t k) const {
    return reinterpret_cast<double*>(base + head->ringOffset) + uint64_t(k) * head->ringFrames;
  }
  LaneMidiEntry& midiEntry(uint64_t n) const {
    return reinterpret_cast<LaneMidiEntry*>(base + head->midiOffset)[n & (head->midiEntries - 1)];
  }

 private:
  Lane() = default;

  std::string laneName;
  bool ownerFlag = false;
  bool linked = false;
  uint8_t* base = nullptr;
  LaneHeader* head = nullptr;
  uint64_t mappingSize = 0;
  sem_t* doorbell = nullptr;
};

// Moves the calling thread to SCHED_FIFO for good: priority 70 under a
// ceiling of min(the system's highest, 80), lowered to RLIMIT_RTPRIO when the
// process may not go higher. "time-constraint" when granted, "normal" when
// refused, and "normal" without asking when ZENT_HOST_NO_REALTIME=1 was set
// at start. The period (at least 100 us) and half of it as the computation
// are kept for the record.
const char* promoteToTimeConstraint(int64_t periodNs);

// ZENT_HOST_NO_REALTIME as the plug-in host checks it: "1" keeps lane
// threads in the normal class, "0" lets them be promoted (as unset).
extern const EnvironmentVariable kNoRealtimeVariable;

}  // namespace zent::engine::live
