#include "engine/graph/records.h"

#include <utility>

namespace zent::engine {

namespace {

// Points every table segment at the event of the same index in `events`.
void repointTables(std::vector<LaneSegment>& segments, std::vector<AutomationEvent>& events) {
  for (LaneSegment& segment : segments) {
    const bool owned = segment.tableEvent >= 0 && static_cast<size_t>(segment.tableEvent) < events.size();
    segment.table = owned ? events[static_cast<size_t>(segment.tableEvent)].values.data() : nullptr;
  }
}

}  // namespace

AutomatedValue& AutomatedValue::operator=(const AutomatedValue& other) {
  if (this == &other) return *this;
  value = other.value;
  events = other.events;
  segments = other.segments;
  cursor = other.cursor;
  repointTables(segments, events);
  return *this;
}

AutomatedValue& AutomatedValue::operator=(AutomatedValue&& other) noexcept {
  if (this == &other) return *this;
  value = other.value;
  events = std::move(other.events);  // the float buffers move with their pointers intact
  segments = std::move(other.segments);
  cursor = other.cursor;
  other.events.clear();
  other.segments.clear();
  return *this;
}

}  // namespace zent::engine
