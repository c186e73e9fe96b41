// The monitor output stage's switches and the talkback settings of a live
// session's host. The command thread writes them word by word with relaxed
// stores; the device thread reads each once per period, so a change takes
// effect at the next period boundary.
#pragma once

#include <atomic>
#include <cstdint>

namespace zent::engine::live {

struct OutputStage {
  static constexpr int32_t kSpeakers = 16;

  OutputStage() {
    for (int32_t i = 0; i < kSpeakers; ++i) speakers[i].store(i, std::memory_order_relaxed);
  }

  std::atomic<int32_t> speakers[kSpeakers];  // programme channel i plays on output speakers[i]
  std::atomic<uint8_t> measuring{0};         // the in-session measure's clicks play
  std::atomic<int32_t> playedChannels{0};    // channels placed at the last layout change; 0 stereo
};

struct Talkback {
  std::atomic<uint8_t> on{0};
  std::atomic<int32_t> input{0};      // device input of the microphone
  std::atomic<double> level{1.0};     // microphone gain into the cue outputs, 0 to 4
  std::atomic<double> dim{0.25};      // cue programme level while talking, 0 to 1
  std::atomic<double> room{1.0};      // speakers' level while talking, 0 to 1
};

}  // namespace zent::engine::live
