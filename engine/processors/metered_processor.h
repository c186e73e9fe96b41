// The base of the processors that publish SnapshotMeters sets: readMeters
// hands the pending set over, and a set that is overdue between blocks is
// published before a parameter is stored, through the class's one
// publisher, publishMeters. Starts its blocks as every BlockProcessor does.
// Real-time safe.
#pragma once

#include <limits>
#include <span>

#include "engine/processors/block_processor.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/processor.h"

namespace zent::dsp {

template <int N>
class MeteredProcessor : public BlockProcessor {
 public:
  void setParameter(int index, double value) final {
    if (meters.overdue()) publishMeters();
    Processor::setParameter(index, value);
  }
  int readMeters(double* out, int max) final { return meters.read(out, max); }
  bool hasMeters() const final { return true; }

 protected:
  // onlyWhenChanged and lastPublished as for SnapshotMeters.
  explicit MeteredProcessor(std::span<const ParameterSpec> specs, bool onlyWhenChanged = true,
                            double lastPublished = std::numeric_limits<double>::quiet_NaN())
      : BlockProcessor(specs), meters(onlyWhenChanged, lastPublished) {}

  // Counts a block for the meters and publishes a set when one is due.
  void countMeters(int frames) {
    if (meters.count(frames)) publishMeters();
  }

  // Hands the current set to meters.publish (or skips it) and restarts what
  // it gathers.
  virtual void publishMeters() = 0;

  SnapshotMeters<N> meters;
};

}  // namespace zent::dsp
