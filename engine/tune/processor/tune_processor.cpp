/*
 * Keeps the meter channel's sample clock and its ring: the clock decides when the concrete class
 * is asked for a record, and publishing and reading move the ring's head and unread count.
 */
#include "engine/tune/processor/tune_processor.h"

#include <algorithm>

namespace zent::tune {

int TuneProcessor::readMeters(double* out, int max) {
  if (unread == 0) return 0;
  const MeterRecord& record = ring[static_cast<size_t>(head)];
  const int n = std::min(max, static_cast<int>(record.count));
  for (int i = 0; i < n; ++i) out[i] = record.values[static_cast<size_t>(i)];
  head = (head + 1) % kMeterRingSize;
  --unread;
  return std::max(n, 0);
}

void TuneProcessor::setParameter(int index, double value) {
  if (onBoundary && phase != 0) attemptMeter();
  Processor::setParameter(index, value);
}

void TuneProcessor::finishMeterBlock(int frames) {
  samplesSinceMeter += frames;
  phase = (phase + frames) & (kMeterBoundary - 1);
  if (!onBoundary || phase == 0) attemptMeter();
}

void TuneProcessor::restartMeterClock() {
  phase = 0;
  samplesSinceMeter = 0;
  nonFiniteInput = 0;
  silencedOutput = 0;
}

void TuneProcessor::attemptMeter() {
  if (samplesSinceMeter < kMeterInterval) return;
  // The interval restarts even when buildMeter declines, so the next request waits another 2400
  // samples.
  samplesSinceMeter = 0;
  MeterRecord record;
  if (buildMeter(record)) publish(record);
}

void TuneProcessor::publish(const MeterRecord& record) {
  latest = record;
  // With eight unread records this slot is head itself: the oldest is overwritten, and head must
  // then move on.
  ring[static_cast<size_t>((head + unread) % kMeterRingSize)] = record;
  if (unread == kMeterRingSize) {
    head = (head + 1) % kMeterRingSize;
  } else {
    ++unread;
  }
  ++published;
}

}  // namespace zent::tune
