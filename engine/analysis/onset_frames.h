// The tempo analysis of one recording: a mix-down to mono, one short-time
// spectral pass (1024-point frames every 256 samples, 2048 every 512 above
// 70 kHz) giving the broadband onset curve and, for 8 s of input or more, the
// band flux, energies and chroma of TempoFrames; then the transients, the
// quick tempo and the full tempo reading.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

// Band and pitch class of every bin 0..N/2 of an N-point frame at `rate`.
struct BinBands {
  std::vector<uint8_t> band;       // 0 none, 1 below 200 Hz, 2 200..4000 Hz, 3 above 5000 Hz
  std::vector<int8_t> pitchClass;  // 0..11 (0 = C) for 100..2500 Hz, else -1
  int32_t lowCount = 1;            // bins 1..lowCount-1 lie below 150 Hz
  int32_t lowBins = 0;
  int32_t midBins = 0;
  int32_t highBins = 0;
};

BinBands buildBinBands(int N, double rate);

// Frame size and hop for a rate: 1024/256 up to 70 kHz, 2048/512 above.
struct OnsetFrameSize {
  int size = 1024;
  int hop = 256;
};
OnsetFrameSize onsetFrameSize(double rate);

// The frame pass over `mono`: returns the onset curve (floor(S / hop) + 1
// values). With `frames` (made by makeTempoFrames for the same signal) also
// fills its per-frame data. `progress` (may be empty) hears i / (H + 1)
// after every 1024th frame.
std::vector<double> runFramePass(const std::vector<float>& mono, double rate, TempoFrames* frames,
                                 const std::function<void(double)>& progress);

// TempoFrames sized for a signal of `samples` at `rate`, all zeros.
TempoFrames makeTempoFrames(size_t samples, double rate);

// The whole analysis. progress may be empty. Memory exhaustion propagates as
// std::bad_alloc; a reading with no tempo choice to offer fails with
// std::runtime_error.
TempoAnalysis analyseTempo(const std::vector<std::vector<float>>& channels,
                           const std::function<void(double)>& progress, double rate);

}  // namespace zent::engine::analysis
