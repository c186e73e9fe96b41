// The commands' whole-file inputs (the graph description, the deliveries
// list, the tags file; the job file and the job's blob), read through one
// path. A regular file is read at its size: refused before anything is read
// when that is above the caller's bound or above the memory left
// (memory_limit.h). A device or pipe is read up to its bound and refused past
// it. Memory running out while reading is a failure, never an abort. Any
// thread that may block on files.
//
// readInputFile's failure sentences (`label` names the file: "<path>",
// "the tags <path>"):
//   "cannot open " label ": " cause        the system's, as errorCause words it
//   "cannot read " label ": " cause        a folder, or a failed read
//   label " is larger than 256 MiB"
//   "not enough memory to read " label       also while parsing
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "shared/json/json.h"

namespace zent::engine {

constexpr uint64_t kLargestInput = uint64_t{256} << 20;

// The most a read may take, in bytes.
struct InputBounds {
  uint64_t regular = kLargestInput;  // a regular file's size
  uint64_t stream = kLargestInput;   // what a device or pipe gives
};

// Bounds for a file that may be as large as memory allows when regular.
constexpr InputBounds kHeldRegularFile{std::numeric_limits<uint64_t>::max(), kLargestInput};

enum class InputFailure {
  None,
  Open,      // the path does not open
  Read,      // a folder, or a read failed (cause holds the error number)
  TooLarge,  // past its bound
  Memory,    // cannot be held
};

// Reads the whole file into `bytes` (emptied on failure).
InputFailure readInput(const std::string& path, const InputBounds& bounds, std::string& bytes, int& cause);

bool readInputFile(const std::string& path, const std::string& label, std::string& text, std::string& error);

// Reads the file (labelled by its path) and parses it as JSON; a parse
// failure is path ": " the parser's message.
bool readJsonFile(const std::string& path, JsonValue& root, std::string& error);

}  // namespace zent::engine
