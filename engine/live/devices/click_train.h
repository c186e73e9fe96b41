// The round-trip test signal and its detector.
//
// A ClickTrain is silence for a lead-in, then one 256-frame noise burst at
// the start of every spacing. It is played on an output while an input is
// recorded from the first frame of the run (both share frame 0);
// analyzeRoundTrip then finds each burst in the recording by direct
// cross-correlation and sums the lags up into one measured delay.
//
// Threads: build and prepare allocate everything before the train plays;
// sampleAt and the writes into `recordings` (advancing `recorded`) run on
// the device thread without allocating or locking. analyzeRoundTrip runs on
// the caller's thread once the recording has stopped growing.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace zent::engine::live {

struct ClickTrainSettings {
  int32_t clicks = 8;         // bursts; at least one is made
  int32_t inputChannel = 0;   // device input recorded by the round-trip client
  int32_t outputChannel = 0;  // device output played on by the round-trip client
  double level = 0.5;         // peak of every burst, linear full scale
  double spacing = 0.5;       // seconds from one burst's start to the next
  double lead = 1.0;          // seconds of silence before the first burst
  uint32_t seed = 0x50554C53;  // of the noise generator; 0 counts as 1
};

class ClickTrain {
 public:
  // Sets the frame counts and makes the bursts (xorshift noise under a Hann
  // window, each peaking at exactly `level`).
  void build(const ClickTrainSettings& settings, int rate);

  // build, then the layout of a run that plays on playOutputs (1 or 2)
  // outputs from firstOutput and records up to 8 inputs from firstInput
  // (no more than the device has) into zero-filled buffers.
  void prepare(const ClickTrainSettings& settings, int rate, int deviceInputs, int firstOutput, int playOutputs,
               int firstInput, int recordingCount);

  // The signal at an absolute frame of the run; 0 outside the bursts.
  float sampleAt(int64_t frame) const;

  // Lead-in, one spacing per burst and one more for the last echo.
  int64_t totalFrames() const;

  int32_t burstFrames = 256;
  int64_t leadFrames = 0;     // lead * rate, truncated
  int64_t spacingFrames = 0;  // spacing * rate, truncated, at least 512
  std::vector<std::vector<float>> bursts;
  int32_t firstOutput = 0;
  int32_t playOutputs = 1;
  int32_t firstInput = 0;
  std::vector<std::vector<float>> recordings;  // input firstInput + k in element k
  std::atomic<int64_t> recorded{0};            // frames recorded so far
};

struct RoundTripResult {
  bool heard = false;        // at least half the bursts were found
  int32_t clicks = 0;
  int32_t heardClicks = 0;
  int32_t measured = 0;          // median lag of the bursts found, frames
  double measuredExact = 0.0;    // first found lag, refined to a fraction of a frame
  int32_t spread = 0;            // largest minus smallest found lag
  bool inverted = false;         // most bursts came back with their sign flipped
  std::vector<int32_t> lags;     // per burst, the lag found or -1
  double correlation = 1.0;      // lowest normalised correlation of the found bursts
};

// The detector for one recording whose frame 0 is the run's frame 0. Burst b
// is searched at lags 0 to spacing - 256 - 1 from where it started playing;
// a burst is found when its normalised correlation is at least 0.3 and its
// peak stands twice as high as anything three or more lags away. Allocates
// one array of lags.
RoundTripResult analyzeRoundTrip(const ClickTrain& train, const std::vector<float>& recording);

}  // namespace zent::engine::live
