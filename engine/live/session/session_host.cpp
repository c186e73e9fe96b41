/*
 * Produces each device period of a session, from the inputs to the device's outputs and the
 * capture. configure comes first, as it sizes the buffers that the period code indexes. process
 * then drives the rest: readInputs fills the planes, takeOver swaps in a waiting engine, and
 * crossfade mixes in the old one while previousEngine is set. Other threads meet it through
 * atomics: state words for hand-over and snapshot, a sequence count around the transport, and
 * counters. DeviceProgress watches one of those counters to tell whether periods still complete.
 */
#include "engine/live/session/session_host.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "engine/live/engine/hand_over_carry.h"
#include "engine/live/engine/trace_ring.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

constexpr double kHalfPi = 1.5707963267948966;

void zero(double* p, int frames) { std::fill(p, p + frames, 0.0); }

}  // namespace

Session::Host::Host() = default;

Session::Host::~Host() { binaural.release(); }

// Must finish before process runs, since it resizes the buffers process writes to. On false the
// host may be partly sized and is not ready to play.
bool Session::Host::configure(int32_t blockFrames, int32_t inputCount, int64_t captureFrames, int32_t rate,
                              int32_t captureChannels, std::string& error) {
  const double r = std::max(rate, 1);
  // One-pole smoothing steps for time constants of 20, 10 and 8 ms: moving that share of the
  // remaining gap each frame closes about 63% of it in that time. At 48000 the first is 1 -
  // exp(-1/960), about 0.00104.
  fadeCoefficients[0] = 1.0 - std::exp(-1.0 / (0.02 * r));
  fadeCoefficients[1] = 1.0 - std::exp(-1.0 / (0.01 * r));
  fadeCoefficients[2] = 1.0 - std::exp(-1.0 / (0.008 * r));
  // The time of 20 blocks in nanoseconds, but at least half a second. At 48000, 2048 frames give
  // about 853 ms, while 256 frames give 107 ms and so are raised to 500 ms.
  stallNanos.store(std::max<int64_t>(static_cast<int64_t>(blockFrames * 2e10 / r), 500'000'000),
                   std::memory_order_relaxed);
  block = std::max(blockFrames, 1);
  inputs = std::max(inputCount, 0);
  const size_t n = static_cast<size_t>(block);
  try {
    if (!binaural.prepare(std::max(rate, 1))) {
      binaural.release();
      error = "not enough memory for the live session";
      return false;
    }
    prepareOutputStage(stage, std::max(rate, 1), &binaural);
    prepareTalkback(talkback, std::max(rate, 1));
    inputBuffer.assign(static_cast<size_t>(inputs) * n, 0.0);
    inputChannels.assign(static_cast<size_t>(inputs), nullptr);
    // The channels lie end to end in one buffer. The pointers must be set again after each assign,
    // which may move the memory.
    for (int32_t i = 0; i < inputs; ++i) inputChannels[static_cast<size_t>(i)] = inputBuffer.data() + i * n;
    left.assign(n, 0.0);
    right.assign(n, 0.0);
    previousLeft.assign(n, 0.0);
    previousRight.assign(n, 0.0);
    outputBuffer.assign(kOutputBuffers * n, 0.0);
    for (int32_t i = 0; i < kOutputBuffers; ++i) outputChannels[i] = outputBuffer.data() + i * n;
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the live session";
    return false;
  }
  // A length of zero is what capture() takes as switched off, so old buffers are emptied even when
  // no capture is asked for.
  captureLeft.clear();
  captureRight.clear();
  captureExtra.clear();
  captured.store(0, std::memory_order_relaxed);
  if (captureFrames <= 0) return true;
  // Capture buffers may be tens of gigabytes (16 channels of 600 s at
  // 768 kHz); running out of memory here is a start failure, not a crash.
  try {
    const size_t length = static_cast<size_t>(captureFrames);
    captureLeft.assign(length, 0.0);
    captureRight.assign(length, 0.0);
    // The first two channels have buffers of their own: a request for 4 gives 2 extra, and 1 or 2
    // gives none.
    captureExtra.resize(static_cast<size_t>(std::clamp(captureChannels, 2, kMaxCaptureChannels) - 2));
    for (std::vector<double>& channel : captureExtra) channel.assign(length, 0.0);
  } catch (const std::exception&) {  // bad_alloc, or a length past the vector's limit
    // Swapping with an empty vector gives the memory back, which clear() would not; a partly
    // successful allocation may be huge.
    std::vector<double>().swap(captureLeft);
    std::vector<double>().swap(captureRight);
    std::vector<std::vector<double>>().swap(captureExtra);
    error = "not enough memory for the capture (--capture-seconds)";
    return false;
  }
  return true;
}

