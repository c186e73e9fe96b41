// Automation writing on a live track: per lane its mode (off, read, touch,
// latch, write) and the values the user's moves give, and the capture step
// that turns them into points while the transport plays. The points leave
// through the state's event ring, which the session reads and prints.
//
// The commands and the capture step run on the thread that processes the
// track's node, one block at a time; the ring has that thread as producer
// and the session's event thread as consumer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

#include "engine/live/engine/command_ring.h"

namespace zent::engine::live {

constexpr int32_t kAutomationLanes = 64;
constexpr int32_t kAutomationEvents = 4096;

enum AutomationMode : int8_t { automationOff = 0, automationRead = 1, automationTouch = 2, automationLatch = 3,
                               automationWrite = 4 };

struct AutomationLane {
  bool pending = false;   // a touch or write gave a value
  bool touching = false;  // the last touch's "on"
  bool latched = false;   // latch mode: touched while playing, writes until the transport stops
  bool active = false;    // a point was written and no end yet
  int8_t mode = -1;       // the lane's own mode, -1 the track's
  double value = 0.0;
  double norm = std::numeric_limits<double>::quiet_NaN();  // none given
  double lastValue = 0.0;
  double lastNorm = 0.0;
  double lastTime = 0.0;
};

// A point (kind 0) or the end of a lane's writing (kind 1, time and value 0).
struct AutomationPoint {
  uint8_t kind = 0;
  int32_t lane = 0;
  double time = 0.0;  // seconds
  double value = 0.0;
};

struct AutomationState {
  std::array<AutomationLane, kAutomationLanes> lanes{};
  int8_t trackMode = automationRead;
  bool laneModes = false;  // some lane has a writing mode of its own
  bool wasPlaying = false;
  bool writing = false;    // some lane writes or is latched
  CommandRing<AutomationPoint> events;
  std::atomic<uint64_t> dropped{0};  // events lost to a full ring
  int64_t origin = 0;                // frame the capture times count from
  int64_t nextPosition = -1;         // where the next block continues; -1 a jump
};

// Fresh lanes, the track's mode (clamped to 0-4) and an empty 4096-event
// ring (allocates).
void resetAutomation(AutomationState& state, int32_t trackMode);

struct ModeCommand;
struct GestureCommand;

// The "mode" command (command_payloads.h).
void applyAutomationMode(AutomationState& state, const ModeCommand& command);

// The "touch" (touch true: it also holds or lets go of the lane's control)
// and "write" commands.
void applyAutomationGesture(AutomationState& state, const GestureCommand& gesture, bool touch);

// Once per block: `playing` the block's first segment plays, `jumped` it
// does not continue the previous block, `time` its position in seconds.
void captureAutomation(AutomationState& state, bool playing, bool jumped, double time);

}  // namespace zent::engine::live
