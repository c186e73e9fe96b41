/*
 * Appends meter batches and tap audio to fixed-size rings, and turns block timings into load
 * figures. The ring writers place data by a running total modulo the ring's size, so that total
 * gives both the next position and how much was ever written. For the load, measureBlock comes
 * after a block has run, and closeWindow is due when it returns true. They share windowStart and
 * windowPeak, and closeWindow takes each thread's busy time as the difference from the counter it
 * saved at the previous close.
 */
#include "engine/live/engine/block_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "engine/live/engine/trace_ring.h"

namespace zent::engine::live {

void MeterBoard::reset() {
  sources.assign(1, MeterSource{});
  sources[0].track = -1;
  tuners.clear();
  taps = std::make_unique<SignalTap[]>(kSignalTaps);
  sourcesPublished.clear();
  tunersPublished.clear();
  std::fill(std::begin(tapsPublished), std::end(tapsPublished), 0);
  std::fill(std::begin(tapConfigurations), std::end(tapConfigurations), 0);
  firstPublish = true;
}

// Does not look for an existing entry; with duplicate keys find returns the first. Growth may move
// the list, so pointers from an earlier layout() no longer hold.
int32_t MeterBoard::add(int32_t track, int32_t insert, int32_t sub) {
  MeterSource& s = sources.emplace_back();
  s.track = track;
  s.insert = insert;
  s.sub = sub;
  return static_cast<int32_t>(sources.size()) - 1;
}

int32_t MeterBoard::find(int32_t track, int32_t insert, int32_t sub) const {
  for (size_t i = 1; i < sources.size(); ++i) {
    if (sources[i].track == track && sources[i].insert == insert && sources[i].sub == sub) return static_cast<int32_t>(i);
  }
  return -1;
}

MeterLayout MeterBoard::layout() const {
  return {sources.data(), static_cast<int32_t>(sources.size()), tuners.data(), static_cast<int32_t>(tuners.size()),
          taps.get(), taps ? kSignalTaps : 0};
}

void storeMeterValues(std::vector<MeterSource>& list, int32_t slot, const double* values, int32_t count) {
  if (slot < 0 || static_cast<size_t>(slot) >= list.size()) return;
  MeterSource& s = list[static_cast<size_t>(slot)];
  double* batch = s.slots[s.count % kMeterRecordsKept];
  const int32_t n = std::clamp(count, 0, kMeterValues);
  std::copy_n(values, n, batch);
  std::fill(batch + n, batch + kMeterValues, std::numeric_limits<double>::quiet_NaN());
  ++s.count;
}

void captureTap(SignalTap* list, int32_t count, int32_t slot, const float* source, int32_t stride, int32_t frames,
                int64_t startBlock) {
  if (list == nullptr || slot < 0 || slot >= count) return;
  SignalTap& tap = list[slot];
  if (tap.written == 0) tap.startBlock = startBlock;
  const auto at = static_cast<size_t>(tap.written % kSignalTapRing);
  // The copy splits where the ring ends: `first` samples go up to the end, the rest to the start.
  // frames must be between 0 and kSignalTapRing, or the second part could run past the plane.
  const size_t first = std::min(static_cast<size_t>(frames), kSignalTapRing - at);
  for (int32_t p = 0; p < kSignalTapChannels; ++p) {
    float* plane = tap.rings[p];
    if (source == nullptr) {
      std::fill_n(plane + at, first, 0.0f);
      std::fill_n(plane, static_cast<size_t>(frames) - first, 0.0f);
    } else {
      const float* from = source + static_cast<size_t>(p) * static_cast<size_t>(stride);
      std::copy_n(from, first, plane + at);
      std::copy_n(from + first, static_cast<size_t>(frames) - first, plane);
    }
  }
  tap.written += static_cast<uint64_t>(frames);
}

LoudnessFrames loudnessFrames(int32_t rate) {
  const double r = static_cast<double>(rate);
  auto frames = [](double x) { return static_cast<int32_t>(std::llround(x)); };  // halves away from zero
  LoudnessFrames out;
  out.momentary = frames(0.4 * r);
  out.shortTerm = frames(3.0 * r);
  // At 44100 the two windows are 17640 and 132300 frames with gcd 8820; with h at 2400, big is 60,
  // under the 441 frames of 10 ms, so the step is 60. At 48000 big is 2400 and the step 480.
  const int32_t h = std::max(frames(0.05 * r), 2400);
  const int32_t g = out.shortTerm == 0 ? out.momentary : std::gcd(out.momentary, out.shortTerm);
  const int32_t big = g != 0 ? std::gcd(h, g) : h;
  if (big < 1) {
    out.step = 1;
    return out;
  }
  const int32_t u = std::min(std::max(1, frames(0.01 * r)), big);
  for (int32_t d = u; d >= 1; --d) {
    if (big % d == 0) {
      out.step = d;
      break;
    }
  }
  return out;
}

int32_t statisticsWindow(int32_t blockFrames) {
  if (blockFrames <= 0) return 1;
  // Rounds up: blocks of 512 frames give 5, which is 2560 frames.
  return std::max(1, (2400 + blockFrames - 1) / blockFrames);
}

bool measureBlock(BlockLoad& f, int64_t blockStart, int64_t now, int64_t period, int64_t b,
                  std::atomic<uint64_t>& busy0, const BlockWait& wait) {
  const int64_t elapsed = now - blockStart;
  if (elapsed > period) {
    f.late.fetch_add(1, std::memory_order_relaxed);
    traceEvent(2, 11, kTraceDeviceThread, b, elapsed, static_cast<double>(period));
    traceEvent(2, 13, kTraceDeviceThread, wait.lastThread, wait.lastThread >= 0 ? wait.lastStartNs - blockStart : 0,
               static_cast<double>(wait.waitedNs));
  }
  // The counter is unsigned, so a negative elapsed time adds 0 instead of wrapping.
  busy0.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, elapsed)), std::memory_order_relaxed);
  if (f.windowStart < 0 || b == 0) f.windowStart = blockStart;
  f.blockLoad = period > 0 ? static_cast<double>(elapsed) / static_cast<double>(period) : 0.0;
  f.windowPeak = std::max(f.windowPeak, f.blockLoad);
  f.averageLoad += 0.05 * (f.blockLoad - f.averageLoad);
  // b counts from 0: with windowBlocks at 5, blocks 4 and 9 end a window.
  return (b + 1) % f.windowBlocks == 0;
}

