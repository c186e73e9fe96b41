// Band-limited wavetables and the white noise of the built-in voices, each
// built once per sample rate and shared for the life of the process.
//
// A WaveSet is one waveform at one rate: rangeCount single-cycle tables of N
// samples, table 0 holding harmonics 1 to N/2 - 1 and each later table about
// a third of an octave fewer (the last two silent), all scaled by the peak
// of table 0. An oscillator crossfades between the two tables around its
// frequency, so nothing it plays lies above Nyquist.
//
// Threads: getWaves and getNoise share one mutex held for the whole lookup
// and build; they run on loading threads, never on the audio path. A set or
// a noise vector is complete before it is published and only read after.
// Memory exhaustion while building throws std::bad_alloc to the caller and
// leaves the rate's entry empty, so a later call builds again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zent::instruments {

namespace wa {

struct WaveSet {
  int32_t tableSize = 0;       // N: 2048, 4096 or 16384
  int32_t rangeCount = 0;      // 33, 36 or 42
  float lowestFundamental = 0.0f;
  float rateScale = 0.0f;      // N / rate: table samples per second per hertz
  float centsPerRange = 400.0f;
  std::vector<std::vector<float>> tables;

  // The two tables to read at a frequency (more harmonics, fewer) and the
  // share of `fewer` in the mix. Real time.
  void tablesFor(float frequency, const float*& fewer, const float*& more, float& mix) const;
};

struct Waves {
  WaveSet sine;      // waveform 0
  WaveSet square;    // 1
  WaveSet sawtooth;  // 2
  WaveSet triangle;  // 3
  double rate = 0.0;
};

// Builds one waveform (0 sine, 1 square, 2 sawtooth, 3 triangle; any other
// number gives silent tables) for a rate. Allocates; throws std::bad_alloc.
void buildWaveSet(WaveSet& set, int waveform, double rate);

}  // namespace wa

// The tables for a rate (exact comparison), built on first use.
std::shared_ptr<const wa::Waves> getWaves(double rate);

// One second of white noise for a rate: trunc(rate) samples, the same
// sequence at every rate.
std::shared_ptr<const std::vector<float>> getNoise(double rate);

}  // namespace zent::instruments
