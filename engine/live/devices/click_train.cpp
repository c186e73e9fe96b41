/*
 * Makes a repeatable train of noise bursts and answers, frame by frame, which sample to play.
 * build turns settings in seconds into frame counts and fills the bursts; prepare runs it first
 * because the recording buffers are sized by totalFrames, which reads those counts. sampleAt only
 * looks up the finished state.
 */
#include <algorithm>
#include <cmath>

#include "engine/live/devices/click_train.h"

namespace zent::engine::live {

namespace {

constexpr int32_t kBurstFrames = 256;
constexpr int64_t kShortestSpacing = 512;
constexpr int kMostRecordings = 8;

}  // namespace

void ClickTrain::build(const ClickTrainSettings& settings, int rate) {
  burstFrames = kBurstFrames;
  leadFrames = static_cast<int64_t>(settings.lead * rate);
  // The floor of 512 is two burst lengths, so bursts never overlap and the detector still has lags
  // 0 to 255 to search.
  spacingFrames = std::max(static_cast<int64_t>(settings.spacing * rate), kShortestSpacing);
  bursts.assign(std::max(settings.clicks, 1), std::vector<float>(kBurstFrames));
  // Xorshift maps zero to zero, so a zero state would give the same value for every sample.
  uint32_t s = settings.seed == 0 ? 1 : settings.seed;
  const double pi = std::acos(-1.0);
  double raw[kBurstFrames];
  for (std::vector<float>& burst : bursts) {
    double peak = 0.0;
    for (int j = 0; j < kBurstFrames; ++j) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const double r = 2.0 * (s / 4294967296.0) - 1.0;
      const double h = 0.5 - 0.5 * std::cos(2.0 * pi * (j + 0.5) / kBurstFrames);
      raw[j] = r * h;
      peak = std::max(peak, std::fabs(raw[j]));
    }
    for (int j = 0; j < kBurstFrames; ++j) {
      burst[j] = static_cast<float>(peak > 0.0 ? raw[j] / peak * settings.level : 0.0);
    }
  }
}

void ClickTrain::prepare(const ClickTrainSettings& settings, int rate, int deviceInputs, int output, int outputs,
                         int input, int recordingCount) {
  build(settings, rate);
  firstOutput = std::max(0, output);
  playOutputs = std::clamp(outputs, 1, 2);
  firstInput = std::max(0, input);
  // With 4 device inputs and firstInput 3, a request for 2 gives 1; with firstInput 6 the
  // difference is negative and gives 0.
  const int count = std::clamp(std::min(recordingCount, deviceInputs - firstInput), 0, kMostRecordings);
  recordings.assign(count, std::vector<float>(static_cast<size_t>(totalFrames()), 0.0f));
  recorded.store(0, std::memory_order_release);
}

float ClickTrain::sampleAt(int64_t frame) const {
  const int64_t f = frame - leadFrames;
  if (f < 0 || spacingFrames <= 0) return 0.0f;
  // With a lead of 48000 and a spacing of 24000, frame 72100 gives f 24100, k 1 and i 100: sample
  // 100 of the second burst.
  const int64_t k = f / spacingFrames;
  const int64_t i = f % spacingFrames;
  if (k < static_cast<int64_t>(bursts.size()) && i < burstFrames) return bursts[k][i];
  return 0.0f;
}

int64_t ClickTrain::totalFrames() const {
  return leadFrames + (static_cast<int64_t>(bursts.size()) + 1) * spacingFrames;
}

}  // namespace zent::engine::live
