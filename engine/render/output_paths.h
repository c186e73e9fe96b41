// Where deliveries land on disk.
//
// Two spellings of one file ("a.wav", "./a.wav", "dir/../a.wav", a symbolic
// or hard link) are the same output: paths are compared by the file they
// name (device and inode when it exists, else the resolved folder and name).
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

namespace zent::engine {

// True when both paths name the same file (existing or not).
bool sameFile(const std::string& a, const std::string& b);

bool writeDeliveryFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace zent::engine
