// Where deliveries land on disk.
//
// Two spellings of one file are the same output (sameFile, in
// engine/foundations/audio/file_paths.h).
//
// writeDeliveryFile writes the bytes through a ReplacingFile
// (engine/foundations/audio/replacing_file.h): under a fresh temporary name
// beside the final file, synced and read back from disk, and only then
// renamed over the final one; a failure leaves whatever was at the path
// untouched.
//
// Threads: the render command's thread.
//
// Failure sentences:
//   "cannot open " path " to write"
//   "cannot write " path
//   "the file written to " path " did not read back as written"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundations/audio/file_paths.h"

namespace zent::engine {

bool writeDeliveryFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace zent::engine
