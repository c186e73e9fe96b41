// Handing a graph's tempo to live processors (plug-in and hardware inserts,
// benchmark placeholders).
//
// Runs on the thread that builds an engine; the table lives on the stack.
#pragma once

#include <cstdint>

#include "engine/graph/graph.h"

namespace zent::engine {

namespace live {
class Processor;
}

// One point of a tempo map as a live processor receives it.
struct TempoMapPoint {
  double time = 0.0;  // seconds: the point's frame over the graph's rate
  double beat = 0.0;  // quarter notes at the point
  double bpm = 120.0;
  int32_t num = 4;
  int32_t den = 4;
  double slope = 0.0;  // bpm per second towards the next point; 0 for none
};

constexpr int32_t kTempoMapPoints = 128;

// No tempo point: setMeter(4, 4, 120). One: setMeter with its metre and
// tempo. More: setTempoMap with the first 128 points (the last of them
// never ramps); points past the count hold the defaults above.
void sendTempoMap(const Graph& graph, live::Processor& processor);

}  // namespace zent::engine
