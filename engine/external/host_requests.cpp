// HostProcess's requests with their time limits, and the watchdog that
// supervises an insert and its host.
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/external/external_insert.h"
#include "engine/external/host_process.h"
#include "shared/frames/frames.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {

using host::FrameType;

namespace {

constexpr uint16_t type(FrameType t) { return static_cast<uint16_t>(t); }

}  // namespace

uint32_t HostProcess::newRequest() { return static_cast<uint32_t>(nextRequestId.fetch_add(1)); }

bool HostProcess::request(uint16_t frameType, const std::string& payload, uint16_t& replyType,
                          std::vector<uint8_t>& reply, double seconds) {
  const uint32_t id = newRequest();
  {
    // The id is entered before the frame goes out, because the reader thread could otherwise meet
    // a quick reply that nobody expects yet. The lock is released before the send, so a slow pipe
    // does not hold up others who need stateMutex.
    std::lock_guard<std::mutex> lock(stateMutex);
    awaited.insert(id);
  }
  if (!sendText(frameType, id, payload)) {
    std::lock_guard<std::mutex> lock(stateMutex);
    awaited.erase(id);
    return false;
  }
  return waitReply(id, replyType, reply, seconds);
}

bool HostProcess::setState(const std::vector<uint8_t>& state, std::string& error, double seconds) {
  uint16_t replyType = 0;
  std::vector<uint8_t> reply;
  if (!request(type(FrameType::SET_STATE), std::string(state.begin(), state.end()), replyType, reply, seconds)) {
    error = "the plug-in did not answer SET_STATE";
    return false;
  }
  if (replyType != type(FrameType::STATE_SET)) {
    error = "the plug-in did not take that state";
    return false;
  }
  return true;
}

bool HostProcess::getState(std::vector<uint8_t>& state, std::string& error, double seconds) {
  uint16_t replyType = 0;
  std::vector<uint8_t> reply;
  if (!request(type(FrameType::GET_STATE), "{}", replyType, reply, seconds)) {
    error = "the plug-in did not answer GET_STATE";
    return false;
  }
  if (replyType != type(FrameType::STATE)) {
    error = "the plug-in could not save its state";
    return false;
  }
  // state is replaced only after the reply type is checked, so a failure leaves the caller's bytes
  // as they were.
  state = std::move(reply);
  return true;
}

// The new id is not entered in awaited, so true speaks for the send alone, not for the plug-in
// having taken the value. Seventeen significant digits bring a finite double back exactly; the
// longest such payload is about 50 characters.
bool HostProcess::setParameter(uint32_t id, double value) {
  char payload[80];
  std::snprintf(payload, sizeof payload, "{\"id\":%u,\"value\":%.17g}", id, value);
  return sendText(type(FrameType::SET_PARAM), newRequest(), payload);
}

bool HostProcess::openEditor(const std::string& title, std::string& error, double seconds) {
  uint16_t replyType = 0;
  std::vector<uint8_t> reply;
  if (!request(type(FrameType::OPEN_EDITOR), "{\"title\":" + jsonQuote(title) + "}", replyType, reply, seconds)) {
    error = "the plug-in did not answer OPEN_EDITOR";
    return false;
  }
  if (replyType != type(FrameType::EDITOR_OPENED)) {
    error.assign(reply.begin(), reply.end());
    return false;
  }
  return true;
}

