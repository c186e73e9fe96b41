// A file of fixed size mapped shared, readable and writable, for the
// telemetry and trace files that other processes read while they change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zent::engine::live {

// Makes a new file at `path` (mode 0600; a regular file already there is
// unlinked first, so mappings of it stay valid), sizes it to `bytes` and maps
// it whole. On success keeps the descriptor in `fd` and returns the mapping;
// on failure returns null with "cannot make the WHAT file PATH", "cannot
// size ..." or "cannot map ...", the descriptor closed.
uint8_t* mapSharedFile(const std::string& path, size_t bytes, const char* what, int& fd, std::string& error);

}  // namespace zent::engine::live
