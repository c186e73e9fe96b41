// The list of the formats this build offers: the one place that names every
// folder under host/formats, so that the formats and their interface below
// them never reach back up.
#pragma once

#include <memory>
#include <vector>

#include "host/formats/format.h"

namespace zent::host {

// The formats this build offers, in the order CLAP, VST3, AU.
std::vector<std::unique_ptr<Format>> makeFormats();

}  // namespace zent::host
