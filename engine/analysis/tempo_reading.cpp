#include "engine/analysis/tempo_reading.h"

#include <stdexcept>

namespace zent::engine::analysis {

TempoReading readTempo(const TempoFrames&, const std::vector<Transient>&, double, const std::vector<float>&,
                       const std::function<void(double)>&) {
  throw std::runtime_error("this build does not read the tempo of recordings of 8 seconds or more");
}

}  // namespace zent::engine::analysis
