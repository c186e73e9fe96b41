// The render command's text inputs (the graph description, the deliveries
// list, the tags file), read whole through one path. A regular file larger
// than kLargestInput is refused from its size before anything is read; a
// device or pipe is read up to the bound and refused past it. Memory running
// out while reading is a failure, never an abort. The render command's thread.
//
// `label` names the file in the sentences ("<path>", "the tags <path>").
// Failure sentences:
//   "cannot open " label
//   "cannot read " label ": " cause        a folder, or a failed read
//   label " is larger than 256 MiB"
//   "not enough memory to read " label       also while parsing
#pragma once

#include <cstdint>
#include <string>

#include "shared/json/json.h"

namespace zent::engine {

constexpr uint64_t kLargestInput = uint64_t{256} << 20;

bool readInputFile(const std::string& path, const std::string& label, std::string& text, std::string& error);

// Reads the file (labelled by its path) and parses it as JSON; a parse
// failure is path ": " the parser's message.
bool readJsonFile(const std::string& path, JsonValue& root, std::string& error);

}  // namespace zent::engine
