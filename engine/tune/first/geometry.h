// The sizes of the first pitch corrector's analysis and synthesis buffers at
// a sample rate. Pure; prepare allocates what these say.
#pragma once

namespace zent::tune::first {

struct Geometry {
  double decimation;         // input samples per analysis sample, a power of two
  double analysisRate;       // rate / decimation
  double maxLatency;         // the largest latency of mode 1 over the voice types
  double delayRingSize;      // input rings
  double wetRingSize;        // overlap-add accumulators
  double grainScratch;       // grain work buffers: the longest grain any setting asks for
  double filterDelay;        // low-frequency delay of the decimation low-pass, analysis samples
  double fftSizeMax;         // largest FFT
  double decimatedRingSize;  // analysis samples kept
  double lagCount;           // entries of the per-lag arrays
  double hopSize;            // correction hop, samples
  double tailSamples;        // silent samples before the idle path may start
  double consonantGrain;     // 2.5 ms in samples
};

Geometry firstGeometry(double rate);

}  // namespace zent::tune::first
