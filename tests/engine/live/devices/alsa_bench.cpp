// The ALSA backend's costs: the IO thread per period on ALSA's null PCM
// (not paced, so a run is all IO thread work: PCM I/O, conversion, client
// call), the sample conversion a period adds for int24 and int16 devices,
// and the MIDI out sender per message.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/live/devices/alsa_device.h"
#include "engine/live/devices/device_rules.h"
#include "engine/live/devices/midi_out_backends.h"
#include "engine/live/engine/midi_out_sender.h"

namespace zent::engine::live {
namespace {

class CopyClient : public DeviceClient {
 public:
  void process(const float* const* inputs, int inputCount, float* const* outputs, int outputCount,
               int frames) override {
    for (int c = 0; c < outputCount; ++c) {
      for (int j = 0; j < frames; ++j) outputs[c][j] = c < inputCount ? inputs[c][j] : 0.0f;
    }
    periods.fetch_add(1, std::memory_order_release);
  }
  void dropout() override {}
  std::atomic<int64_t> periods{0};
};

// Args: channels (in and out), block.
void AlsaNullPcmPeriod(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  const int64_t periods = 20000;
  double seconds = 0.0;
  for (auto _ : state) {
    std::unique_ptr<Device> device = makeAlsaDevice(alsaSystemIoCalls());
    DeviceConfig config;
    config.deviceId = "null";
    config.inputs = channels;
    config.outputs = channels;
    config.block = block;
    config.realtime = false;
    CopyClient client;
    std::string error;
    if (!device->open(config, &client, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const auto begun = std::chrono::steady_clock::now();
    device->start(error);
    while (client.periods.load(std::memory_order_acquire) < periods) std::this_thread::yield();
    const int64_t done = client.periods.load(std::memory_order_acquire);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count() / done;
    device->stop();
  }
  state.counters["ns_per_period"] = seconds * 1e9;
}
BENCHMARK(AlsaNullPcmPeriod)->ArgNames({"channels", "block"})->ArgsProduct({{2, 16}, {64, 512}})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: format, channels, block: one period out and one in.
void AlsaPeriodConversion(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const size_t samples = static_cast<size_t>(state.range(1) * state.range(2));
  std::vector<float> floats(samples);
  for (size_t i = 0; i < samples; ++i) floats[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
  std::vector<unsigned char> raw(samples * sampleFormatBytes(format));
  for (auto _ : state) {
    convertFromFloat(format, floats.data(), raw.data(), samples);
    convertToFloat(format, raw.data(), floats.data(), samples);
    benchmark::DoNotOptimize(floats.data());
  }
  state.SetLabel(sampleFormatName(format));
}
BENCHMARK(AlsaPeriodConversion)->ArgNames({"format", "channels", "block"})
    ->ArgsProduct({{kInt24, kInt16}, {2, 16}, {64, 512}});

// One message queued by the device thread and handed to a system that
// takes timestamps, by the sender's pass.
void MidiSenderPerMessage(benchmark::State& state) {
  MidiOutSender sender;
  sender.prepare(makeTestMidiOut({}, true), 48000, 256, false);
  std::string error;
  sender.openOutput("Zent Test MIDI Out", error);
  sender.addClockPair(0, 0);
  int64_t frame = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) sender.queueScheduled(0, 0x403C90 + (i & 1) * 0x10, frame++);
    sender.pump(0);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(MidiSenderPerMessage);

}  // namespace
}  // namespace zent::engine::live

BENCHMARK_MAIN();
