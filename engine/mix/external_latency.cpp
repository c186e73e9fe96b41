/*
 * Sums the external-insert latency of each track's slots, passes the sums to computeLatencyPlan,
 * and resets the runtimes' delay lines to the delays it plans. Tracks and runtimes are paired by
 * index. The plan's total goes back to the caller.
 */
#include "engine/mix/external_latency.h"

#include <algorithm>

#include "engine/mix/latency_plan.h"

namespace zent::engine {

namespace {

constexpr int64_t kLongestDelay = 7680000;  // the graph's bound on a track's or send's delay

// Negative additions count as zero, and the sum is capped in 64 bits before it is narrowed to 32.
int32_t lineLength(int64_t declared, int64_t added) {
  return static_cast<int32_t>(std::min(declared + std::max<int64_t>(added, 0), kLongestDelay));
}

}  // namespace

int64_t externalPathLatency(const InsertSlot& slot) {
  if (slot.external == nullptr) return 0;
  const int64_t own = std::max(slot.external->latency(), 0);
  if (!slot.oversampler) return own;
  const int64_t f = slot.oversampler->factor();
  // Adding f - 1 rounds up: 101 frames at factor 4 become 26, not 25.
  return std::max<int64_t>(slot.latency, slot.oversampler->latency() + (own + f - 1) / f);
}

template <typename T>
int64_t compensateExternalInserts(const Graph& graph, std::vector<TrackRuntime<T>>& runtimes) {
  const size_t count = std::min(graph.tracks.size(), runtimes.size());
  std::vector<int64_t> own(count, 0);
  bool any = false;
  for (size_t t = 0; t < count; ++t) {
    for (const InsertSlot& slot : runtimes[t].slots) own[t] += externalPathLatency(slot);
    any = any || own[t] > 0;
  }
  if (!any) return 0;
  const LatencyPlan plan = computeLatencyPlan(graph, own);
  for (size_t t = 0; t < count; ++t) {
    const Track& track = graph.tracks[t];
    TrackRuntime<T>& rt = runtimes[t];
    // The new length includes the track's declared delay; with nothing to add, the line stays
    // untouched.
    if (plan.trackDelay[t] > 0) rt.delayLine.reset(lineLength(track.delay, plan.trackDelay[t]));
    for (size_t j = 0; j < track.sends.size() && j < rt.sendDelays.size(); ++j) {
      // A send picked off inside the chain leaves before the later slots'
      // delays and waits for them here.
      const int32_t pickoff = track.sends[j].pickoff;
      int64_t skipped = 0;
      if (pickoff >= -1) {
        skipped = own[t];
        // Slots ahead of the pickoff have already delayed the send. With latencies 100 and 50,
        // pickoff 1 leaves 50.
        for (int32_t k = 0; k < pickoff && static_cast<size_t>(k) < rt.slots.size(); ++k)
          skipped -= externalPathLatency(rt.slots[static_cast<size_t>(k)]);
      }
      const int64_t added = plan.sendDelay[t][j] + skipped;
      if (added > 0) rt.sendDelays[j].reset(lineLength(track.sends[j].delay, added));
    }
  }
  return plan.total;
}

// The template's body is visible only here, so both sample types are instantiated for other units
// to link.
template int64_t compensateExternalInserts<float>(const Graph&, std::vector<TrackRuntime<float>>&);
template int64_t compensateExternalInserts<double>(const Graph&, std::vector<TrackRuntime<double>>&);

}  // namespace zent::engine
