#include "engine/live/devices/alsa_device.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/live/devices/alsa_pcm.h"
#include "engine/live/devices/backends.h"
#include "engine/live/devices/block_adapter.h"
#include "engine/live/devices/device_rules.h"
#include "engine/live/devices/drift_fifo.h"
#include "shared/realtime/realtime_scope.h"
#include "shared/realtime/steady_clock.h"
#include "shared/realtime/thread_start.h"

namespace zent::engine::live {

namespace {

constexpr int64_t kLostPollNs = 5000000;
constexpr int kResumeTries = 100;

snd_pcm_sframes_t systemRead(snd_pcm_t* pcm, void* frames, snd_pcm_uframes_t count) {
  return snd_pcm_readi(pcm, frames, count);
}
snd_pcm_sframes_t systemWrite(snd_pcm_t* pcm, const void* frames, snd_pcm_uframes_t count) {
  return snd_pcm_writei(pcm, frames, count);
}

// What one transfer of a period ended with.
enum class Transfer { complete, xrun, unplugged };

class AlsaDevice final : public DeviceBase {
 public:
  AlsaDevice(const AlsaIoCalls& calls, AlsaLimits narrower) : io(calls), limits(std::move(narrower)) {}
  ~AlsaDevice() override { close(); }

  bool open(const DeviceConfig& wanted, DeviceClient* newClient, std::string& error) override {
    close();
    resetStatus();
    if (wanted.block < 1 || wanted.rate < 1 || wanted.inputs < 0 || wanted.outputs < 0) {
      return fail(error, "ALSA: a device needs a block and a rate", kErrorOther);
    }
    config = wanted;
    client = newClient;
    id = config.deviceId.empty() ? "default" : config.deviceId;
    name = alsaPcmName(id);
    inputId = config.inputDeviceId.empty() ? id : config.inputDeviceId;
    inputName = inputId == id ? name : alsaPcmName(inputId);
    int kind = kErrorOther;
    const int periods = std::max(config.periods, 2);
    if (!openAlsaStream(id, name, SND_PCM_STREAM_PLAYBACK, config.rate, std::max(config.outputs, 1), config.block,
                        periods, limits, playback, error, kind)) {
      return fail(error, error, kind);
    }
    if (config.inputs > 0) {
      if (!openAlsaStream(inputId, inputName, SND_PCM_STREAM_CAPTURE, config.rate, config.inputs, config.block,
                          periods, limits, capture, error, kind)) {
        close();
        return fail(error, error, kind);
      }
      linked = snd_pcm_link(playback.pcm, capture.pcm) == 0;
      aggregate = !linked && inputId != id;
      if (capture.period != playback.period) {
        close();
        return fail(error,
                    "ALSA: " + name + " plays in periods of " + std::to_string(playback.period) + " frames and " +
                        inputName + " records in periods of " + std::to_string(capture.period),
                    kErrorBuffer);
      }
    }
    period = playback.period;
    reblock = period != config.block;
    const size_t frames = static_cast<size_t>(period);
    playRaw.assign(frames * playback.channels * sampleFormatBytes(playback.format), 0);
    playFloat.assign(frames * playback.channels, 0.0f);
    captureRaw.assign(frames * capture.channels * sampleFormatBytes(capture.format), 0);
    captureFloat.assign(frames * capture.channels, 0.0f);
    inputPlanes.assign(frames * config.inputs, 0.0f);
    outputPlanes.assign(frames * config.outputs, 0.0f);
    inputPointers.resize(config.inputs);
    outputPointers.resize(config.outputs);
    for (int c = 0; c < config.inputs; ++c) inputPointers[c] = inputPlanes.data() + frames * c;
    for (int c = 0; c < config.outputs; ++c) outputPointers[c] = outputPlanes.data() + frames * c;
    adapter.setup(config.block, config.inputs, config.outputs);
    if (aggregate) {
      fifo.setup(capture.channels, period, 2 * period, config.rate);
      inputRaw.assign(captureRaw.size(), 0);
      inputFloat.assign(captureFloat.size(), 0.0f);
    }
    workgroup = std::make_shared<const AudioWorkgroup>(AudioWorkgroup{"ALSA IO thread of " + name});
    setAudioWorkgroup(workgroup);
    return true;
  }

  bool start(std::string& error) override {
    if (ioThread.joinable()) return true;
    if (!playback.pcm) {
      error = "ALSA: cannot start " + name;
      lastErrorKind.store(kErrorOther, std::memory_order_relaxed);
      return false;
    }
    stopping.store(false, std::memory_order_release);
    running.store(true, std::memory_order_release);
    lostReported.store(false, std::memory_order_relaxed);
    if ((!aggregate || startThread(inputThread, [this] { runInput(); })) &&
        startThread(ioThread, [this] { runPeriods(); })) {
      return true;
    }
    stop();
    error = kNoDeviceThread;
    return false;
  }

