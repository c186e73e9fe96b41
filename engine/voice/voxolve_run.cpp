/*
 * Isolates the voice in a set of channels, with the network working at 48 kHz. isolateVoice passes
 * 48 kHz input straight to the network step; at other rates it converts the input, runs that step,
 * converts what was removed back and subtracts it from the original input. Conversion failures
 * travel in error, which isolateVoice tests for being empty, so the caller must hand it in empty.
 * isolationBytes predicts the peak memory of this sequence and has to change along with it.
 */
#include "engine/voice/voxolve_run.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/foundations/resample/resample.h"
#include "engine/voice/voxolve_channel.h"

namespace zent::engine::jobs::voxolve {

namespace {

// The voice at 48 kHz: a copy when all of the background stays, else the
// network's output, channel after channel, each from fresh network state.
bool voiceAtNetworkRate(const VoxolveModel& model, const Channels& input48, const IsolationSettings& settings,
                        Channels& voice48, std::string& error) {
  (void)error;
  if (settings.gain >= 1.0f) {
    voice48 = input48;
    return true;
  }
  const Twiddles twiddles = makeTwiddles();
  ChannelThreads threads;
  threads.jobPool = makePool(jobPoolThreads(settings.hardwareThreads), settings.start);
  threads.decoderThreads = decoderPoolThreads(settings.hardwareThreads);
  threads.start = settings.start;
  const size_t channels = input48.size();
  voice48.assign(channels, std::vector<float>());
  for (size_t c = 0; c < channels; ++c) {
    // isolate gets a bare pointer, so the output must have its full length first.
    voice48[c].assign(input48[c].size(), 0.0f);
    Channel channel(model, twiddles, threads);
    channel.isolate(input48[c].data(), input48[c].size(), voice48[c].data(), &settings.progress, settings.gain,
                    static_cast<double>(c) / channels, static_cast<double>(c + 1) / channels);
  }
  return true;
}

}  // namespace

Channels convertChannels(const Channels& channels, double from, double to, size_t length, std::string& error) {
  std::vector<src::FloatSpan> spans;
  spans.reserve(channels.size());
  for (const std::vector<float>& channel : channels) spans.push_back({channel.data(), channel.size()});
  Channels converted;
  if (!src::convertAll(spans, converted, from, to)) {
    // With a bank that can be designed, only memory can have failed.
    if (src::bankDesignable(from, to)) throw std::bad_alloc();
    error = "Zent SRC cannot convert this audio's rate for Voxolve";
    return {};
  }
  // Callers index up to length, whatever number of samples the converter produced.
  for (std::vector<float>& channel : converted) channel.resize(length, 0.0f);
  return converted;
}

// 20 dB gives 0.1, and 0 dB gives exactly 1, at which voiceAtNetworkRate skips the network. 100 dB
// means full removal, not the 0.00001 the formula would give.
float backgroundGain(double background) {
  if (background == 100.0) return 0.0f;
  return static_cast<float>(std::pow(10.0, -background / 20.0));
}

double isolationBytes(size_t frames, size_t channels, int32_t rate, float gain) {
  const size_t length = rate == kNetworkRate
                            ? frames
                            : static_cast<size_t>(std::llround(static_cast<double>(frames) * kNetworkRate / rate));
  const double at48 = static_cast<double>(channels) * static_cast<double>(length) * sizeof(float);
  // The voice at 48 kHz, made by the network channel after channel.
  const double network = at48 + (gain >= 1.0f ? 0 : channelBytes(length));
  if (rate == kNetworkRate) return network;
  // Then the input at 48 kHz becomes the difference, which goes back to the
  // input's rate and is taken from the input.
  const double atRate = static_cast<double>(channels) * static_cast<double>(frames) * sizeof(float);
  // Three moments compete: input and voice together at 48 kHz, the difference with its converted
  // form, and that converted form with the returned voice. For 2 channels of 441000 frames at
  // 44100 Hz and a gain of 1 they take 7680000, 7368000 and 7056000 bytes, so the first wins; at
  // 96 kHz and the same gain the third does.
  return std::max({at48 + network, at48 + atRate, 2 * atRate});
}

bool isolateVoice(const VoxolveModel& model, const Channels& input, const IsolationSettings& settings,
                  Channels& voice, std::string& error) {
  const size_t frames = input.empty() ? 0 : input[0].size();
  if (settings.rate == kNetworkRate) return voiceAtNetworkRate(model, input, settings, voice, error);

  // The first channel's length stands for all, so the others must be at least as long:
  // channelDifference reads that many samples from each. The rate must be set, as it divides here,
  // and the rounding must match isolationBytes.
  const size_t length = static_cast<size_t>(std::llround(static_cast<double>(frames) * kNetworkRate / settings.rate));
  Channels input48 = convertChannels(input, settings.rate, kNetworkRate, length, error);
  if (!error.empty()) return false;
  Channels voice48;
  if (!voiceAtNetworkRate(model, input48, settings, voice48, error)) return false;

  // What the network removed, back at the input's rate.
  for (size_t c = 0; c < input48.size(); ++c) {
    std::vector<float>& difference = input48[c];
    for (size_t i = 0; i < length; ++i) difference[i] -= voice48[c][i];
    // Each voice channel is freed once used, so the conversion below holds only the difference and
    // its result, as isolationBytes counts.
    voice48[c] = std::vector<float>();
  }
  const Channels removed = convertChannels(input48, kNetworkRate, settings.rate, frames, error);
  if (!error.empty()) return false;
  // Freed before the voice is made, which keeps the last peak at two buffers of the input's rate.
  input48 = Channels();
  voice = channelDifference(input, removed);
  return true;
}

Channels channelDifference(const Channels& a, const Channels& b) {
  Channels difference(b.size());
  for (size_t c = 0; c < b.size(); ++c) {
    difference[c].resize(b[c].size());
    for (size_t i = 0; i < b[c].size(); ++i) difference[c][i] = a[c][i] - b[c][i];
  }
  return difference;
}

}  // namespace zent::engine::jobs::voxolve