// The count is odd while values are being written and even when they agree, so one update goes
// from 4 to 5 to 6. It is raised by a load and a store, not an atomic add, so there must be one
// writer at a time: process() and publishTransport must not overlap.
void Session::Host::publishTransportAt(const TransportState& state) {
  // Each value is a release store after the odd count, so a reader that
  // sees any new value also sees the count changed (no fences needed).
  const uint32_t s = transportSequence.load(std::memory_order_relaxed);
  transportSequence.store(s + 1, std::memory_order_relaxed);
  position.store(state.anchorFrame, std::memory_order_release);
  loopStart.store(state.loopStart, std::memory_order_release);
  loopEnd.store(state.loopEnd, std::memory_order_release);
  stopAt.store(state.stopAt, std::memory_order_release);
  // Both flags share one word: playing in bit 0, looping in bit 1, so playing in a loop is 3.
  transportFlags.store(static_cast<uint32_t>(state.playing != 0) | (static_cast<uint32_t>(state.looping != 0) << 1),
                       std::memory_order_release);
  transportSequence.store(s + 2, std::memory_order_release);
}

void Session::Host::publishTransport(const TransportState& state) { publishTransportAt(state); }

// Copies the values and keeps them if the count was even and did not move meanwhile. False means
// nothing was published yet or 1000 tries all met a writer; plan is then untouched.
bool Session::Host::readTransport(TransportPlan& plan) const {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint32_t before = transportSequence.load(std::memory_order_acquire);
    if (before == 0) return false;
    if (before & 1u) continue;
    TransportPlan copy;
    copy.position = position.load(std::memory_order_acquire);
    copy.loopStart = loopStart.load(std::memory_order_acquire);
    copy.loopEnd = loopEnd.load(std::memory_order_acquire);
    copy.stopAt = stopAt.load(std::memory_order_acquire);
    const uint32_t flags = transportFlags.load(std::memory_order_acquire);
    // The value loads are acquire, so this second look at the count cannot move ahead of them, and
    // relaxed is enough here.
    if (transportSequence.load(std::memory_order_relaxed) != before) continue;
    copy.playing = static_cast<uint8_t>(flags & 1u);
    copy.looping = static_cast<uint8_t>((flags >> 1) & 1u);
    plan = copy;
    return true;
  }
  return false;
}

