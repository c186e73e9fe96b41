// The JSON forms of device records: a listed device for `devices`, an open
// device for the roundtrip line and the live session's "deviceInfo"
// members. No spaces or line breaks; strings through jsonQuote. Pure
// functions; they allocate their results.
#pragma once

#include <string>
#include <vector>

#include "engine/live/devices/device.h"

namespace zent::engine::live {

// "[1,2,3]"; "[]" when empty.
std::string jsonIntArray(const std::vector<int32_t>& values);

// {"device":N,"stream":N,"safety":N,"buffer":N,"adapter":N,"fifo":N}
std::string latencyPartsJson(const LatencyParts& parts);

// A listed device; "sharedPeriod" only above 0, "transport" and "note" only
// when not empty.
std::string deviceInfoJson(const DeviceInfo& info);

// An open device; "inputName" and "inputId" only when inputName is not
// empty, "note", "transport" and "inputTransport" only when not empty,
// "rateBefore" and "inputRateBefore" only above 0.
std::string openDeviceJson(const DeviceDescription& description);

}  // namespace zent::engine::live
