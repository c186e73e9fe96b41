// Starts zent-plugin-host --serve on two pipes for benchmarks and tests that
// drive it from C++, and speaks frames with it. LOAD sends the request and
// returns the reply frame.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/frames/frames.h"

namespace zent::test {

struct HostFrame {
  host::FrameHead head;
  std::vector<uint8_t> payload;
};

class SpawnedHost {
 public:
  // Starts the program with extra environment entries ("NAME=value"); the
  // host's standard error goes to /dev/null.
  SpawnedHost(const std::string& program, const std::vector<std::string>& environment = {});
  // QUIT, then a kill when the host has not ended within a second.
  ~SpawnedHost();
  SpawnedHost(const SpawnedHost&) = delete;
  SpawnedHost& operator=(const SpawnedHost&) = delete;

  bool started() const { return pid > 0; }
  bool send(uint16_t type, uint32_t id, const void* payload, size_t size);
  bool read(HostFrame& frame);
  // Sends LOAD with the given JSON payload and reads the reply (LOADED or
  // ERROR), skipping LOG frames.
  bool load(const std::string& json, uint32_t id, HostFrame& reply);

  int toHost = -1;    // the host's standard input
  int fromHost = -1;  // the host's standard output

 private:
  pid_t pid = -1;
};

}  // namespace zent::test
