/*
 * Keeps the status that device backends share and turns error and event codes into words. Flags
 * and counters are atomics, while the last event's text, kind and rate change together under a
 * mutex. report writes them and status copies them out; resetStatus clears them for a new open but
 * leaves running alone.
 */
#include "engine/live/devices/device.h"

#include <iterator>

namespace zent::engine::live {

namespace {

// Indexed by DeviceErrorKind, so the order must follow the enum; kErrorOther, 10, lies just past
// the ten entries and becomes "other".
constexpr const char* kErrorNames[] = {"",         "missing",   "busy",       "rate",    "channels",
                                       "format",   "buffer",    "exclusive",  "permission", "backend"};
constexpr const char* kEventNames[] = {"lost", "rate", "default", "buffer", "channels"};

}  // namespace

const char* deviceErrorName(int kind) {
  if (kind >= 0 && kind < static_cast<int>(std::size(kErrorNames))) return kErrorNames[kind];
  return "other";
}

const char* deviceEventName(int kind) {
  if (kind >= 0 && kind < static_cast<int>(std::size(kEventNames))) return kEventNames[kind];
  return "other";
}

DeviceClient::~DeviceClient() = default;
void DeviceClient::deviceEvent(bool, const std::string&) {}
Device::~Device() = default;

DeviceBase::DeviceBase() = default;

DeviceStatus DeviceBase::status() {
  DeviceStatus s;
  s.running = running.load(std::memory_order_acquire);
  s.lost = lost.load(std::memory_order_acquire);
  s.dropouts = dropouts.load(std::memory_order_relaxed);
  // Read before the mutex is taken, while report counts after writing the details. The count can
  // therefore lag behind the text but never run ahead of it, and a poller that got the older count
  // sees a change next time.
  s.reports = reports.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> hold(statusMutex);
  s.message = message;
  s.eventKind = eventKind;
  s.eventRate = eventRate;
  return s;
}

bool DeviceBase::inputDenied() { return denied.load(std::memory_order_acquire); }

int DeviceBase::errorKind() { return lastErrorKind.load(std::memory_order_relaxed); }

void DeviceBase::report(bool isLost, const std::string& text, int kind, int rate) {
  {
    std::lock_guard<std::mutex> hold(statusMutex);
    message = text;
    eventKind = kind;
    eventRate = kind == kEventRate ? rate : 0;
  }
  if (isLost) lost.store(true, std::memory_order_release);
  reports.fetch_add(1, std::memory_order_acq_rel);
  // Called after the mutex is released, because a client that asks for status from here would
  // otherwise deadlock.
  if (client) client->deviceEvent(isLost, text);
}

void DeviceBase::resetStatus() {
  lost.store(false, std::memory_order_relaxed);
  denied.store(false, std::memory_order_relaxed);
  dropouts.store(0, std::memory_order_relaxed);
  reports.store(0, std::memory_order_relaxed);
  lastErrorKind.store(kErrorNone, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(statusMutex);
  message.clear();
  eventKind = kEventNone;
  eventRate = 0;
}

// The parameter hides the member message, so the sentence reaches the caller through error and the
// last report's text stays as it was.
bool DeviceBase::fail(std::string& error, const std::string& message, int kind) {
  error = message;
  lastErrorKind.store(kind, std::memory_order_relaxed);
  return false;
}

void DeviceBase::countDropout() {
  dropouts.fetch_add(1, std::memory_order_relaxed);
  if (client) client->dropout();
}

}  // namespace zent::engine::live
