// The system's description of an error number, as the failure sentences
// quote it after a colon. Pure; any thread.
#pragma once

#include <string>

namespace zent::engine {

// In lower case: "no space left on device", "read-only file system",
// "file too large".
std::string errorCause(int number);

// ": " and the cause, or nothing when the number is 0 (no cause known).
inline std::string causeSuffix(int number) { return number ? ": " + errorCause(number) : std::string(); }

}  // namespace zent::engine
