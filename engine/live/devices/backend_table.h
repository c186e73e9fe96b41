// The backends of this build, by name. Every name is compared exactly (case
// matters); a name that is not one of this build fails in openDevice,
// listDevices and restoreDeviceRate with
// "no audio backend called <name> on this system".
//
// Backends are rows of one table (backend_table.cpp); each row names the
// backend's factory, its listing and its rate restore. Any thread may call
// these; none keeps state between calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/live/devices/device.h"

namespace zent::engine::live {

// The backends of this build in listing order.
std::vector<BackendInfo> listBackends();

// A new, closed device of the backend; null with error filled when there is
// no such backend.
std::unique_ptr<Device> openDevice(const std::string& backend, std::string& error);

// The backend's devices; an empty list with error filled for a name that is
// no backend.
std::vector<DeviceInfo> listDevices(const std::string& backend, std::string& error);

// Puts a device's nominal rate back to what it was before a session changed
// it. result is reset first. False with error when a rate is missing (below
// 1) or the backend refuses; true with result.restored false and its `why`
// when there was nothing to put back.
bool restoreDeviceRate(const std::string& backend, const std::string& deviceId, int sessionRate, int rateBefore,
                       RateRestore& result, std::string& error);

}  // namespace zent::engine::live
