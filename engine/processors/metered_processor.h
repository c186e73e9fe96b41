// The frame shared by the dynamics processors that publish meters: a
// SnapshotMeters set that is published when due at the end of a block or,
// when overdue, before a parameter is stored; the block checks and the
// parameter re-read at the start of every process call. Real-time safe.
#pragma once

#include <limits>
#include <span>

#include "engine/processors/dynamics_parts.h"
#include "engine/processors/processor.h"
#include "engine/processors/signal.h"

namespace zent::dsp {

template <int N>
class MeteredProcessor : public Processor {
 public:
  void setParameter(int index, double value) final {
    if (meters.overdue()) publishMeters();
    Processor::setParameter(index, value);
  }
  int readMeters(double* out, int max) final { return meters.read(out, max); }
  bool hasMeters() const final { return true; }

 protected:
  explicit MeteredProcessor(std::span<const ParameterSpec> specs, bool onlyWhenChanged = true,
                            double lastPublished = std::numeric_limits<double>::quiet_NaN())
      : Processor(specs), meters(onlyWhenChanged, lastPublished) {}

  // The start of a process call: false when the block is not to be run (no
  // output or no frames; silence on every output beyond the prepared size or
  // before a usable prepare); otherwise the parameters are re-read when some
  // value was stored since the last read.
  bool startBlock(double* const* outputs, int outputChannels, int frames) {
    if (!blockFits(outputs, outputChannels, frames, capacity)) return false;
    refreshIfChanged();
    return true;
  }
  // Re-reads the parameters when some value was stored since the last read.
  void refreshIfChanged() {
    if (!table.changed) return;
    refresh();
    table.changed = false;
  }
  // Counts the block for the meters and publishes a set when one is due.
  void countMeters(int frames) {
    if (meters.count(frames)) publishMeters();
  }

  // Reads every parameter into the class's working values.
  virtual void refresh() = 0;
  // Hands the current set to meters.publish and restarts what it gathers.
  virtual void publishMeters() = 0;

  SnapshotMeters<N> meters;
  int capacity = 0;  // frames a block may have; 0 until a usable prepare
};

}  // namespace zent::dsp
