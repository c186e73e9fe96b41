/*
 * Hands a graph's tempo to one processor, through setMeter while a single metre and tempo describe
 * it and through a table converted to seconds otherwise.
 */
#include "engine/stream/processor_tempo.h"

#include <algorithm>
#include <array>

#include "engine/stream/processor.h"

namespace zent::engine {

void sendTempoMap(const Graph& graph, live::Processor& processor) {
  const std::vector<TempoPoint>& p = graph.tempo;
  if (p.empty()) {
    processor.setMeter(4, 4, 120.0);
    return;
  }
  if (p.size() == 1) {
    processor.setMeter(p[0].num, p[0].den, p[0].bpm);
    return;
  }
  const double rate = graph.rate;
  const size_t m = std::min(p.size(), static_cast<size_t>(kTempoMapPoints));
  std::array<TempoMapPoint, kTempoMapPoints> table{};
  for (size_t k = 0; k < m; ++k) {
    TempoMapPoint& point = table[k];
    point.time = static_cast<double>(p[k].at) / rate;
    point.beat = p[k].beat;
    point.bpm = p[k].bpm;
    point.num = p[k].num;
    point.den = p[k].den;
    // A ramp needs a later point in the table and an end tempo above zero; 120 to 140 bpm over 4 s
    // gives a slope of 5. Two points on one frame keep slope 0, which avoids a division by zero.
    if (k + 1 < m && p[k].to > 0.0) {
      const double d = static_cast<double>(p[k + 1].at - p[k].at) / rate;
      if (d > 0.0) point.slope = (p[k].to - p[k].bpm) / d;
    }
  }
  processor.setTempoMap(table.data(), static_cast<int32_t>(m));
}

}  // namespace zent::engine