// Swaps engines between two periods, once process() has claimed the offer by setting handOverState
// to 2. The state must be carried before the new engine renders, so this comes ahead of the engine
// step.
void Session::Host::takeOver(LiveEngine& next) {
  LiveEngine& current = *engine;
  carryHandOver(next, current);
  next.heard = true;

  bool fade = false;
  // Fades when fadeFrames allows it and no reference is involved: the reference must be off, the
  // mix at exactly 1 and the reference level at exactly 0. Otherwise the change is a hard switch.
  if (fadeFrames >= 1) {
    if (reference == nullptr) {
      fade = true;
    } else if (reference->on.load(std::memory_order_relaxed) != 0 ||
               reference->mixLevel.load(std::memory_order_relaxed) != 1.0) {
      fade = false;
    } else {
      fade = reference->referenceLevel.load(std::memory_order_relaxed) == 0.0;
    }
  }
  faded.store(fade, std::memory_order_relaxed);
  if (fade) {
    previousEngine = &current;
    current.heard = false;  // only the current engine drives MIDI out and the take recorder
    // The old engine keeps rendering through the fade, so it is cut off from the shared sinks;
    // otherwise both engines would write to them.
    current.captureSink = nullptr;
    current.telemetry = nullptr;
    current.referenceRing = nullptr;
    fadeLength = fadeFrames;
    fadeLeft = fadeFrames;
    fading.store(true, std::memory_order_release);
  }
  engine = &next;
  handOverBlock.store(blocksDone.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // Released last, so a thread that reads 3 with acquire also sees faded and handOverBlock.
  handOverState.store(3, std::memory_order_release);
}

// Widens the device's floats into the input planes. A channel the device lacks is filled with
// silence, since the plane still holds the last period.
void Session::Host::readInputs(const float* const* in, int inCount, int frames) {
  const int32_t n = inputs;
  bool signal = false;
  for (int32_t i = 0; i < n; ++i) {
    double* channel = inputChannels[static_cast<size_t>(i)];
    if (i < inCount && in != nullptr && in[i] != nullptr) {
      const float* source = in[i];
      for (int k = 0; k < frames; ++k) {
        const double x = source[k];
        channel[k] = x;
        signal = signal || x != 0.0;  // NaN compares unequal, so it counts too
      }
    } else {
      zero(channel, frames);
    }
  }
  // Replaces the real inputs with a frame counter, so that a recording shows which frame it came
  // from. Frame 4194304 reads 0.5 on the first channel, -0.5 on the second and 0.25 on the others,
  // which start over every 2^24 frames.
  if (counterInput) {
    const int64_t c = counterFrames;
    for (int32_t i = 0; i < n; ++i) {
      double* channel = inputChannels[static_cast<size_t>(i)];
      for (int k = 0; k < frames; ++k) {
        const int64_t v = c + k;
        double x;
        if (i == 0) {
          x = std::ldexp(static_cast<double>(v), -23);
        } else if (i == 1) {
          x = -std::ldexp(static_cast<double>(v), -23);
        } else {
          x = std::ldexp(static_cast<double>(v & ((int64_t{1} << 24) - 1)), -24);
        }
        channel[k] = x;
        signal = signal || x != 0.0;
      }
    }
    counterFrames += frames;
  }
  // One non-zero sample on any channel restarts the silence count. With no inputs neither counter
  // moves.
  if (n > 0) {
    if (signal) {
      silentInputFrames.store(0, std::memory_order_relaxed);
      inputActivity.fetch_add(1, std::memory_order_relaxed);
    } else {
      silentInputFrames.fetch_add(frames, std::memory_order_relaxed);
    }
  }
}

// Renders the outgoing engine for the same period and blends it into what the new engine has
// already written, so it has to follow engine->process.
void Session::Host::crossfade(int32_t count, int frames) {
  LiveEngine& previous = *previousEngine;
  const double* const* planes = inputs > 0 ? inputChannels.data() : nullptr;
  previous.process(planes, previousLeft.data(), previousRight.data());
  const int32_t elapsed = fadeLength - fadeLeft;
  CrossfadeSource source;
  source.left = previousLeft.data();
  source.right = previousRight.data();
  source.previous = &previous;
  source.elapsed = elapsed;
  source.total = fadeLength;
  engine->crossfadeFrom(&source);
  // process() raises this before each faded period's render; it is lowered once the source has
  // been handed over.
  engine->handOver = false;

  const double length = fadeLength;
  const int32_t previousCount = previous.outputCount();
  for (int i = 0; i < frames; ++i) {
    // Sampled at the middle of each frame: 240 frames into a fade of 480, x is 240.5/480. The cap
    // at 1 covers a fade that ends inside the period, where the old engine's weight falls to 0.
    const double x = std::min((elapsed + i + 0.5) / length, 1.0);
    const double g = std::sin(x * kHalfPi);
    // The weights are sin² for the new and cos² for the old engine and add up to 1, so a signal
    // that is the same in both passes unchanged. Halfway, g is 0.707 and w is 0.5.
    const double w = 1.0 - g * g;
    left[static_cast<size_t>(i)] += (previousLeft[static_cast<size_t>(i)] - left[static_cast<size_t>(i)]) * w;
    right[static_cast<size_t>(i)] += (previousRight[static_cast<size_t>(i)] - right[static_cast<size_t>(i)]) * w;
    for (int32_t j = 2; j < count; ++j) {
      // A channel the old engine lacks fades in from silence. One that just the old engine has
      // fades out, because process() zeroed its plane.
      const double* old = j < previousCount ? previous.outputChannel(j) : nullptr;
      const double o = old != nullptr ? old[i] : 0.0;
      double& y = outputChannels[j][i];
      y += (o - y) * w;
    }
  }
  fadeLeft -= frames;
  if (fadeLeft <= 0) {
    // Cleared before the release store, so whoever sees fading at false with acquire knows this
    // thread is done with the old engine.
    previousEngine = nullptr;
    fading.store(false, std::memory_order_release);
  }
}

// Appends one period until the buffers are full, then does nothing. With room for 1000 frames and
// 900 taken, a period of 256 stores 100.
void Session::Host::capture(float* const* out, int outCount, int32_t count, int frames) {
  const int64_t length = static_cast<int64_t>(captureLeft.size());
  const int64_t done = captured.load(std::memory_order_relaxed);
  if (length == 0 || done >= length) return;
  const int n = static_cast<int>(std::min<int64_t>(length - done, frames));
  double* l = captureLeft.data() + done;
  double* r = captureRight.data() + done;
  // An output the device lacks is stored as silence, so all captured channels stay the same
  // length.
  auto device = [&](int channel, double* to) {
    if (channel < outCount && out != nullptr && out[channel] != nullptr) {
      for (int k = 0; k < n; ++k) to[k] = out[channel][k];
    } else {
      zero(to, n);
    }
  };
  // Takes either the device outputs, as they stand after the monitor stage and all that follows,
  // or the programme before that stage.
  if (captureHeard) {
    device(0, l);
    device(1, r);
  } else {
    std::copy(left.data(), left.data() + n, l);
    std::copy(right.data(), right.data() + n, r);
  }
  for (size_t e = 0; e < captureExtra.size(); ++e) {
    double* to = captureExtra[e].data() + done;
    const int channel = static_cast<int>(e) + 2;
    if (captureHeard) {
      device(channel, to);
    } else if (channel < count) {
      std::copy(outputChannels[channel], outputChannels[channel] + n, to);
    } else {
      zero(to, n);
    }
  }
  // Released after the samples, so a reader that acquires the count may read that many frames.
  captured.store(done + n, std::memory_order_release);
}

// One position drives both the bursts and the recordings, so a frame's offset in the recording
// compares directly with the train. The bursts are added to what the outputs already hold.
void Session::Host::playMeasure(ClickTrain& train, const float* const* in, int inCount, float* const* out,
                                int outCount, int frames) {
  const int64_t total = train.totalFrames();
  const int64_t p = train.recorded.load(std::memory_order_relaxed);
  if (p >= total || frames <= 0) return;
  const int n = static_cast<int>(std::min<int64_t>(total - p, frames));
  for (int32_t o = train.firstOutput; o < train.firstOutput + train.playOutputs; ++o) {
    if (o >= outCount || out == nullptr || out[o] == nullptr) continue;
    for (int i = 0; i < n; ++i) out[o][i] += train.sampleAt(p + i);
  }
  for (size_t e = 0; e < train.recordings.size(); ++e) {
    float* to = train.recordings[e].data() + p;
    const int channel = train.firstInput + static_cast<int>(e);
    if (channel < inCount && in != nullptr && in[channel] != nullptr) {
      std::copy(in[channel], in[channel] + n, to);
    } else {
      std::fill(to, to + n, 0.0f);
    }
  }
  // The recordings are complete for whoever sees the new count.
  train.recorded.store(p + n, std::memory_order_release);
}

// Renders one device period; the order of the steps matters, as each works on what the earlier
// ones left. It also runs without an engine, giving silence plus any previews, and counts the
// period all the same.
void Session::Host::process(const float* const* in, int inCount, float* const* out, int outCount, int frames) {
  const int deviceFrames = std::max(frames, 0);
  // The buffers hold one block, so a longer device period is rendered up to block frames and the
  // rest is zeroed in the output step.
  frames = std::min(deviceFrames, block);
  // 1. Clock time.
  const int64_t t0 = midiOut != nullptr ? steadyNowNs() : 0;

  // 2. Hand-over check.
  bool tookOver = false;
  // States: 1 offered, 2 claimed here, 3 taken, 4 missed. With a target of 100, block 99 waits,
  // 100 takes over and 101 answers 4, because the new engine was prepared for exactly that block.
  if (engine != nullptr && handOverState.load(std::memory_order_acquire) == 1) {
    const int64_t b = engine->transportAt().anchorBlock;
    int32_t expected = 1;
    if (b >= targetBlock &&
        handOverState.compare_exchange_strong(expected, 2, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (b == targetBlock && pendingEngine != nullptr) {
        takeOver(*pendingEngine);
        tookOver = true;
      } else {
        handOverState.store(4, std::memory_order_release);
      }
    }
  }

  // 3. A snapshot request seen now is answered at the end of this period.
  const int32_t snapshotAsked = snapshotState.load(std::memory_order_acquire);

  // 4. Inputs.
  if (frames > 0) {
    readInputs(in, inCount, frames);
  }

  // 5. The preview strip, which the engine's audition track hears.
  if (previewMixer != nullptr) {
    // A new engine on another strip track must not inherit the old strip's state.
    if (tookOver && !sameStripTrack.load(std::memory_order_relaxed)) previewMixer->resetStrip();
    previewMixer->renderStrip(frames, blocksDone.load(std::memory_order_relaxed), &previewStats[kPreviewVoices]);
  }

  // 6. MIDI clock sample.
  if (midiOut != nullptr && engine != nullptr && midiOut->outputs() > 0 &&
      (clockEveryPeriod || t0 - lastPeriodEnd > clockGapNanos)) {
    midiOut->addClockPair(engine->transportAt().anchorBlock * frames, t0);
  }

  // 7. The engine.
  int32_t count = 0;
  if (engine != nullptr) {
    // Has to be set before process, so the engine knows during its render that an old one is still
    // fading.
    if (previousEngine != nullptr) engine->handOver = true;
    engine->process(inputs > 0 ? inputChannels.data() : nullptr, left.data(), right.data());
    const int32_t current = engine->outputCount();
    // Takes the larger channel count while fading, so the old engine's extra channels fade out
    // instead of stopping dead.
    count = std::max(current, previousEngine != nullptr ? previousEngine->outputCount() : 0);
    count = std::min(count, kOutputBuffers);
    for (int32_t i = 2; i < count; ++i) {
      const double* from = i < current ? engine->outputChannel(i) : nullptr;
      if (from != nullptr) {
        std::copy(from, from + frames, outputChannels[i]);
      } else {
        zero(outputChannels[i], frames);
      }
    }
    // 8. Crossfade.
    if (previousEngine != nullptr) crossfade(count, frames);
    // 9. Transport publication.
    const TransportState p = engine->transportAt();
    // Published after the render and any fade, so readers get the transport as this period left
    // it.
    playing.store(p.playing, std::memory_order_relaxed);
    publishTransportAt(p);
  } else {
    zero(left.data(), frames);
    zero(right.data(), frames);
  }

  // 10. Previews, mixed after the programme is ducked.
  if (previewMixer != nullptr) {
    // Lent to the mixer for this one call and taken back below. With fewer than three programme
    // channels the extra count is 0.
    previewMixer->extraOutputs = outputChannels + 2;
    previewMixer->extraCount = std::max(count, 2) - 2;
    previewMixer->mix(left.data(), right.data(), frames, blocksDone.load(std::memory_order_relaxed), previewStats);
    previewMixer->extraOutputs = nullptr;
    previewMixer->extraCount = 0;
    if (telemetry != nullptr) telemetry->publishPreviewVoices(previewStats, kPreviewVoices + 1);
  }

  // 11. Output: the monitor stage places the programme on the device's
  // outputs.
  if (out != nullptr) {
    const double* programme[kOutputBuffers] = {left.data(), right.data()};
    for (int32_t i = 2; i < count; ++i) programme[i] = outputChannels[i];
    runOutputStage(stage, outputFlags.load(std::memory_order_relaxed), programme, std::max(count, 2), out, outCount,
                   frames);
    for (int c = 0; c < outCount; ++c) {
      // Clears the part of a long device period that was not rendered, which would otherwise play
      // whatever the buffer held.
      if (out[c] != nullptr) std::fill(out[c] + frames, out[c] + deviceFrames, 0.0f);
    }
  }

  // 12. The measure's bursts over the faded programme, its inputs recorded.
  if (ClickTrain* train = measure.load(std::memory_order_acquire)) playMeasure(*train, in, inCount, out, outCount, frames);

  // 13. Hardware outputs that tracks drive directly, the talkback over
  // them and the hardware inserts' sends; 14. the room dim. None while the
  // measure plays.
  const bool measuring = stage.measuring.load(std::memory_order_relaxed) != 0;
  if (engine != nullptr && out != nullptr && !measuring) {
    // Direct outputs start at the third channel and skip those in speakerMask, which the monitor
    // stage owns. The test for j below 64 keeps the shift within the mask's width.
    const int32_t m = std::min(engine->directOutputCount(), outCount);
    uint64_t driven = 0;
    for (int32_t j = 2; j < m; ++j) {
      const double* from = engine->directOutput(j);
      float* o = out[j];
      if (from == nullptr || o == nullptr || (j < 64 && ((stage.speakerMask >> j) & 1) != 0)) continue;
      // Overwrites the output, while the hardware sends below are added. Setting this after the
      // talkback or the sends would erase them.
      for (int k = 0; k < frames; ++k) o[k] = static_cast<float>(from[k]);
      if (j < 64) driven |= uint64_t{1} << j;
    }
    if (m >= 3) runTalkback(talkback, stage.speakerMask, driven, in, inCount, out, m, frames);
    // Hardware inserts' sends go out on the outputs they name.
    const int32_t sends = std::min(engine->hardwareSendCount(), outCount);
    for (int32_t j = 2; j < sends; ++j) {
      const double* from = engine->hardwareSendChannel(j);
      float* o = out[j];
      if (from == nullptr || o == nullptr) continue;
      for (int k = 0; k < frames; ++k) o[k] += static_cast<float>(from[k]);
    }
  }
  // Needs no engine, so the room is dimmed even when no graph plays.
  if (out != nullptr && !measuring) runRoomDim(talkback, stage.speakerMask, out, outCount, frames);

  // 15. Capture.
  capture(out, outCount, count, frames);

  // 16. Snapshot answer.
  if (snapshotAsked == 1 && engine != nullptr && !engine->planPending()) {
    snapshot = engine->transportAt();
    snapshotPeriod = blocksDone.load(std::memory_order_relaxed) + 1;
    snapshotState.store(2, std::memory_order_release);
  }

  // 17. Counters.
  blocksDone.fetch_add(1, std::memory_order_acq_rel);
  if (midiOut != nullptr) lastPeriodEnd = steadyNowNs();
}

void Session::Host::dropout() {
  if (engine != nullptr) engine->dropouts.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the old value, so 1 is added to trace the total including this dropout.
  const int64_t count = dropouts.fetch_add(1, std::memory_order_relaxed) + 1;
  traceEvent(2, 10, kTraceDeviceThread, count, blocksDone.load(std::memory_order_relaxed), 0.0);
}

// Starts from the current count and time, so a device that never runs a period is found stalled
// too.
DeviceProgress::DeviceProgress(const Session::Host& host)
    : host_(host), seen_(host.blocksDone.load(std::memory_order_acquire)), seenAt_(steadyNowNs()) {}

// Measures from the last call that saw the count change, so it has to be polled regularly. With a
// limit of 500 ms, a count unchanged for 600 ms gives true, and it stays true until a period
// completes.
bool DeviceProgress::stalled() {
  const int64_t done = host_.blocksDone.load(std::memory_order_acquire);
  const int64_t now = steadyNowNs();
  if (done != seen_) {
    seen_ = done;
    seenAt_ = now;
    return false;
  }
  return now - seenAt_ > host_.stallNanos.load(std::memory_order_relaxed);
}

}  // namespace zent::engine::live
