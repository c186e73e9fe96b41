#include "engine/live/devices/alsa_device.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/live/devices/alsa_pcm.h"
#include "engine/live/devices/backends.h"
#include "engine/live/devices/block_adapter.h"
#include "engine/live/devices/device_rules.h"
#include "engine/live/devices/drift_fifo.h"
#include "engine/live/devices/late_periods.h"
#include "shared/realtime/realtime_scope.h"
#include "shared/realtime/steady_clock.h"
#include "shared/realtime/thread_start.h"

namespace zent::engine::live {

namespace {

constexpr int64_t kMillisecondNs = 1000000;
constexpr int64_t kLostPollNs = 5 * kMillisecondNs;
constexpr int kResumeTries = 100;
// The longest a transfer waits on the PCM before it looks at `stopping`
// again, so that stop never waits on a device that has gone quiet.
constexpr int kWaitSliceMs = 20;
// A device that moves no frame for this long (or for 8 periods, when that
// is longer) is lost.
constexpr int64_t kShortestStallNs = 500 * kMillisecondNs;
constexpr int kStallPeriods = 8;
// Xruns in a row on one PCM without a frame moved between them: the device
// cannot be restarted, which is a lost device, not a string of dropouts.
constexpr int kXrunsInARow = 3;
// How long stop waits for the IO thread before it leaves it to the plug-in
// that holds it.
constexpr int64_t kStopWaitNs = 1000 * kMillisecondNs;
// How long the latencies the PCMs report are watched before they are
// declared.
constexpr int64_t kMeasureNs = 500 * kMillisecondNs;

snd_pcm_sframes_t systemRead(snd_pcm_t* pcm, void* frames, snd_pcm_uframes_t count) {
  return snd_pcm_readi(pcm, frames, count);
}
snd_pcm_sframes_t systemWrite(snd_pcm_t* pcm, const void* frames, snd_pcm_uframes_t count) {
  return snd_pcm_writei(pcm, frames, count);
}

// What one transfer of a period ended with.
enum class Transfer { complete, xrun, lost, stopping };

// Why a device was found lost on its own thread; the sentence is made from
// it once, when the loss is reported.
struct Loss {
  enum Kind { none, unplugged, stalled, failed, restart, xruns } kind = none;
  int error = 0;  // the negative error of `failed` and `restart`
  bool capture = false;
};

// Drops and closes the PCMs on a thread of their own, waiting for it up to
// kStopWaitNs: a plug-in whose server went away may never come back from
// its close (libjack's client close can wait for good), and a session must
// end all the same. A close still running then is left to end on its own;
// it touches nothing but the PCMs.
void releasePcms(snd_pcm_t* play, snd_pcm_t* record, bool linked) {
  const auto done = std::make_shared<std::atomic<bool>>(false);
  const auto release = [play, record, linked, done] {
    if (linked) snd_pcm_unlink(record);
    for (snd_pcm_t* pcm : {record, play}) {
      if (pcm == nullptr) continue;
      snd_pcm_drop(pcm);
      snd_pcm_close(pcm);
    }
    done->store(true, std::memory_order_release);
  };
  std::thread closing;
  if (!startThread(closing, release)) return release();
  const int64_t deadline = steadyNowNs() + kStopWaitNs;
  while (!done->load(std::memory_order_acquire) && steadyNowNs() < deadline) {
    sleepUntilNs(steadyNowNs() + kMillisecondNs);
  }
  if (done->load(std::memory_order_acquire)) {
    closing.join();
  } else {
    closing.detach();
  }
}

class AlsaDevice final : public DeviceBase {
 public:
  AlsaDevice(const AlsaIoCalls& calls, AlsaLimits narrower) : io(calls), limits(std::move(narrower)) {}
  ~AlsaDevice() override {
    close();
    // A thread a plug-in still holds owns the streams until it comes back.
    if (ioThread.joinable()) ioThread.join();
    if (inputThread.joinable()) inputThread.join();
    closeStreams();
  }

  bool open(const DeviceConfig& wanted, DeviceClient* newClient, std::string& error) override {
    close();
    if (held) return fail(error, "ALSA: " + name + " is still held by its plug-in", kErrorBusy);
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
    // Transfers never block: the IO thread waits on the PCM with a timeout.
    snd_pcm_nonblock(playback.pcm, 1);
    if (capture.pcm) snd_pcm_nonblock(capture.pcm, 1);
    period = playback.period;
    reblock = period != config.block;
    stallNs = std::max<int64_t>(kShortestStallNs, static_cast<int64_t>(kStallPeriods * 1e9 * period / config.rate));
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
    lossClaimed.store(false, std::memory_order_relaxed);
    lossSeen.store(false, std::memory_order_relaxed);
    loss = Loss{};
    playXruns = captureXruns = inputXruns = 0;
    playDelay.store(-1, std::memory_order_relaxed);
    captureDelay.store(-1, std::memory_order_relaxed);
    measured = false;
    measureEnd = 0;
    longestPlay = shortestCapture = -1;
    ioExited.store(false, std::memory_order_relaxed);
    inputExited.store(false, std::memory_order_relaxed);
    if ((!aggregate || startThread(inputThread, [this] { runInput(); })) &&
        startThread(ioThread, [this] { runPeriods(); })) {
      return true;
    }
    stop();
    error = kNoDeviceThread;
    return false;
  }

