// Reference monitoring: the main outputs fade between the live mix and a
// reference recording that plays in step with the transport. The session
// owns the state (ReferenceRing, so it survives graph hand-overs) and
// pushes switch commands; the engine pops them and applies the fade at the
// end of each block. The mix always fades with 8 ms, the reference with the
// commanded time constant.
#pragma once

#include <cstdint>

#include "engine/live/engine/reference_ring.h"
#include "engine/live/engine/transport.h"
#include "engine/stream/source.h"

namespace zent::engine::live {

// Producer side (the session's command thread): false when the ring is full.
bool pushReference(ReferenceRing& ring, const ReferenceCommand& command);

// Device thread: takes the ring's commands, then fades left, right and the
// extra outputs (channels 2 and up) over the block's segments, reading the
// reference at each playing segment's song position (silence while
// stopped). Leaves the outputs untouched while the mix alone plays.
void applyReference(ReferenceRing& ring, double* left, double* right, int32_t blockFrames,
                    const TransportSegment* segments, int32_t segmentCount, bool sourcePresent, const Source* source,
                    double* const* extra, int32_t extraCount);

}  // namespace zent::engine::live
