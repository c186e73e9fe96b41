/*
 * Turns a processor's settings into the whole number of samples of delay it reports. voiceRow
 * picks the voice's row and rounds its longest period up; tuneLatency builds on that period in
 * modes 0 and 1 and ignores the voice in mode 2. maxTuneLatency forms the full mode 1 sum for each
 * row and keeps the largest. No state is held between calls.
 */
#include "engine/tune/kernel/latency.h"

#include <algorithm>
#include <cmath>

#include "engine/tune/kernel/tables.h"

namespace zent::tune {

const std::array<VoiceType, 6> voiceTypes = {{
    {"Soprano", 175, 1400},
    {"Alto/Tenor", 110, 1000},
    {"Low Male", 70, 600},
    {"Instrument", 55, 2000},
    {"Bass Instrument", 32, 500},
    {"Auto", 70, 1400},
}};

namespace {

int voiceIndex(double type) {
  if (!std::isfinite(type)) return 0;
  return static_cast<int>(std::clamp(roundHalfUp(type), 0.0, 5.0));
}

}  // namespace

VoiceRow voiceRow(double type, double rate) {
  const int index = voiceIndex(type);
  return {index, std::ceil(rate / voiceTypes[static_cast<size_t>(index)].low)};
}

double tuneLatency(double mode, double type, double rate, double engine, double fast, double studio, double look) {
  const double m = roundHalfUp(std::isfinite(mode) ? mode : 1);
  if (m >= 2) {
    double seconds = 4.0 / 1500;
    if (engine >= 6) {
      seconds = 1.0 / 1500;
    } else if (engine >= 3 && fast >= 0.5) {
      seconds = 1.0 / 1500;
    }
    return roundHalfUp(rate * seconds);
  }
  double latency = voiceRow(type, rate).longestPeriod;
  if (m < 1) return latency;
  // The extra wait is 10 ms but at most one more period. Low Male at 48000 Hz gives 686 + 480 =
  // 1166 samples, and a look of 0.09 adds 4320.
  latency += std::min(latency, roundHalfUp(0.01 * rate));
  if (engine >= 4 && studio >= 0.5) latency += roundHalfUp(rate * look);
  return latency;
}

double maxTuneLatency(double rate) {
  const double tenMs = roundHalfUp(0.01 * rate);
  const double look = roundHalfUp(0.09 * rate);
  double largest = 0;
  for (const VoiceType& voice : voiceTypes) {
    const double period = std::ceil(rate / voice.low);
    largest = std::max(largest, period + std::min(period, tenMs) + look);
  }
  return largest;
}

}  // namespace zent::tune
