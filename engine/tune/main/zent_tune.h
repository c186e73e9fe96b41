// "zent-tune", the main pitch corrector. The engine reaches it only through
// the registry (makeZentTune).
//
// Its parameter "engine" (1..31) picks a revision of its rules (settings.h).
// Per input sample the correction core (core.h) runs the live pitch
// detector on a decimated mono signal, tracks one pitch mark per voice
// cycle, plans control frames (the basic frame rules for engines 1 and 2,
// the frame planner from engine 3) and resynthesises the voice at the
// planned pitch with pitch-synchronous grains. The output is the input
// delayed by latency(), mixed with the resynthesis in that delayed time line
// and rounded to single precision.
//
// This class is the block entry: it decodes the parameters when they
// changed, skips the core during long digital silence (keeping its clocks
// running), copies the input with non-finite samples as 0 (counted), hands
// the core the block (from engine 6 in pieces ending on multiples of 128 of
// the input clock), silences a block whose output is not finite (counted,
// analysis restarted) and publishes meter records.
//
// Real time: prepare sizes everything; process, setParameter, readMeters and
// latency never allocate or lock. A call before prepare, after a prepare
// with an unusable rate (not finite, or 960 Hz or less) or block size, or
// with more frames than prepared gives silence. One output channel receives
// the mean of the two corrected channels.
#pragma once

#include <array>
#include <vector>

#include "engine/tune/main/core.h"
#include "engine/tune/main/geometry.h"
#include "engine/tune/main/settings.h"
#include "engine/tune/processor/tune_processor.h"

namespace zent::tune::main {

class ZentTune final : public TuneProcessor {
 public:
  static constexpr int kHistorySize = 535;

  ZentTune();

  void prepare(int maxFrames, double sampleRate) override;
  size_t preparedBytes(int maxFrames, double sampleRate) const override;
  void process(const dsp::InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override;
  int latency() const override;
  void resetDetector() override;
  // kHistorySize doubles: the input clock, then the decoded settings in
  // declaration order, the rest 0. Filled when called.
  const double* historyBuffer(int* count) const override;

  // For tests: the prepared geometry and the core's state.
  const TuneGeometry& geometry() const { return geo; }
  const TuneCore& coreState() const { return core; }
  double silentSamples() const { return silentRun; }

 private:
  bool buildMeter(MeterRecord& record) override;
  void decode();
  // Everything that follows a non-finite output or resetDetector: the
  // analysis restarts, a running mix ramp completes, the silence so far is
  // forgotten.
  void restart();

  TuneGeometry geo;
  TuneCore core;
  bool prepared = false;
  bool firstRead = true;  // no decoding since construction or prepare
  double silentRun = 0;   // exactly silent input samples in a row, held at warmupSamples
  std::vector<double> inputCopy0, inputCopy1, spareOutput;
  std::array<double, 6> lastMeterValues{};  // values 0..5 of the last published record
  std::array<double, 2> lastMeterVibrato{};  // its values 6 and 7
  mutable std::array<double, kHistorySize> history{};
};

}  // namespace zent::tune::main
