// The backends behind the backend table (backend_table.cpp). Nothing else
// names them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/live/devices/device.h"

namespace zent::engine::live {

// The null device: no hardware, a clock of its own, faults for tests.
std::unique_ptr<Device> makeNullDevice();
std::vector<DeviceInfo> listNullDevices(std::string& error);

// ALSA: PCMs by the names `aplay -L` lists; "default" when the id is empty.
std::unique_ptr<Device> makeAlsaDevice();
std::vector<DeviceInfo> listAlsaDevices(std::string& error);

}  // namespace zent::engine::live
