// A Voxolve run around the network: the channels go to 48 kHz, the network
// (or, at a background of 0 dB, a copy) makes the voice there, and the voice
// comes back to the job's rate as the input less the converted difference, so
// that exactly the converted difference is what is removed.
//
// Sentence: "Zent SRC cannot convert this audio's rate for Voxolve".
// Memory exhaustion and a body's exceptions leave as exceptions. Runs on the
// caller's thread; the network's work spreads over a pool. Not for the audio
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/voice/voxolve_model.h"
#include "engine/voice/voxolve_pool.h"

namespace zent::engine::jobs::voxolve {

using Channels = std::vector<std::vector<float>>;

// The rate the network runs at.
inline constexpr int32_t kNetworkRate = 48000;

// The channels converted from one rate to the other in one call of the rate
// converter, each then made exactly `length` long (zeros appended or the end
// cut). When the converter has no filters for the pair: no channels and the
// sentence in error. A pair it has filters for fails only for want of
// memory, which throws std::bad_alloc like every other shortage of the job.
Channels convertChannels(const Channels& channels, double from, double to, size_t length, std::string& error);

// The level of the removed part kept in the voice: 0 at a background of
// 100 dB, else 10^(-background / 20) in single precision.
float backgroundGain(double background);

struct IsolationSettings {
  int32_t rate = 0;          // the input's rate
  float gain = 0.0f;         // backgroundGain
  int hardwareThreads = 1;   // for the pools
  ThreadStart start = nullptr;
  std::function<void(double)> progress;  // may be empty
};

// What isolateVoice holds for `frames` samples of `channels` channels at
// `rate`, besides its input, the voice it returns included, at the most.
double isolationBytes(size_t frames, size_t channels, int32_t rate, float gain);

// The voice of each input channel, as long as the input, at its rate.
bool isolateVoice(const VoxolveModel& model, const Channels& input, const IsolationSettings& settings,
                  Channels& voice, std::string& error);

// a[c][i] - b[c][i] for every sample of b (a's channels at least as long).
Channels channelDifference(const Channels& a, const Channels& b);

}  // namespace zent::engine::jobs::voxolve
