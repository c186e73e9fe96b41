// What a live engine measures and keeps at the edges of each block for the
// telemetry file: the load figures (late blocks, block load, its average
// and window peak, per-thread busy shares once a window), the meter board
// (meter history of every metering processor, tuner rings, tap capture
// rings) and the summary of the output meter taps.
//
// Everything is sized by prepare (control thread); the block routines run
// on the device thread only, in constant work per block, without
// allocation, lock or system call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/live/engine/scheduler.h"
#include "engine/live/engine/telemetry_file.h"

namespace zent::engine::live {

// The meter board: meter history entries (entry 0 the scope's, keyed
// {-1, 0, 0}; then one per metering processor), the tuner rings and the 16
// tap capture rings, with the counts last published to the telemetry file.
struct MeterBoard {
  std::vector<MeterSource> sources;
  std::vector<TunerTap> tuners;
  std::unique_ptr<SignalTap[]> taps;  // kSignalTaps
  std::vector<uint64_t> sourcesPublished, tunersPublished;
  uint64_t tapsPublished[kSignalTaps] = {};
  uint32_t tapConfigurations[kSignalTaps] = {};
  bool firstPublish = true;

  // Entry 0 alone, no tuners, the 16 empty tap rings (allocates).
  void reset();
  // Appends a meter source, returning its entry (allocates).
  int32_t add(int32_t track, int32_t insert, int32_t sub);
  // A key's entry by a scan from entry 1; -1 when absent.
  int32_t find(int32_t track, int32_t insert, int32_t sub) const;
  MeterLayout layout() const;
};

// Stores one batch of meter values (at most 32; NaN after the last) in slot
// count mod 8 of an entry and counts it. A slot outside the list is ignored.
void storeMeterValues(std::vector<MeterSource>& list, int32_t slot, const double* values, int32_t count);

// Appends `frames` samples of 4 planes (source + p x stride; silence when
// source is null) to a tap capture ring; the first append stores
// startBlock. A slot outside 0 ... count - 1 is ignored.
void captureTap(SignalTap* list, int32_t count, int32_t slot, const float* source, int32_t stride, int32_t frames,
                int64_t startBlock);

// The loudness frame counts at a rate: 400 ms, 3 s, and the analysis step
// (the largest divisor of G = gcd(50 ms (at least 2400), gcd(400 ms, 3 s))
// not above 10 ms, at least 1).
struct LoudnessFrames {
  int32_t momentary = 0;
  int32_t shortTerm = 0;
  int32_t step = 1;
};
LoudnessFrames loudnessFrames(int32_t rate);

// Blocks in a statistics window: max(1, ceil(2400 / block)).
int32_t statisticsWindow(int32_t blockFrames);

// The load figures. `late` is read by other threads; the rest is the
// device thread's own.
struct BlockLoad {
  std::atomic<uint64_t> late{0};
  double blockLoad = 0.0;
  double averageLoad = 0.0;
  double windowPeak = 0.0;
  double loadPeak = 0.0;    // the peak of the last completed window
  double cpu = 0.0;         // busy share of the last completed window
  int64_t windowStart = -1; // steady ns; -1 unset
  int32_t windowBlocks = 1;
  std::vector<uint64_t> busyAtStart;  // per thread
  std::vector<ThreadLoad> threads;    // the last completed window's figures
};

// Measures one block: late (strictly longer than the period), the block
// load, the average and the window peak. Returns true when the block ends a
// window. `busy0` is the device thread's busy counter, which the block's
// time is added to. A late block writes two trace events at level 2: 11
// {block, elapsed ns, period ns}, then 13 {the thread that ran the block's
// last node (0 the device thread, -1 none), when that node started in ns
// from the block's start (negative: before it), the ns the device thread
// waited for other threads' nodes}, from `wait`.
bool measureBlock(BlockLoad& f, int64_t blockStart, int64_t now, int64_t period, int64_t b,
                  std::atomic<uint64_t>& busy0, const BlockWait& wait);

// Closes a window at `now`: per-thread loads from the threads' busy
// counters and node counts, cpu, loadPeak; the window restarts.
void closeWindow(BlockLoad& f, int64_t now, const Scheduler& scheduler);

}  // namespace zent::engine::live
