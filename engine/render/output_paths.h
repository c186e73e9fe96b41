// Where deliveries land on disk.
//
// Two spellings of one file are the same output (sameFile, in
// engine/foundations/audio/file_paths.h).
//
// Each output is resolved once, when the render checks it against the files
// it reads (an OutputTarget, engine/foundations/audio/output_target.h): its
// folder is held open from then on, so a link or file placed at the path
// during the render is replaced, never followed.
//
// writeDeliveryFile writes the bytes through a ReplacingFile
// (engine/foundations/audio/replacing_file.h): under a fresh temporary name
// in the held folder, synced and read back from disk, and only then renamed
// over the final name; a failure leaves whatever was at the path untouched.
//
// Threads: the render command's thread.
//
// Failure sentences:
//   "cannot open " path " to write: " cause   (the system's: "no such file or directory")
//   "cannot write " path ": " cause
//   "the file written to " path " did not read back as written"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundations/audio/file_paths.h"
#include "engine/foundations/audio/output_target.h"

namespace zent::engine {

bool writeDeliveryFile(const OutputTarget& target, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace zent::engine
