// Where a recorded take lands on the timeline: each pass of the take (a
// loop wrap, a locate) clipped to the punch window and to the file's audio.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace zent::engine::live {

// One pass of a take, in seconds: device time of its start, timeline
// position there, and the loop end at which it wraps (+infinity: none).
struct CapturePass {
  int32_t pass = 0;
  double time = 0.0;
  double position = 0.0;
  double loopEnd = std::numeric_limits<double>::infinity();
};

struct TakeRegion {
  int32_t pass = 0;       // index in the pass list
  double start = 0.0;     // timeline seconds
  double offset = 0.0;    // seconds into the file
  double duration = 0.0;  // seconds
  bool complete = false;  // the pass was recorded to its natural end
};

struct RegionQuery {
  std::vector<CapturePass> passes;
  double endSeconds = 0.0;  // device time at which the take ends
  int64_t firstFrame = 0;   // device frames bounding the file's audio
  int64_t lastFrame = 0;
  int32_t rate = 48000;
  double latencySeconds = 0.0;
  double windowFrom = 0.0;
  double windowTo = std::numeric_limits<double>::infinity();
  double minSeconds = 0.05;  // shorter regions are dropped
};

std::vector<TakeRegion> computeRegions(const RegionQuery& q);

}  // namespace zent::engine::live
