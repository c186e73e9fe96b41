#include "host/formats/format.h"

namespace zent::host {

// No format is built into this host yet.
std::vector<std::unique_ptr<Format>> makeFormats() { return {}; }

}  // namespace zent::host