  void stop() override {
    stopping.store(true, std::memory_order_release);
    if (ioThread.joinable()) ioThread.join();
    if (inputThread.joinable()) inputThread.join();
    if (playback.pcm) snd_pcm_drop(playback.pcm);
    if (capture.pcm) snd_pcm_drop(capture.pcm);
    running.store(false, std::memory_order_release);
  }

  void close() override {
    stop();
    if (linked) snd_pcm_unlink(capture.pcm);
    linked = false;
    aggregate = false;
    closeAlsaStream(capture);
    closeAlsaStream(playback);
    if (workgroup) setAudioWorkgroup(nullptr);
    workgroup.reset();
  }

  DeviceDescription describe() override {
    DeviceDescription d;
    d.backend = "alsa";
    d.name = name;
    d.id = id;
    const bool second = config.inputs > 0 && inputId != id;
    if (second) {
      d.inputName = inputName;
      d.inputId = inputId;
    }
    d.mode = second ? "aggregate" : "device";
    d.format = "float32";
    d.clock = aggregate ? "two devices: the input resampled to the output's clock"
              : second  ? "two devices on one clock (linked)"
                        : "one clock";
    d.rate = config.rate;
    d.block = config.block;
    d.period = period;
    d.inputs = config.inputs;
    d.outputs = config.outputs;
    d.deviceInputs = capture.channels;
    d.deviceOutputs = playback.channels;
    d.outputParts.buffer = period * std::max(playback.periods, 1);
    d.outputParts.adapter = reblock ? config.block : 0;
    if (config.inputs > 0) d.inputParts.buffer = period;
    if (aggregate) d.inputParts.fifo = fifo.target();
    d.inputLatency = d.inputParts.sum();
    d.outputLatency = d.outputParts.sum();
    d.thread = threadText.load(std::memory_order_acquire);
    d.transport = linuxTransport(id + " " + name);
    if (config.inputs > 0) d.inputTransport = linuxTransport(inputId + " " + inputName);
    return d;
  }

 private:
  // Moves one whole period through `call`, checking every count it returns
  // against what is left. An xrun leaves the rest of the period as it was.
  template <typename Call, typename Bytes>
  Transfer transfer(Call call, snd_pcm_t* pcm, Bytes* frames, int frameBytes) {
    snd_pcm_sframes_t done = 0;
    while (done < period) {
      const snd_pcm_sframes_t result = call(pcm, frames + done * frameBytes, static_cast<snd_pcm_uframes_t>(period - done));
      if (result > 0 && result <= period - done) {
        done += result;
        continue;
      }
      if (result == -ENODEV || result == -EBADFD) return Transfer::unplugged;
      if (result == -ESTRPIPE) {
        int resumed = -EAGAIN;
        for (int i = 0; i < kResumeTries && resumed == -EAGAIN; ++i) {
          resumed = io.resume(pcm);
          if (resumed == -EAGAIN) sleepUntilNs(steadyNowNs() + 1000000);
        }
        if (resumed < 0) io.prepare(pcm);
        continue;
      }
      // -EPIPE, a count of 0 or one past what was asked: an xrun.
      countDropout();
      io.prepare(pcm);
      return Transfer::xrun;
    }
    return Transfer::complete;
  }

  // Reports the first device that goes (once for both threads), then
  // waits for stop.
  void unplugged(const std::string& which) {
    if (!lostReported.exchange(true, std::memory_order_acq_rel)) report(true, which + " was unplugged", kEventLost, 0);
    while (!stopping.load(std::memory_order_acquire)) sleepUntilNs(steadyNowNs() + kLostPollNs);
  }

  void processPeriod() {
    const int frames = period;
    const float* input = config.inputs > 0 ? captureFloat.data() : nullptr;
    if (reblock) {
      adapter.run(*client, input, capture.channels, playFloat.data(), playback.channels, frames);
      return;
    }
    for (int c = 0; c < config.inputs; ++c) {
      float* plane = inputPlanes.data() + static_cast<size_t>(c) * frames;
      for (int f = 0; f < frames; ++f) plane[f] = captureFloat[static_cast<size_t>(f) * capture.channels + c];
    }
    client->process(inputPointers.data(), config.inputs, outputPointers.data(), config.outputs, frames);
    for (int f = 0; f < frames; ++f) {
      float* frame = playFloat.data() + static_cast<size_t>(f) * playback.channels;
      for (int c = 0; c < playback.channels; ++c) {
        frame[c] = c < config.outputs ? outputPlanes[static_cast<size_t>(c) * frames + f] : 0.0f;
      }
    }
  }