  // Waits for the threads up to kStopWaitNs: a thread a plug-in holds in
  // one of its calls is left to it (`held`), with the streams it uses.
  void stop() override {
    stopping.store(true, std::memory_order_release);
    if (ioThread.joinable() || inputThread.joinable()) {
      const auto exited = [this] {
        return (!ioThread.joinable() || ioExited.load(std::memory_order_acquire)) &&
               (!inputThread.joinable() || inputExited.load(std::memory_order_acquire));
      };
      const int64_t deadline = steadyNowNs() + kStopWaitNs;
      while (!exited() && steadyNowNs() < deadline) sleepUntilNs(steadyNowNs() + kMillisecondNs);
      held = !exited();
      if (!held) {
        if (ioThread.joinable()) ioThread.join();
        if (inputThread.joinable()) inputThread.join();
      }
    }
    running.store(false, std::memory_order_release);
  }

  void close() override {
    stop();
    if (held) return;
    closeStreams();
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
    // What the PCMs report once running (an audio server's plug-in holds
    // other figures than its buffer), else what they were opened with.
    const int64_t played = playDelay.load(std::memory_order_acquire);
    const int64_t captured = captureDelay.load(std::memory_order_relaxed);
    d.outputParts.buffer = played >= 0 ? static_cast<int32_t>(played) : period * std::max(playback.periods, 1);
    d.outputParts.adapter = reblock ? config.block : 0;
    if (config.inputs > 0) d.inputParts.buffer = captured >= 0 && played >= 0 ? static_cast<int32_t>(captured) : period;
    if (aggregate) d.inputParts.fifo = fifo.target();
    d.inputLatency = d.inputParts.sum();
    d.outputLatency = d.outputParts.sum();
    d.thread = threadText.load(std::memory_order_acquire);
    d.transport = linuxTransport(id + " " + name);
    if (config.inputs > 0) d.inputTransport = linuxTransport(inputId + " " + inputName);
    return d;
  }

 private:
  void closeStreams() {
    if (playback.pcm || capture.pcm) releasePcms(playback.pcm, capture.pcm, linked);
    playback = AlsaStream{};
    capture = AlsaStream{};
    linked = false;
    aggregate = false;
    if (workgroup) setAudioWorkgroup(nullptr);
    workgroup.reset();
  }

  // Moves one whole period through `call` without blocking: while the PCM
  // has no room (or no frames), it waits for it in slices of at most
  // kWaitSliceMs, looking at `stopping` between them. Every count returned
  // is checked against what is left. An xrun prepares the PCM again and
  // leaves the rest of the period as it was; a device that moves no frame
  // for `stallNs`, fails with another error, cannot be prepared again or
  // xruns kXrunsInARow times with nothing moved between is lost (`loss`
  // says why).
  template <typename Call, typename Bytes>
  Transfer transfer(Call call, snd_pcm_t* pcm, Bytes* frames, int frameBytes, int& xrunsInARow, bool capturing) {
    snd_pcm_sframes_t done = 0;
    while (done < period) {
      if (stopping.load(std::memory_order_acquire)) return Transfer::stopping;
      snd_pcm_sframes_t result = call(pcm, frames + done * frameBytes, static_cast<snd_pcm_uframes_t>(period - done));
      if (result > 0 && result <= period - done) {
        done += result;
        xrunsInARow = 0;
        movedAt.store(steadyNowNs(), std::memory_order_relaxed);
        continue;
      }
      if (result == -EAGAIN || result == 0) {
        const int64_t quiet = steadyNowNs() - movedAt.load(std::memory_order_relaxed);
        if (quiet >= stallNs) return lose(Loss{Loss::stalled, 0, capturing});
        const int sliceMs = static_cast<int>(std::min<int64_t>(kWaitSliceMs, (stallNs - quiet) / kMillisecondNs + 1));
        const int waited = io.wait(pcm, sliceMs);
        if (waited >= 0) continue;
        result = waited;  // the wait found the PCM in trouble: an xrun, a suspend or worse
      }
      if (result == -ENODEV || result == -EBADFD) return lose(Loss{Loss::unplugged, 0, capturing});
      if (result == -ESTRPIPE) {
        int resumed = -EAGAIN;
        for (int i = 0; i < kResumeTries && resumed == -EAGAIN; ++i) {
          resumed = io.resume(pcm);
          if (resumed == -EAGAIN) sleepUntilNs(steadyNowNs() + kMillisecondNs);
        }
        if (resumed < 0) {
          const int prepared = io.prepare(pcm);
          if (prepared < 0) return lose(Loss{Loss::restart, prepared, capturing});
        }
        continue;
      }
      if (result != -EPIPE && result <= period - done)
        return lose(Loss{Loss::failed, static_cast<int>(result), capturing});
      // -EPIPE or one past what was asked: an xrun.
      countDropout();
      if (++xrunsInARow >= kXrunsInARow) return lose(Loss{Loss::xruns, 0, capturing});
      const int prepared = io.prepare(pcm);
      if (prepared < 0) return lose(Loss{Loss::restart, prepared, capturing});
      return Transfer::xrun;
    }
    return Transfer::complete;
  }

