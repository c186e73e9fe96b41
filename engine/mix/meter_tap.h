// Meter taps: a stream of stereo samples turned into meter readings. For
// every meter frame (50 ms, at least 2400 frames, aligned to multiples of
// its length on the engine's running frame count) one entry with the peak
// and RMS of the combined signal and of each side and, with loudness on,
// the K-weighted momentary (400 ms) and short-term (3 s) mean squares and
// the largest momentary value since the previous entry. Entries go into
// per-block pages that the live engine pages and reads.
//
// Loudness values are linear mean squares summed over both channels
// (loudness in LUFS is -0.691 + 10 log10 z); -1 means not available. The
// windows are kept as running sums over a ring of energy blocks (resummed
// exactly once per pass over the ring), so the cost per sample does not
// depend on the block length the rate's factors allow.
//
// Renders make no taps; the channel strip pushes into a track's tap when
// its TrackIo carries one.
//
// Threads: a tap is written by one thread at a time. prepare allocates and
// runs while an engine is prepared; beginBlock, push, pushLoudness and
// endFrame neither allocate nor lock.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine {

struct Biquad {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double s1 = 0.0, s2 = 0.0;
};

struct LoudnessState {
  Biquad shelfLeft, shelfRight, highPassLeft, highPassRight;
  std::vector<double> ring;  // energies of the last ringBlocks blocks
  int32_t blockLength = 1;
  int32_t momentaryFrames = 0;
  int32_t shortTermFrames = 0;
  int32_t momentaryBlocks = 0;
  int32_t ringBlocks = 0;
  int32_t writeIndex = 0;
  int32_t filled = 0;
  int32_t counter = 0;
  int32_t silentBlocks = 0;
  double energy = 0.0;
  double momentary = -1.0;
  double momentaryMax = -1.0;
  // Running window sums and the blocks pushed since the momentary one was
  // last summed afresh.
  double momentarySum = 0.0;
  double shortTermSum = 0.0;
  int32_t sinceResum = 0;

  // Sets the K-weighting for the rate and sizes the ring (allocates; may
  // throw std::bad_alloc).
  void prepare(double rate);
};

struct MeterPage {
  int64_t block = -1;
  int32_t count = 0;
  double blockPeakLeft = 0.0;
  double blockPeakRight = 0.0;
};

struct MeterEntry {
  int32_t mode = 0;
  double peak = 0.0, rms = 0.0;
  double peakLeft = 0.0, rmsLeft = 0.0;
  double peakRight = 0.0, rmsRight = 0.0;
  double momentary = -1.0, shortTerm = -1.0, momentaryMax = -1.0;
};

struct MeterTap {
  uint8_t mode = 0;        // 0 stereo (combined = mid, sides measured), 1 magnitude sqrt(l² + r²)
  uint8_t longWindow = 0;  // combined RMS over the last 2048 frames of a meter frame instead of 1024
  uint8_t started = 0;
  uint8_t loudnessOn = 0;
  LoudnessState loudness;
  int32_t frameLength = 2400;
  int32_t blockFrames = 0;
  int32_t pageCount = 1;
  int32_t pageCapacity = 0;
  std::vector<MeterPage> pages;
  std::vector<MeterEntry> entries;
  MeterPage* page = nullptr;
  MeterEntry* pageEntries = nullptr;
  double peak = 0.0, sum = 0.0;
  double peakLeft = 0.0, sumLeft = 0.0, peakRight = 0.0, sumRight = 0.0;
  int64_t position = 0;
  int64_t frameEnd = 0;

  // Sets the tap up (allocates; may throw std::bad_alloc). pageCount below
  // 1 becomes 1.
  void prepare(uint8_t tapMode, uint8_t longRms, int32_t block, int32_t pages, uint8_t withLoudness, double rate);

  // Selects and clears the page of engine block `block` and aligns a tap
  // that has not started yet, or whose stream jumped out of its open frame.
  void beginBlock(int64_t block);

  // Measures `frames` frames of left/right (a null right means left), each
  // sample times gain rounded to float. When measureLeft is given, peaks and
  // RMS measure that pair instead (a null measureRight means measureLeft,
  // or 0 in mode 1) while loudness still measures left and right.
  template <typename T>
  void push(const T* left, const T* right, int32_t frames, const T* measureLeft, const T* measureRight, double gain);

  // Sets the first frame's end and the loudness block phase from position
  // unless the tap has started.
  void align();

  // One stereo sample into the loudness part.
  static void pushLoudness(LoudnessState& state, float left, float right);

  // Closes the current meter frame into the page.
  void endFrame();
};

// The heap bytes MeterTap::prepare makes for these settings, beside the tap
// itself.
double meterTapBytes(int32_t block, int32_t pages, bool withLoudness, double rate);

}  // namespace zent::engine