void closeWindow(BlockLoad& f, int64_t now, const Scheduler& scheduler) {
  const double window = static_cast<double>(now - f.windowStart);
  const auto threads = static_cast<int32_t>(std::min(f.threads.size(), f.busyAtStart.size()));
  double busySum = 0.0;
  for (int32_t i = 0; i < threads; ++i) {
    const ThreadStats& stats = scheduler.stats(i);
    const uint64_t busy = stats.busyNs.load(std::memory_order_relaxed);
    const double delta = static_cast<double>(busy - f.busyAtStart[static_cast<size_t>(i)]);
    const double load = window < 1.0 ? 0.0 : delta / window;
    ThreadLoad& t = f.threads[static_cast<size_t>(i)];
    t.busy = load;
    t.average += 0.2 * (load - t.average);
    // The peak fades by a tenth per window unless the load is higher: 0.8 followed by a load of
    // 0.5 gives 0.72.
    t.peak = std::max(0.9 * t.peak, load);
    t.nodes = stats.run.load(std::memory_order_relaxed);
    f.busyAtStart[static_cast<size_t>(i)] = busy;
    busySum += delta;
  }
  // The mean over the threads: two of them busy 600 and 200 ns in a 1000 ns window give 0.4.
  f.cpu = window < 1.0 || threads == 0 ? 0.0 : busySum / (window * threads);
  f.loadPeak = f.windowPeak;
  // Cleared only after loadPeak has taken it. The next window starts at `now`, so time between
  // blocks counts towards it.
  f.windowPeak = 0.0;
  f.windowStart = now;
}

}  // namespace zent::engine::live