  // Records the first loss of either thread; the IO thread reports it.
  Transfer lose(const Loss& why) {
    bool expected = false;
    if (lossClaimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      loss = why;
      lossSeen.store(true, std::memory_order_release);
    }
    return Transfer::lost;
  }

  // The sentence of a loss, made once as the device thread leaves real time.
  std::string lossMessage(const Loss& why) const {
    const std::string& pcmName = why.capture ? inputName : name;
    const char* doing = why.capture ? "recording" : "playing";
    switch (why.kind) {
      case Loss::unplugged:
        return pcmName + " was unplugged";
      case Loss::stalled: {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(stallNs) / 1e9);
        return pcmName + " stopped moving audio: no period for " + seconds + " s";
      }
      case Loss::failed:
        return pcmName + " failed while " + doing + ": " + snd_strerror(why.error) + " (error " +
               std::to_string(-why.error) + ")";
      case Loss::restart:
        return pcmName + " could not be started again after an xrun: " + snd_strerror(why.error);
      case Loss::xruns:
        return pcmName + " keeps failing: " + std::to_string(kXrunsInARow) + " xruns in a row with no audio moved";
      case Loss::none:
        break;
    }
    return pcmName + " was lost";
  }

  // Ends a thread's periods: without calling the client again it waits for
  // stop, and the IO thread reports the first loss of either thread, once.
  void leave(bool reporter) {
    for (;;) {
      if (reporter && lossSeen.load(std::memory_order_acquire) &&
          !lostReported.exchange(true, std::memory_order_acq_rel)) {
        report(true, lossMessage(loss), kEventLost, 0);
      }
      if (stopping.load(std::memory_order_acquire)) return;
      sleepUntilNs(steadyNowNs() + kLostPollNs);
    }
  }

  // The playback PCM's position starts again (at start, after an xrun).
  void restartClock(int64_t queued = 0) {
    written = queued;
    clock.reset(period, config.rate, steadyNowNs());
  }

  // After each period played: the PCM's delay (what it declares once
  // running) and the periods its clock shows late, each a dropout. A PCM
  // that holds less than the period just written took it at once: it runs
  // free (ALSA's null PCM), with no clock to compare.
  void lookAtClock() {
    written += period;
    snd_pcm_sframes_t delay = 0;
    if (io.delay(playback.pcm, &delay) != 0 || delay < period || delay > written) return;
    const int64_t now = steadyNowNs();
    for (int late = clock.look(now, written - delay); late > 0; --late) countDropout();
    if (!clock.warm() || measured) return;
    // Right after a period is written the PCM holds the most it will: the
    // output's latency is the longest seen over kMeasureNs once warm, then
    // declared once (a server's plug-in moves its figure by a few frames
    // from one period to the next).
    if (measureEnd == 0) measureEnd = now + kMeasureNs;
    longestPlay = std::max<int64_t>(longestPlay, delay);
    if (now < measureEnd) return;
    measured = true;
    captureDelay.store(shortestCapture, std::memory_order_relaxed);
    playDelay.store(longestPlay, std::memory_order_release);
  }

