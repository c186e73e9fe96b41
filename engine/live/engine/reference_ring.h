// The reference switch ring a live session shares with its current engine:
// the command reader writes switch records, the device thread reads them at
// block starts and fades between the mix and the reference source.
//
// Single producer, single consumer, no lock: a record goes to index
// writeCount % 64 while writeCount - readCount is below 64 and is published
// by a release store of writeCount; the engine reads it after an acquire
// load. The two counters sit on cache lines of their own. The level fields
// belong to the device thread once the session runs; other threads only
// read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace zent::engine::live {

struct ReferenceCommand {
  uint8_t on = 0;
  double gain = 1.0;
  double seconds = 0.008;  // the fade's time constant; 0 or less: 8 ms
};

struct alignas(64) ReferenceRing {
  static constexpr uint64_t kRecords = 64;

  std::vector<ReferenceCommand> commands;  // kRecords after the session starts
  alignas(64) std::atomic<uint64_t> readCount{0};
  alignas(64) std::atomic<uint64_t> writeCount{0};
  alignas(64) int32_t rate = 48000;
  std::atomic<uint8_t> on{0};      // wanted (the last command)
  std::atomic<uint8_t> onNow{0};   // in effect
  double gain = 1.0;               // of the reference source
  std::atomic<double> mixLevel{1.0};
  std::atomic<double> referenceLevel{0.0};
  double defaultCoefficient = 1.0;  // one-pole coefficient of the 8 ms fade
  double coefficient = 1.0;         // the coefficient in effect
  int64_t readFrame = 0;            // kept by the engine while it reads the reference
};

}  // namespace zent::engine::live
