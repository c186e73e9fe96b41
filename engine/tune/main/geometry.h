// Every size, duration and time constant the main pitch corrector derives
// from its sample rate and largest block: what prepare allocates and the
// steps the running code uses. Pure; the filters and rings themselves are
// made by prepare from these numbers.
#pragma once

#include <array>
#include <cstdint>

namespace zent::tune::main {

struct TuneGeometry {
  double rate = 48000;
  int maxBlock = 128;  // the largest block process accepts: the prepared one, at least 128

  // Analysis path.
  double decimation = 4;        // input samples per analysis sample, a power of two
  double analysisRate = 12000;  // rate / decimation
  double antiAliasCorner = 3000;  // analysisRate / 4, Hz
  double antiAliasDelay = 0;    // the decimation low-pass's delay at low frequencies, samples
  double fftSizeMax = 0;        // largest FFT; plans of 256, 512, ... up to it
  double decimatedRingSize = 0;
  double lagBufferLength = 0;   // entries of each lag buffer

  // Latency bounds and the input rings.
  double maxModeOneLatency = 0;  // mode 1 over the voice types, no look-ahead
  double delayRingSize = 0;
  double maxStudioLook = 0;  // seconds of look-ahead the rings hold

  // Grain synthesis.
  double workRingSize = 0;
  double grainBufferLength = 0;  // grain scratch: the longest grain any setting asks for
  double grainTableLength = 2065;    // addGrain's 16-tap kernel cache and its key
  double grainTable32Length = 4129;  // the 32-tap one
  double longestMarkPeriod = 0;      // the longest period a mark can carry, samples

  // Transient guard.
  double markRingSize = 0;  // its short rings: the longest comb delay the block size allows

  // Durations in samples and per-sample steps.
  double spanMin = 64, spanMax = 480, spanCap = 0;
  double blockFrames4ms = 1, blockFrames16ms = 1, blockFrames40ms = 1, blockFrames150ms = 1, blockFrames100ms = 1;
  double energyCoef = 0;
  double span4ms = 0;
  double firHalfA = 2, firHalfB = 2, firHalfC = 2;  // half-lengths of the three 6 kHz low-passes
  double firWorkLength = 0;
  double coef100ms = 0, coef80ms = 0;
  double span1ms = 0, edgeMin = 4, span125us = 2, span500us = 2, span20ms = 0, span30ms = 0;
  double coef250us = 0, coef5ms = 0, coef1kHz = 0;
  double span1kHz12 = 0;
  double warmupSamples = 0;  // input samples before the rings are primed
  double inv2_5ms = 0;

  // Control frames.
  double frameHop = 64;  // samples per frame
  double invFrameHop = 1.0 / 64;
  double frames120ms = 1, frameDecay20ms = 0, frames8ms = 1, frames20msA = 1, frames20msB = 1, frames40msA = 1,
         frames40msB = 1, frames35ms = 1, frames50ms = 1, frames150ms = 0, frames15ms = 1, frames40msC = 0,
         frames40msD = 0, frames135ms = 0, frames45ms = 1, frames40msMin6 = 6;
  double vibratoHistoryLength = 0;
  std::array<int, 8> vibratoPeriods{};    // frames per cycle of 4.6 .. 7.5 Hz
  std::array<int, 13> vibratoPeriods13{};  // the same, then 3.25 .. 4.29 Hz
  double slowHistoryLength = 0;
  int slowPeriod = 0;
  double slowCoef = 0;

  // Frame-rate steps.
  double frameDecay80ms = 0, frameCoef12ms = 0, frameConst83 = 0, frameCoef8ms = 0, frameCoef40Hz = 0,
         frameCoef8Hz = 0, frameCoef200msA = 0, frameCoef60ms = 0, frameCoef15ms = 0, frameCoef30msA = 0,
         frameCoef4ms = 0, frameCoef30msB = 0, frameCoef80ms = 0, frameCoef200msB = 0, pitchSmoothCoef = 0,
         frameCoefHalfHz = 0, frameCoef50msB = 0, frameDecay300ms = 0, frameCoef100ms = 0, frameCoef500ms = 0,
         slopeDecay = 0;

  // Sample and block steps.
  double sampleCoef3ms = 0, sampleCoef50ms = 0, sampleCoef80ms = 0;
  double span2_5ms = 0;
  double blockDecay1s = 0;
  double analysisDelay = 0;  // 27 ms, before any look-ahead
  double windowSpan = 0;
  double blockCoef30ms = 0;
  double floorWindowBlocks = 1;
  double quietBlocksNeeded = 1;
  double alignLimit = 1;  // the largest move of the pulse alignment, samples
};

// Whether prepare can run at this rate and block size: a finite rate above
// 960 Hz (the lowest whose largest FFT reaches 256 points) and a block of
// at least one frame.
bool usableSetup(int maxFrames, double rate);

// The geometry for a usable setup.
TuneGeometry mainGeometry(int maxFrames, double rate);

// From engine 6 the core takes a block in pieces that end where the input
// clock reaches a multiple of 128: the length of the next piece of at most
// `remaining` frames.
inline int alignedPieceLength(double inputClock, int remaining) {
  const int toBoundary = 128 - static_cast<int>(static_cast<int64_t>(inputClock) & 127);
  return remaining < toBoundary ? remaining : toBoundary;
}

}  // namespace zent::tune::main