  // Right after a period is read the capture PCM holds the least it will:
  // the input's latency, the shortest seen while the output's is measured.
  void lookAtCapture() {
    snd_pcm_sframes_t delay = 0;
    if (!clock.warm() || measured || io.delay(capture.pcm, &delay) != 0 || delay < 0 || delay > period) return;
    if (shortestCapture < 0 || delay < shortestCapture) shortestCapture = delay;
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
  bool prefill() {
    std::fill(playRaw.begin(), playRaw.end(), 0);
    const int frameBytes = playback.channels * sampleFormatBytes(playback.format);
    for (int p = 1; p < std::max(playback.periods, 1); ++p) {
      const Transfer t = transfer(io.write, playback.pcm, playRaw.data(), frameBytes, playXruns, false);
      if (t == Transfer::lost || t == Transfer::stopping) return false;
    }
    return true;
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
    movedAt.store(steadyNowNs(), std::memory_order_relaxed);
    int prepared = io.prepare(playback.pcm);
    if (prepared < 0) lose(Loss{Loss::restart, prepared, false});
    if (prepared >= 0 && capture.pcm && !linked && !aggregate) {
      prepared = io.prepare(capture.pcm);
      if (prepared < 0) lose(Loss{Loss::restart, prepared, true});
    }
    if (prepared >= 0 && prefill()) {
      restartClock(static_cast<int64_t>(std::max(playback.periods, 1) - 1) * period);
      while (!lossSeen.load(std::memory_order_acquire)) {
        if (capture.pcm && !aggregate) {
          const Transfer got = transfer(io.read, capture.pcm, captureRaw.data(), captureBytes, captureXruns, true);
          if (got == Transfer::lost || got == Transfer::stopping) break;
          if (got == Transfer::xrun) {
            std::fill(captureRaw.begin(), captureRaw.end(), 0);
            restartClock();
          } else {
            lookAtCapture();
          }
          convertToFloat(capture.format, captureRaw.data(), captureFloat.data(), captureFloat.size());
        } else if (aggregate) {
          fifo.read(captureFloat.data(), period, steadyNowNs());
        }
        if (lossSeen.load(std::memory_order_acquire)) break;
        processPeriod();
        convertFromFloat(playback.format, playFloat.data(), playRaw.data(), playFloat.size());
        const Transfer put = transfer(io.write, playback.pcm, playRaw.data(), playBytes, playXruns, false);
        if (put == Transfer::lost || put == Transfer::stopping) break;
        if (put == Transfer::xrun) {
          restartClock();
        } else {
          lookAtClock();
        }
      }
    }
    leave(true);
    ioExited.store(true, std::memory_order_release);
  }

  // The input of an aggregate: its own thread on its own clock, into the
  // drift queue the IO thread reads.
  void runInput() {
    nameThisThread("zent-capture");
    const int64_t periodNs = static_cast<int64_t>(static_cast<double>(period) * 1e9 / config.rate);
    std::optional<RealtimeScope> scope;
    if (config.realtime) scope.emplace(periodNs, periodNs / 2);
    const int frameBytes = capture.channels * sampleFormatBytes(capture.format);
    const int prepared = io.prepare(capture.pcm);
    if (prepared < 0) lose(Loss{Loss::restart, prepared, true});
    while (prepared >= 0 && !lossSeen.load(std::memory_order_acquire)) {
      const Transfer got = transfer(io.read, capture.pcm, inputRaw.data(), frameBytes, inputXruns, true);
      if (got == Transfer::lost || got == Transfer::stopping) break;
      if (got == Transfer::xrun) continue;  // the queue steers over the gap
      convertToFloat(capture.format, inputRaw.data(), inputFloat.data(), inputFloat.size());
      fifo.write(inputFloat.data(), period, steadyNowNs());
    }
    leave(false);
    inputExited.store(true, std::memory_order_release);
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
  std::atomic<bool> lossClaimed{false};  // the thread that sets it writes `loss`
  std::atomic<bool> lossSeen{false};     // set once `loss` is written
  Loss loss;
  std::atomic<int64_t> movedAt{0};  // steady ns of the last frame either thread moved
  int64_t stallNs = kShortestStallNs;
  LatePeriods clock;                   // IO thread only
  int64_t written = 0;                 // frames written to playback since the clock's restart
  std::atomic<int64_t> playDelay{-1};  // the latencies the PCMs report once running; -1 before
  std::atomic<int64_t> captureDelay{-1};
  bool measured = false;  // IO thread: the two above are declared
  int64_t measureEnd = 0;
  int64_t longestPlay = -1;
  int64_t shortestCapture = -1;
  int playXruns = 0;  // xruns in a row, per PCM and thread
  int captureXruns = 0;
  int inputXruns = 0;
  std::atomic<bool> ioExited{false};
  std::atomic<bool> inputExited{false};
  bool held = false;  // stop gave up waiting for a thread: a plug-in holds it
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
  static const AlsaIoCalls calls = {systemRead,     systemWrite,  snd_pcm_prepare,
                                    snd_pcm_resume, snd_pcm_wait, snd_pcm_delay};
  return calls;
}

std::unique_ptr<Device> makeAlsaDevice(const AlsaIoCalls& calls, const AlsaLimits& limits) {
  return std::make_unique<AlsaDevice>(calls, limits);
}

std::unique_ptr<Device> makeAlsaDevice(const AlsaIoCalls& calls) { return makeAlsaDevice(calls, AlsaLimits{}); }

std::unique_ptr<Device> makeAlsaDevice() { return makeAlsaDevice(alsaSystemIoCalls()); }

}  // namespace zent::engine::live
