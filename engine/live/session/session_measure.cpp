// Session::measure: click bursts played on device outputs while the
// transport stands, the inputs recorded in step on the device thread, and
// the round trip found in the recordings.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"

namespace zent::engine::live {
namespace {

// Shared by the waits before the train and by the watch loop, so a stall reads the same at either
// stage.
constexpr const char* kStopped = "the device stopped calling back while measuring";

// Waits until the host has run `periods` more periods than `from`; false when
// the device stops advancing.
bool waitForPeriod(const Session::Host& host, int64_t until) {
  // `until` is an absolute blocksDone count, so callers add the periods they want to a count they
  // have read. The stall guard is new for each wait.
  DeviceProgress progress(host);
  for (;;) {
    const int64_t done = host.blocksDone.load(std::memory_order_acquire);
    if (done >= until) return true;
    if (progress.stalled()) return false;
    // Sleeps while three or more periods remain, then only yields, so the last periods are not
    // overslept.
    if (until - done >= 3) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      sched_yield();
    }
  }
}

}  // namespace

// A train is freed only two whole periods after the host stopped pointing
// at it, so no period can still be reading it.
bool Session::retireMeasureTrain() {
  if (measureTrain == nullptr) return true;
  // With an end period of 1000 this waits for 1002. On a stall the train stays owned by
  // measureTrain, and the next measure tries again before replacing it.
  if (!waitForPeriod(*host, measureEndPeriod + 2)) return false;
  measureTrain.reset();
  return true;
}

// Blocks the calling thread while the device thread plays and records the train. A false return
// always comes with an error text, but the reply may still hold figures.
bool Session::measure(const ClickTrainSettings& settings, MeasureReply& reply, std::string& error,
                      const PingChannels* ping) {
  reply = MeasureReply{};
  reply.result.correlation = 0.0;
  if (!started.load(std::memory_order_acquire)) {
    error = "the session has not started";
    return false;
  }
  if (options.inputs <= 0) {
    error = "the engine has no inputs (--inputs)";
    return false;
  }
  Host& h = *host;
  // An earlier train must be gone before measureTrain is reassigned. The further two periods show
  // that the device is running before the playing flag is read.
  if (!retireMeasureTrain() || !waitForPeriod(h, h.blocksDone.load(std::memory_order_acquire) + 2)) {
    error = kStopped;
    return false;
  }
  if (h.playing.load(std::memory_order_relaxed) != 0) {
    error = "Stop the transport before measuring.";
    return false;
  }
  int32_t rate = 48000;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!generations.empty()) rate = generations.back()->graph.rate;
  }
  PingChannels channels{0, 2, 0, 8};
  if (ping != nullptr) {
    // At least two outputs are assumed: with outputs at 1, out 0 with outs 2 passes, while out 1
    // with outs 2 needs three and is refused.
    if (ping->in >= options.inputs || ping->out + ping->outs > std::max(options.outputs, 2)) {
      error = "the interface has no such output or input for this ping";
      return false;
    }
    channels = *ping;
  }
  auto train = std::make_unique<ClickTrain>();
  train->prepare(settings, rate, options.inputs, channels.out, channels.outs < 2 ? 1 : 2, channels.in, channels.ins);
  // Taken before the move, which empties `train` but leaves the object at the same address.
  ClickTrain& playing = *train;
  measureTrain = std::move(train);
  h.stage.measuring.store(1, std::memory_order_relaxed);
  // The release store comes last, so a thread that acquires the pointer also sees the prepared
  // train and the measuring flag.
  h.measure.store(&playing, std::memory_order_release);

  // Watch the train play.
  const int64_t total = playing.totalFrames();
  DeviceStatus status;
  DeviceProgress progress(h);
  while (playing.recorded.load(std::memory_order_acquire) < total) {
    status = deviceStatus();
    if (status.lost || progress.stalled()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Read again because the last frames may arrive between the loop's test and a break; such a
  // train still counts as complete.
  const bool complete = playing.recorded.load(std::memory_order_acquire) >= total;
  if (complete) {
    for (size_t k = 0; k < playing.recordings.size(); ++k) {
      RoundTripResult r = analyzeRoundTrip(playing, playing.recordings[k]);
      const bool better = r.heard && (reply.channel < 0 || r.correlation > reply.result.correlation);
      // The first recording is kept even when unheard, so the reply has figures to show. After
      // that only a heard one replaces it, if none was heard before or its correlation is higher.
      // With firstInput 2 and heard correlations 0.6, 0.9 and 0.8, the channel is 3.
      if (k == 0 || better) {
        reply.result = std::move(r);
        if (reply.result.heard) reply.channel = playing.firstInput + static_cast<int32_t>(k);
      }
    }
  }

  // Teardown.
  h.measure.store(nullptr, std::memory_order_release);
  // Read after the pointer is cleared, so the two periods that retiring waits for are counted from
  // a point where no new period can pick up the train.
  measureEndPeriod = h.blocksDone.load(std::memory_order_acquire);
  retireMeasureTrain();
  h.stage.measuring.store(0, std::memory_order_relaxed);
  reply.device = deviceDescription();

  if (!complete) {
    error = status.lost ? "the device was lost while measuring: " + status.message : kStopped;
    return false;
  }
  // Set before the last two checks: ok says the train ran to its end, while the return value says
  // whether the result is usable.
  reply.ok = true;
  if (!reply.result.heard) {
    error =
        "No test signal came back. Connect an output to an input with a cable, or turn the speakers up near the "
        "microphone, then try again.";
    return false;
  }
  if (reply.result.spread >= 5) {
    error = "The test bursts came back at different times. Check the connection is steady and try again.";
    return false;
  }
  return true;
}

}  // namespace zent::engine::live