  // Silence for the periods the buffer holds before the first one the
  // client plays; playback starts with the first of them.
  void prefill() {
    std::fill(playRaw.begin(), playRaw.end(), 0);
    const int frameBytes = playback.channels * sampleFormatBytes(playback.format);
    for (int p = 1; p < std::max(playback.periods, 1); ++p) {
      if (transfer(io.write, playback.pcm, playRaw.data(), frameBytes) == Transfer::unplugged) return;
    }
  }

  void runPeriods() {
    nameThisThread("zent-device");
    const int64_t periodNs = static_cast<int64_t>(static_cast<double>(period) * 1e9 / config.rate);
    std::optional<RealtimeScope> scope;
    if (config.realtime) {
      scope.emplace(periodNs, periodNs / 2);
      threadText.store(scope->threadClass(), std::memory_order_release);
    } else {
      threadText.store("normal", std::memory_order_release);
    }
    const int playBytes = playback.channels * sampleFormatBytes(playback.format);
    const int captureBytes = capture.channels * sampleFormatBytes(capture.format);
    io.prepare(playback.pcm);
    if (capture.pcm && !linked && !aggregate) io.prepare(capture.pcm);
    prefill();
    while (!stopping.load(std::memory_order_acquire)) {
      if (capture.pcm && !aggregate) {
        const Transfer got = transfer(io.read, capture.pcm, captureRaw.data(), captureBytes);
        if (got == Transfer::unplugged) return unplugged(inputName);
        if (got == Transfer::xrun) std::fill(captureRaw.begin(), captureRaw.end(), 0);
        convertToFloat(capture.format, captureRaw.data(), captureFloat.data(), captureFloat.size());
      } else if (aggregate) {
        fifo.read(captureFloat.data(), period, steadyNowNs());
      }
      if (lost.load(std::memory_order_acquire)) return unplugged(inputName);
      processPeriod();
      convertFromFloat(playback.format, playFloat.data(), playRaw.data(), playFloat.size());
      if (transfer(io.write, playback.pcm, playRaw.data(), playBytes) == Transfer::unplugged) return unplugged(name);
    }
  }

  // The input of an aggregate: its own thread on its own clock, into the
  // drift queue the IO thread reads.
  void runInput() {
    nameThisThread("zent-capture");
    const int64_t periodNs = static_cast<int64_t>(static_cast<double>(period) * 1e9 / config.rate);
    std::optional<RealtimeScope> scope;
    if (config.realtime) scope.emplace(periodNs, periodNs / 2);
    const int frameBytes = capture.channels * sampleFormatBytes(capture.format);
    io.prepare(capture.pcm);
    while (!stopping.load(std::memory_order_acquire)) {
      const Transfer got = transfer(io.read, capture.pcm, inputRaw.data(), frameBytes);
      if (got == Transfer::unplugged) return unplugged(inputName);
      if (got == Transfer::xrun) continue;  // the queue steers over the gap
      convertToFloat(capture.format, inputRaw.data(), inputFloat.data(), inputFloat.size());
      fifo.write(inputFloat.data(), period, steadyNowNs());
    }
  }

  const AlsaIoCalls& io;
  const AlsaLimits limits;
  DeviceConfig config;
  std::string id;
  std::string name = "default";
  std::string inputId;
  std::string inputName;
  AlsaStream playback;
  AlsaStream capture;
  bool linked = false;
  bool aggregate = false;  // the input on another clock, through the drift queue
  DriftFifo fifo;
  std::vector<unsigned char> inputRaw;  // the input thread's own period
  std::vector<float> inputFloat;
  std::thread inputThread;
  std::atomic<bool> lostReported{false};
  int period = 0;
  bool reblock = false;
  std::vector<unsigned char> playRaw;
  std::vector<float> playFloat;  // interleaved, playback.channels per frame
  std::vector<unsigned char> captureRaw;
  std::vector<float> captureFloat;  // interleaved, capture.channels per frame
  std::vector<float> inputPlanes;
  std::vector<float> outputPlanes;
  std::vector<const float*> inputPointers;
  std::vector<float*> outputPointers;
  BlockAdapter adapter;
  std::shared_ptr<const AudioWorkgroup> workgroup;
  std::thread ioThread;
  std::atomic<bool> stopping{false};
  std::atomic<const char*> threadText{"not started"};
};

}  // namespace

const AlsaIoCalls& alsaSystemIoCalls() {
  static const AlsaIoCalls calls = {systemRead, systemWrite, snd_pcm_prepare, snd_pcm_resume};
  return calls;
}

std::unique_ptr<Device> makeAlsaDevice(const AlsaIoCalls& calls, const AlsaLimits& limits) {
  return std::make_unique<AlsaDevice>(calls, limits);
}

std::unique_ptr<Device> makeAlsaDevice(const AlsaIoCalls& calls) { return makeAlsaDevice(calls, AlsaLimits{}); }

std::unique_ptr<Device> makeAlsaDevice() { return makeAlsaDevice(alsaSystemIoCalls()); }

}  // namespace zent::engine::live
