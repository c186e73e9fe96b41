// The main thread's 10 ms tick and what plug-ins ask of the host from any
// thread: log lines, parameter and state notices, latency changes,
// restarts and main-thread calls. Audio threads only set flags or write
// the fixed change and log rings; the tick acts on them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/payload/payload_json.h"
#include "host/session/session.h"
#include "shared/frames/frames.h"

namespace zent::host {

namespace {

constexpr int64_t kRestartLockNs = 2000000000;
constexpr size_t kLogText = 251;

uint16_t typeNumber(FrameType type) { return static_cast<uint16_t>(type); }

}  // namespace

void Session::tick() {
  // Comes first so that changes and log lines queued earlier go out before the frames this tick
  // sends.
  drainNotificationRings();
  const uint64_t sidechainAsked = sidechainRequests.load(std::memory_order_acquire);
  if (sidechainAsked != sidechainRequestsSeen) {
    sidechainRequestsSeen = sidechainAsked;
    const bool wanted = sidechainWanted.load(std::memory_order_acquire);
    // The request counts as applied below even if nothing had to change or there is no plug-in,
    // because whoever waits on turnCondition must be woken either way.
    if (instance && !closing.load(std::memory_order_acquire) && wanted != sidechainActive) {
      sidechainActive = wanted;
      if (instance->setSidechain(wanted)) restart();
    }
    // The applied count changes under the mutex, so a waiter that tests it under the same mutex
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> hold(turnMutex);
    sidechainRequestsApplied = sidechainAsked;
    turnCondition.notify_all();
  }
  const uint64_t turnsAsked = mainTurnRequests.load(std::memory_order_acquire);
  if (turnsAsked != mainTurnsSeen) {
    mainTurnsSeen = turnsAsked;
    // A waiting restart is done before the turn is reported as done. The exchange clears the flag,
    // so the check further down does not restart again for the same request.
    if (restartPending.exchange(false, std::memory_order_acq_rel) && instance &&
        !closing.load(std::memory_order_acquire)) {
      restart();
    }
    std::lock_guard<std::mutex> hold(turnMutex);
    mainTurnsDone = turnsAsked;
    turnCondition.notify_all();
  }
  // Placed after the two handshakes, so that waiters are released even without a plug-in or while
  // closing.
  if (!instance || closing.load(std::memory_order_acquire)) return;
  // These flags are also taken by calls posted to the loop. The exchange gives a request to
  // whichever comes first, so it is carried out once.
  if (mainThreadCallbackPending.exchange(false, std::memory_order_acq_rel)) instance->onMainThread();
  if (restartPending.exchange(false, std::memory_order_acq_rel)) restart();
  if (latencyChangePending.exchange(false, std::memory_order_acq_rel)) sendLatencyIfChanged();
  if (araDocument) araDocument->notifyModelUpdates();
  // Taken into a variable so that both flags are cleared in the same tick and lead to a single
  // STATE_DIRTY.
  const bool araEdits = araEditsPending.exchange(false, std::memory_order_acq_rel);
  if ((stateDirtyPending.exchange(false, std::memory_order_acq_rel) || araEdits) &&
      loaded.load(std::memory_order_acquire)) {
    sendPayload(typeNumber(FrameType::STATE_DIRTY), 0, "{}");
  }
  if (paramQueueOverflowed.load(std::memory_order_acquire) && !overflowWarned) {
    overflowWarned = true;
    sendLog(1, "More parameter changes are waiting than the host keeps; some were dropped.");
  }
  const uint64_t dropped = droppedEvents.load(std::memory_order_relaxed);
  if (dropped != droppedEventsReported) {
    // Just the first loss is logged; later ones update the reported count silently, which keeps
    // the log from filling.
    if (droppedEventsReported == 0) {
      sendLog(1, "A chunk brought more events than the host passes to a plug-in at once (8192); the rest were left out (" +
                     std::to_string(dropped) + " so far).");
    }
    droppedEventsReported = dropped;
  }
  // Set when the change ring was full. The whole list with current values makes up for the changes
  // that were lost.
  if (paramsResendPending.exchange(false, std::memory_order_acq_rel) && loaded.load(std::memory_order_acquire)) {
    sendPayload(typeNumber(FrameType::PARAMS), 0,
                JsonObjectWriter().addRaw("params", paramsJson(instance->parameters())).finish());
  }
  flushParamsIfIdle();
}

void Session::drainNotificationRings() {
  // The end is read once, so an audio thread that keeps writing cannot hold the main thread in
  // this loop.
  const uint64_t changes = changeWrite.load(std::memory_order_acquire);
  for (uint64_t k = changeRead.load(std::memory_order_relaxed); k != changes; ++k) {
    const ChangeRecord record = changeRing[k % kChangeRecords];
    // The record has been copied, so its slot is released before the send and the audio thread
    // gets room sooner.
    changeRead.store(k + 1, std::memory_order_release);
    sendParamChanged(record.id, record.gesture, record.value);
  }
  const uint64_t logs = logWrite.load(std::memory_order_acquire);
  for (uint64_t k = logRead.load(std::memory_order_relaxed); k != logs; ++k) {
    const LogRecord& record = logRing[k % kLogRecords];
    // The text is copied before the slot is released below. strnlen stops at the end of the field
    // if no zero byte comes earlier.
    const std::string text(record.text, strnlen(record.text, sizeof record.text));
    const int level = record.level;
    logRead.store(k + 1, std::memory_order_release);
    sendLog(level, text);
  }
}

// The main thread sends directly, after emptying the rings so that older lines stay ahead. An
// audio thread writes to the ring, and other threads post a copy of the text to the loop.
void Session::log(int level, const std::string& text) {
  if (isMainThread()) {
    drainNotificationRings();
    sendLog(level, text);
    return;
  }
  if (isAudioThread()) {
    const uint64_t write = logWrite.load(std::memory_order_relaxed);
    // With a full ring the line is lost without notice, since an audio thread must not wait.
    if (write - logRead.load(std::memory_order_acquire) >= kLogRecords) return;
    LogRecord& record = logRing[write % kLogRecords];
    record.level = level;
    // Slots are reused and hold no text length, so the remains of a longer line would show behind
    // a shorter one.
    std::memset(record.text, 0, sizeof record.text);
    std::memcpy(record.text, text.data(), std::min(text.size(), kLogText));
    logWrite.store(write + 1, std::memory_order_release);
    return;
  }
  loop->post([this, level, text] { sendLog(level, text); });
}

void Session::paramChanged(uint32_t id, double value, int gesture) {
  if (isMainThread()) {
    drainNotificationRings();
    sendParamChanged(id, gesture, value);
    return;
  }
  if (isAudioThread()) {
    const uint64_t write = changeWrite.load(std::memory_order_relaxed);
    if (write - changeRead.load(std::memory_order_acquire) >= kChangeRecords) {
      // The lost change is not stored anywhere; the tick sends the full parameter list instead.
      paramsResendPending.store(true, std::memory_order_release);
      return;
    }
    changeRing[write % kChangeRecords] = {id, gesture, value};
    changeWrite.store(write + 1, std::memory_order_release);
    return;
  }
  loop->post([this, id, value, gesture] {
    // Changes an audio thread queued earlier go out first, which keeps the newest value last.
    drainNotificationRings();
    sendParamChanged(id, gesture, value);
  });
}

void Session::sendParamChanged(uint32_t id, int gesture, double value) {
  if (!loaded.load(std::memory_order_acquire) || !instance) return;
  // NaN stands for a value the caller did not give; the plug-in's current one is looked up in its
  // parameter list.
  if (std::isnan(value)) {
    for (const ParamInfo& p : instance->parameters()) {
      if (p.id == id) value = p.value;
    }
  }
  JsonObjectWriter change;
  change.addNumber("id", id).addNumber("value", value);
  std::string text;
  // 1 marks the start of a gesture and another nonzero number its end. For 0, a plain change, the
  // display text is added if the plug-in can supply one.
  if (gesture == 1) {
    change.addString("gesture", "begin");
  } else if (gesture != 0) {
    change.addString("gesture", "end");
  } else if (instance->valueToText(id, value, text)) {
    change.addString("text", text);
  }
  sendPayload(typeNumber(FrameType::PARAM_CHANGED), 0, change.finish());
}

void Session::paramsRescanned() {
  loop->post([this] {
    if (!loaded.load(std::memory_order_acquire) || !instance) return;
    sendPayload(typeNumber(FrameType::PARAMS), 0,
                JsonObjectWriter().addRaw("params", paramsJson(instance->parameters())).finish());
  });
}

void Session::stateDirty() {
  if (isMainThread()) {
    if (loaded.load(std::memory_order_acquire)) sendPayload(typeNumber(FrameType::STATE_DIRTY), 0, "{}");
    return;
  }
  stateDirtyPending.store(true, std::memory_order_release);
  // The flag alone is enough here: the next tick finds it, and the audio thread is spared the cost
  // of posting.
  if (isAudioThread()) return;
  loop->post([this] {
    if (araDocument) araDocument->notifyModelUpdates();
  const bool araEdits = araEditsPending.exchange(false, std::memory_order_acq_rel);
  if ((stateDirtyPending.exchange(false, std::memory_order_acq_rel) || araEdits) &&
      loaded.load(std::memory_order_acquire)) {
      sendPayload(typeNumber(FrameType::STATE_DIRTY), 0, "{}");
    }
  });
}

void Session::latencyChanged() {
  latencyChangePending.store(true, std::memory_order_release);
  if (isAudioThread()) return;
  loop->post([this] {
    if (latencyChangePending.exchange(false, std::memory_order_acq_rel)) sendLatencyIfChanged();
  });
}

void Session::requestMainThreadCallback() {
  mainThreadCallbackPending.store(true, std::memory_order_release);
  if (isAudioThread()) return;
  loop->post([this] {
    if (mainThreadCallbackPending.exchange(false, std::memory_order_acq_rel) && instance) instance->onMainThread();
  });
}

void Session::requestRestart() {
  restartPending.store(true, std::memory_order_release);
  if (isAudioThread()) return;
  loop->post([this] {
    // If a tick has taken the flag before this call runs, nothing is left to do and the plug-in is
    // not restarted twice.
    if (restartPending.exchange(false, std::memory_order_acq_rel) && instance) restart();
  });
}

// Deactivates and reactivates the plug-in, with the optional edit run in between, while it is
// inactive. Returns whether it is active again; false also if there is no plug-in or a live chunk
// did not finish in time.
bool Session::restart(const std::function<void()>& edit) {
  if (!instance) return false;
  std::string error;
  bool activated;
  if (offline) {
    // Offline, the lock is held throughout, so a PROCESS waits for the restart rather than
    // rendering a gap of silence.
    processingLock.lockExclusive(-1);
    instance->deactivate();
    if (edit) edit();
    activated = instance->activate(maxFrames, offline, error, sampleRate);
    audioInstance = activated ? instance.get() : nullptr;
    processingLock.unlockExclusive();
  } else {
    // Live, the lock is held just long enough to withdraw audioInstance. A PROCESS during the
    // restart finds no plug-in and answers with silence instead of waiting.
    if (!processingLock.lockExclusive(kRestartLockNs)) {
      sendLog(2, "The plug-in could not restart: it did not finish processing a chunk in time.");
      // Nothing has been changed at this point, so the plug-in goes on as before and the edit has
      // not run.
      return false;
    }
    audioInstance = nullptr;
    processingLock.unlockExclusive();
    instance->deactivate();
    if (edit) edit();
    activated = instance->activate(maxFrames, offline, error, sampleRate);
    processingLock.lockExclusive(-1);
    // After a failed activation the pointer stays null, and process keeps replying with silence.
    if (activated) audioInstance = instance.get();
    processingLock.unlockExclusive();
  }
  if (!activated) sendLog(2, "The plug-in could not restart (" + error + "); it is silent now.");
  sendLatencyIfChanged();
  writeLanePrecision();
  return activated;
}

void Session::sendLatencyIfChanged() {
  if (!loaded.load(std::memory_order_acquire) || !instance) return;
  const uint32_t now = instance->latency();
  // Repeated notices of the same latency end here, so restart can call this each time without
  // sending needless frames.
  if (now == latencyFrames) return;
  latencyFrames = now;
  if (lane) engine::live::laneWord(lane->header().pluginLatency).store(now, std::memory_order_release);
  sendPayload(typeNumber(FrameType::LATENCY), 0, JsonObjectWriter().addNumber("latency", now).finish());
}

}  // namespace zent::host
