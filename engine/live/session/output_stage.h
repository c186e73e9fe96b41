// The monitor output stage of a live session's host: places the engine's
// programme channels on the device's outputs through the speakers map
// (falling back to a layout that fits the device), with mute, dim, mono and
// fold to stereo smoothed by one-pole ramps, and the programme faded out
// while the in-session measure plays.
//
// The command thread writes the switches and the talkback settings word by
// word with relaxed stores; the device thread reads each once per period, so
// a change takes effect at the next period boundary. runOutputStage never
// allocates, locks or waits: the fold matrices are made by prepare.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace zent::engine {
class BinauralRenderer;
}

namespace zent::engine::live {

// Bits of the flags word (Session::setOutput).
constexpr uint32_t kOutputMute = 1, kOutputDim = 2, kOutputMono = 4, kOutputFold = 16, kOutputPhones = 32,
                   kOutputDry = 64;

struct OutputStage {
  static constexpr int32_t kSpeakers = 16;

  OutputStage() {
    for (int32_t i = 0; i < kSpeakers; ++i) speakers[i].store(i, std::memory_order_relaxed);
  }

  // Written by the command thread.
  std::atomic<int32_t> speakers[kSpeakers];  // programme channel i plays on output speakers[i]
  std::atomic<uint8_t> measuring{0};         // the in-session measure's clicks play
  // Channels placed at the last layout change; 0 while the stereo stage runs.
  std::atomic<int32_t> playedChannels{0};

  // The device thread's own.
  double gain = 1.0, mono = 0.0, programme = 1.0, fold = 0.0;
  int32_t mapChannels = 0;
  uint64_t speakerMask = 0;  // outputs fed through the speakers map this period
  double gainCoefficient = 1.0, mixCoefficient = 1.0, programmeCoefficient = 1.0;  // 20, 10 and 8 ms
  const double* downmix = nullptr;     // mapChannels x playedChannels
  const double* foldMatrix = nullptr;  // mapChannels x 2
  std::vector<double> matrices;        // every layout's matrices, made by prepare
  // Headphones: the programme through the binaural renderer (prepared by
  // the host), faded in over 10 ms unless on from the first period.
  BinauralRenderer* binaural = nullptr;
  double binauralMix = 0.0;
  bool binauralActive = false;
  bool binauralStarted = false;
};

// Talkback: a device input (the microphone) mixed into the hardware (cue)
// outputs at `level` over their programme at `dim`, and the speakers dimmed
// to `room` while talking; every gain moves with the 10 ms one-pole.
struct Talkback {
  static constexpr int32_t kRampFrames = 8192;  // longer periods hold the last value

  // Written by the command thread.
  std::atomic<uint8_t> on{0};
  std::atomic<int32_t> input{0};      // device input of the microphone
  std::atomic<double> level{1.0};     // microphone gain into the cue outputs, 0 to 4
  std::atomic<double> dim{0.25};      // cue programme level while talking, 0 to 1
  std::atomic<double> room{1.0};      // speakers' level while talking, 0 to 1

  // The device thread's own.
  double coefficient = 1.0;
  double talkGain = 0.0, cueGain = 1.0, roomGain = 1.0;
  std::vector<double> talkRamp, cueRamp, dimRamp;  // kRampFrames each, made by prepare
};

// Main thread, before the device starts: the coefficients for the rate and
// the fold matrices of every layout (allocates); `binaural`, prepared for
// the rate, plays the headphones (null: the headphones switch is ignored).
void prepareOutputStage(OutputStage& stage, int32_t rate, BinauralRenderer* binaural);

// Main thread: the talkback's coefficient and ramps (allocates).
void prepareTalkback(Talkback& talk, int32_t rate);

// Device thread, after the hardware outputs 2..m-1 are written: the
// microphone and the dimmed programme on those of them that `driven` marks
// (bit j) and the speakers map does not use.
void runTalkback(Talkback& talk, uint64_t speakerMask, uint64_t driven, const float* const* in, int32_t inCount,
                 float* const* out, int32_t m, int32_t frames);

// Device thread, last: outputs 0, 1 and those of the speakers map dimmed to
// the room level while talking.
void runRoomDim(Talkback& talk, uint64_t speakerMask, float* const* out, int32_t outCount, int32_t frames);

// Device thread, once per period: `count` programme channels (the main pair
// first) onto outCount device outputs (null entries skipped), frames each.
// Two channels or fewer take the stereo stage; outputs no channel feeds are
// zeroed.
void runOutputStage(OutputStage& stage, uint32_t flags, const double* const* channels, int32_t count,
                    float* const* out, int32_t outCount, int32_t frames);

}  // namespace zent::engine::live
