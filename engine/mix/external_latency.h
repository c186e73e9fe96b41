// Latency that external inserts add in a render, and its compensation.
//
// An external insert's path delays its track by its processor's latency
// (bridge and plug-in) and, when oversampled, by the filters' round trip as
// well, padded to the insert's declared latency. A render lines these paths
// up itself: compensateExternalInserts delays the other tracks and sends to
// meet them and returns what they add at the mix's output, which the render
// leads in, so the render's frames line up with the timeline whatever the
// inserts' oversampling.
//
// Build time only (allocates; memory exhaustion is thrown as std::bad_alloc).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/mix/track_runtime.h"

namespace zent::engine {

// The frames an external slot delays its signal by at the mix's rate. When
// oversampled: the round trip plus the processor's latency (rounded up to
// whole frames), or the declared latency when that is more. Its processor's
// latency must be known (the host attached) for the figure to hold.
int64_t externalPathLatency(const InsertSlot& slot);

// Delays the outputs and sends of the tracks so that the paths through
// external inserts line up, on top of the graph's own delays; returns the
// latency those paths add at the mix's output. Changes nothing and returns 0
// when they add none.
template <typename T>
int64_t compensateExternalInserts(const Graph& graph, std::vector<TrackRuntime<T>>& runtimes);

}  // namespace zent::engine
