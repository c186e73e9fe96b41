// A transport snapshot as the session's transport reader hands it out to
// the source loader.
#pragma once

#include <cstdint>

namespace zent::engine::live {

struct TransportPlan {
  int64_t anchorBlock = 0;  // always 0 from the reader
  int64_t position = 0;
  uint8_t playing = 0;
  uint8_t looping = 0;
  int64_t loopStart = 0;
  int64_t loopEnd = 0;
  int64_t stopAt = -1;
};

}  // namespace zent::engine::live
