// The common base of the pitch-correcting processors ("zent-tune-1" and
// "zent-tune"): a meter channel and five inspection operations.
//
// Meter channel. A tune processor publishes small fixed-size meter records
// (detected pitch, target, correction and the like; what each value means is
// the concrete class's) into an eight-record ring from its process call; the
// engine drains them through readMeters, one record per call. A full ring
// drops its oldest unread record.
//
// When a record is due: at the end of every block the class calls
// finishMeterBlock(frames); a publication is attempted when the running
// sample count reaches a multiple of 128. setParameter first attempts one
// when the count stands between two such points, so a reading that was due
// is not lost behind the change. An attempt does nothing until 2400 samples
// have passed since the last one; then it asks the class for the record
// (buildMeter), which may decline.
//
// Inspection operations: nothing in the engine calls them; they expose the
// publication count, the latest record, two fault counters, a reset of the
// pitch analysis and the class's block of tracking state.
//
// Threads: everything runs on the one thread that owns the processor; no
// locks, no atomics. readMeters, setParameter and the inspection operations
// never allocate.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/processors/processor.h"

namespace zent::tune {

struct MeterRecord {
  std::array<double, 10> values{0, 0, -1, 0, 0, -1, 0, 0, 1, 0};
  int32_t count = 8;  // leading values that readMeters delivers
};

class TuneProcessor : public dsp::Processor {
 public:
  static constexpr int kMeterRingSize = 8;
  static constexpr int kMeterBoundary = 128;      // publications only at multiples of this many samples
  static constexpr double kMeterInterval = 2400;  // samples between two publications, at least

  // Delivers the oldest unread record: copies min(max, its count) values
  // (none when max <= 0) and consumes it whatever max is; 0 when nothing is
  // unread.
  int readMeters(double* out, int max) final;
  bool hasMeters() const final { return true; }
  // Attempts a due publication, then stores the value (an index outside the
  // table is ignored).
  void setParameter(int index, double value) final;

  // Records published since construction, overwritten ones included.
  uint64_t counter() const { return published; }
  // The last record published (fresh before the first); valid while the
  // processor lives, overwritten by the next publication.
  const MeterRecord* statusBlock() const { return &latest; }
  // Even `which`: input samples that were not finite and read as 0; odd:
  // output samples silenced because the output was not finite. Cleared by
  // prepare.
  double sideValue(int which) const { return (which & 1) == 0 ? nonFiniteInput : silencedOutput; }
  // Restarts the pitch analysis and the correction as prepare's last step
  // does, completes a running mix ramp and forgets the silence so far.
  virtual void resetDetector() = 0;
  // The class's block of tracking state (doubles, the input sample clock
  // first) and its length in *count.
  virtual const double* historyBuffer(int* count) const = 0;

 protected:
  explicit TuneProcessor(std::span<const dsp::ParameterSpec> specs) : Processor(specs) {}

  // The end of a processed block: counts the frames and attempts a
  // publication on a 128-sample boundary.
  void finishMeterBlock(int frames);
  // prepare's part: the sample count and the fault counters restart; the
  // ring and the publication count stay.
  void restartMeterClock();
  // Publishes when 2400 samples have passed and the class builds a record.
  void attemptMeter();
  // The class's reading; false declines the publication.
  virtual bool buildMeter(MeterRecord& record) = 0;

  double nonFiniteInput = 0;
  double silencedOutput = 0;

 private:
  void publish(const MeterRecord& record);

  std::array<MeterRecord, kMeterRingSize> ring{};
  int32_t head = 0;   // oldest unread record
  int32_t unread = 0;
  int32_t phase = 0;  // samples processed modulo 128
  bool onBoundary = true;
  MeterRecord latest{};
  uint64_t published = 0;
  double samplesSinceMeter = 0;
};

}  // namespace zent::tune
