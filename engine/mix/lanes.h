// Turning an automated value's events into the half-open time segments that
// lane evaluation walks with a cursor.
//
// Runs on the thread that builds an engine (allocates).
#pragma once

#include "engine/graph/graph.h"
#include "engine/graph/records.h"

namespace zent::engine {

// Rebuilds value.segments from value.value and value.events and sets the
// cursor to 0. A value without events becomes one hold of its base value
// from minus to plus infinity; the first ramp starts at time 0. Table
// segments point at their event's values and record the event's index in
// tableEvent, so copies of the value point into their own events.
void prepareLane(AutomatedValue& value);

// Prepares every automated member of the track and of its sends, in the
// order an engine build does, and marks its surround gains stale.
void prepareTrackLanes(Track& track);

}  // namespace zent::engine