bool HostProcess::attachLane(const std::string& lane, bool offline, std::string& error, double seconds) {
  uint16_t replyType = 0;
  std::vector<uint8_t> reply;
  const std::string payload = "{\"lane\":" + jsonQuote(lane) + (offline ? ",\"offline\":true}" : "}");
  // LANE_ATTACHED says only that the host answered; the ok member of its JSON decides. A frame of
  // another type counts as no answer.
  if (!request(type(FrameType::ATTACH_LANE), payload, replyType, reply, seconds) ||
      replyType != type(FrameType::LANE_ATTACHED)) {
    error = "the host did not answer ATTACH_LANE";
    return false;
  }
  JsonValue answer;
  std::string parseError;
  if (!parseJson(reinterpret_cast<const char*>(reply.data()), reply.size(), answer, parseError)) {
    error = "LANE_ATTACHED is not JSON";
    return false;
  }
  const JsonValue* ok = jsonMember(answer, "ok");
  // Only a boolean true counts: a missing ok, or one written as a string or number, goes on to the
  // refusal.
  if (ok != nullptr && ok->kind == JsonValue::Bool && ok->boolean) return true;
  const JsonValue* text = jsonMember(answer, "error");
  error = text != nullptr && text->kind == JsonValue::String ? text->text : "the host refused the lane";
  return false;
}

bool HostProcess::detachLane(std::string& error, double seconds) {
  uint16_t replyType = 0;
  std::vector<uint8_t> reply;
  if (!request(type(FrameType::DETACH_LANE), "{}", replyType, reply, seconds) ||
      replyType != type(FrameType::LANE_DETACHED)) {
    error = "the host did not answer DETACH_LANE";
    return false;
  }
  return true;
}

void HostProcess::startWatchdog(ExternalInsert* insert, HostEventCallback callback, double limitSeconds) {
  std::lock_guard<std::mutex> lock(stateMutex);
  eventCallback = std::move(callback);
  watchedInsert = insert;
  // A thread that has returned stays joinable until it is joined, so a later call only swaps the
  // callback and the insert and never starts a second watch.
  if (!threads->watchdog.joinable()) threads->watchdog = std::thread([this, limitSeconds] { watch(limitSeconds); });
}

// Makes a pass about every 10 ms: a host that has exited is handled first, then the insert's
// state. The loop ends on closing, on the host's exit or when a stall reaches limitSeconds.
void HostProcess::watch(double limitSeconds) {
  auto stallStart = std::chrono::steady_clock::now();
  bool stalled = false;
  for (;;) {
    if (closing) return;
    ExternalInsert* insert = nullptr;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      // The lock covers only the copy. The insert is used after it is released, so it must stay
      // alive until the pass is over.
      insert = watchedInsert;
    }
    std::string text;
    if (reapExit(text)) {
      if (!stoppedByWatchdog) {
        // Marked dead before the event goes out, so a callback that looks at the insert already
        // finds it dead.
        if (insert != nullptr) insert->dead.store(1);
        HostEvent event;
        event.kind = 5;
        event.text = text;
        deliverEvent(event);
      }
      return;
    }
    if (insert != nullptr) {
      insert->unlinkLaneOnceAttached();
      const int32_t state = insert->stats().state;
      const auto now = std::chrono::steady_clock::now();
      HostEvent event;
      if (state == kExternalStalled && !stalled) {
        stallStart = now;
        stalled = true;
        event.kind = 6;
        event.text = "The plug-in is not answering; its insert passes its input meanwhile.";
        deliverEvent(event);
      } else if (stalled && state == kExternalRunning) {
        event.kind = 7;
        event.text = "The plug-in answers again.";
        deliverEvent(event);
        stalled = false;
      } else if (stalled) {
        // Stall time counts from the pass that first saw it. With a limit of 5, a stall seen at
        // 100 s is ended by the first pass at or after 105 s; a limit of 0 ends it on the pass
        // after the kind 6 event.
        if (limitSeconds <= std::chrono::duration<double>(now - stallStart).count()) {
          stoppedByWatchdog = true;
          kill();
          insert->dead.store(1);
          char limit[40];
          std::snprintf(limit, sizeof limit, "%.17g", limitSeconds);
          event.kind = 8;
          event.text = std::string("The plug-in stopped answering for ") + limit + " s and was stopped by Doru Vivido.";
          deliverEvent(event);
          // Returning here means the killed host's exit brings no kind 5 event from this thread;
          // kind 8 stands for both.
          return;
        }
      } else {
        stalled = false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zent::engine::live
