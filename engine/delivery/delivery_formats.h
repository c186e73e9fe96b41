// The delivery formats by index, with their names, file extensions and
// whether they are PCM. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zent::engine {

// Delivery formats, by index.
enum DeliveryFormat : int32_t { kWav = 0, kBwf = 1, kAiff = 2, kFlac = 3, kMp3 = 4, kAac = 5, kAdm = 6 };

// The format table; an index outside it reads as "wav" (name and extension)
// and not PCM.
const char* formatName(int32_t index);
bool formatIndex(const std::string& name, int32_t& index);
bool isPcmFormat(int32_t index);
const char* formatExtension(int32_t index);

}  // namespace zent::engine
