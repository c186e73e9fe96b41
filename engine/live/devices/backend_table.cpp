/*
 * Finds an audio backend by name in a constant table and passes the call on to that row's
 * functions. Opening, listing and rate restoring share the same lookup and the same message for an
 * unknown name. The table never changes, so no call depends on an earlier one.
 */
#include "engine/live/devices/backend_table.h"

#include "engine/live/devices/backends.h"

namespace zent::engine::live {

namespace {

struct Backend {
  // The rows hold plain function pointers, so the table is a compile-time constant and no device
  // exists until make is called.
  const char* name;
  std::unique_ptr<Device> (*make)();
  std::vector<DeviceInfo> (*list)(std::string& error);
  // Puts a rate back; null for a backend that keeps no rate after a session.
  bool (*restore)(const std::string& deviceId, int sessionRate, int rateBefore, RateRestore& result,
                  std::string& error);
};

// In listing order.
constexpr Backend kBackends[] = {
    {"null", makeNullDevice, listNullDevices, nullptr},
    {"alsa", makeAlsaDevice, listAlsaDevices, nullptr},
};

const Backend* findBackend(const std::string& name) {
  for (const Backend& backend : kBackends) {
    // The pointer leads into the static table and stays valid for the whole run.
    if (name == backend.name) return &backend;
  }
  return nullptr;
}

std::string noBackend(const std::string& name) { return "no audio backend called " + name + " on this system"; }

}  // namespace

std::vector<BackendInfo> listBackends() {
  std::vector<BackendInfo> backends;
  for (const Backend& backend : kBackends) backends.push_back({backend.name, true, {}});
  return backends;
}

std::unique_ptr<Device> openDevice(const std::string& backend, std::string& error) {
  if (const Backend* found = findBackend(backend)) return found->make();
  // Checked only after the lookup fails, to give this name an explanation instead of the general
  // message.
  if (backend == "asio") {
    error =
        "Rero Rodadu does not use ASIO (the owner's decision); on Windows, WASAPI exclusive mode is the "
        "low-latency path";
  } else {
    error = noBackend(backend);
  }
  return nullptr;
}

std::vector<DeviceInfo> listDevices(const std::string& backend, std::string& error) {
  if (const Backend* found = findBackend(backend)) return found->list(error);
  error = noBackend(backend);
  return {};
}

bool restoreDeviceRate(const std::string& backend, const std::string& deviceId, int sessionRate, int rateBefore,
                       RateRestore& result, std::string& error) {
  result = RateRestore{};
  if (sessionRate < 1 || rateBefore < 1) {
    error = "a rate to put back needs the session's rate and the rate before it";
    return false;
  }
  const Backend* found = findBackend(backend);
  if (!found) {
    error = noBackend(backend);
    return false;
  }
  // Only a row with a restore function is called; otherwise the request succeeds and result.why
  // tells why nothing was put back.
  if (found->restore) return found->restore(deviceId, sessionRate, rateBefore, result, error);
  result.why = backend + " keeps no rate Doru Vivido set after it has gone";
  return true;
}

}  // namespace zent::engine::live
