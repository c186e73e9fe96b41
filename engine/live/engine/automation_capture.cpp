/*
 * Records control movements as automation points while the transport plays. Mode and gesture
 * commands update the lanes, and captureAutomation compares each lane with the last point it
 * wrote, then queues either a value (kind 0) or an end mark (kind 1). A lane's active flag means
 * that a run of points is open; endWriting closes it once, whichever caller gets there first.
 */
#include "engine/live/engine/automation_capture.h"

#include <algorithm>
#include <cmath>

#include "engine/live/engine/command_payloads.h"

namespace zent::engine::live {

namespace {

int8_t effectiveMode(const AutomationState& s, const AutomationLane& lane) {
  // A negative lane mode means the lane follows its track.
  return lane.mode >= 0 ? lane.mode : s.trackMode;
}

bool writes(int8_t mode) { return mode >= automationTouch && mode <= automationWrite; }

void push(AutomationState& s, const AutomationPoint& e) {
  // A full queue loses the point and counts it; the caller is never held up.
  if (!s.events.push(e)) s.dropped.fetch_add(1, std::memory_order_relaxed);
}

void endWriting(AutomationState& s, int32_t lane) {
  AutomationLane& l = s.lanes[static_cast<size_t>(lane)];
  if (!l.active) return;
  l.active = false;
  push(s, {1, lane, 0.0, 0.0});
}

bool anyLatched(const AutomationState& s) {
  return std::any_of(s.lanes.begin(), s.lanes.end(), [](const AutomationLane& l) { return l.latched; });
}

}  // namespace

void applyAutomationMode(AutomationState& s, const ModeCommand& command) {
  if (command.lane < 0) {
    const auto m = static_cast<int8_t>(std::clamp(command.mode, 0, 4));
    if (m == s.trackMode) return;
    if (!writes(m)) {
      for (int32_t i = 0; i < kAutomationLanes; ++i) {
        AutomationLane& l = s.lanes[static_cast<size_t>(i)];
        // Lanes with a mode of their own do not follow the track, so their runs go on.
        if (l.mode != -1) continue;
        endWriting(s, i);
        l.latched = false;
      }
    }
    s.trackMode = m;
    return;
  }
  if (command.lane >= kAutomationLanes) return;
  AutomationLane& l = s.lanes[static_cast<size_t>(command.lane)];
  // A mode outside 0 to 4 removes the lane's own mode and puts it back under the track's.
  l.mode = static_cast<int8_t>(command.mode >= 0 && command.mode <= 4 ? command.mode : -1);
  if (!writes(effectiveMode(s, l))) {
    endWriting(s, command.lane);
    l.latched = false;
  }
  // Kept so that captureAutomation can skip the lane loop when neither the track nor a lane's own
  // mode writes.
  s.laneModes = std::any_of(s.lanes.begin(), s.lanes.end(), [](const AutomationLane& x) { return writes(x.mode); });
}

void applyAutomationGesture(AutomationState& s, const GestureCommand& gesture, bool touch) {
  if (gesture.lane < 0 || gesture.lane >= kAutomationLanes) return;
  AutomationLane& l = s.lanes[static_cast<size_t>(gesture.lane)];
  // The value is kept in any mode, playing or not, so a later run starts from the control's latest
  // setting.
  l.pending = true;
  l.value = gesture.value;
  l.norm = gesture.norm;
  if (!touch) return;
  l.touching = gesture.on;
  const int8_t m = effectiveMode(s, l);
  // In latch mode letting go changes nothing here: latched keeps the lane writing until a stop or
  // a change to a mode that does not write.
  if (l.touching && m == automationLatch && s.wasPlaying) {
    l.latched = true;
    s.writing = true;
  } else if (!l.touching && m == automationTouch) {
    endWriting(s, gesture.lane);
  }
}

void resetAutomation(AutomationState& state, int32_t trackMode) {
  state.lanes.fill(AutomationLane{});
  state.trackMode = static_cast<int8_t>(std::clamp(trackMode, 0, 4));
  state.laneModes = false;
  state.wasPlaying = false;
  state.writing = false;
  state.events.reset(kAutomationEvents);
  state.dropped.store(0, std::memory_order_relaxed);
  state.origin = 0;
  state.nextPosition = -1;
}

void captureAutomation(AutomationState& s, bool playing, bool jumped, double time) {
  // A jump closes the open runs but leaves latches set, so latched lanes start a new run further
  // down in this same call; a stop clears the latches too.
  if ((jumped || (!playing && s.wasPlaying)) && s.writing) {
    for (int32_t i = 0; i < kAutomationLanes; ++i) {
      endWriting(s, i);
      if (!playing) s.lanes[static_cast<size_t>(i)].latched = false;
    }
    s.writing = anyLatched(s);
  }
  s.wasPlaying = playing;
  if (!playing) return;
  if (!writes(s.trackMode) && !s.laneModes) return;
  for (int32_t i = 0; i < kAutomationLanes; ++i) {
    AutomationLane& l = s.lanes[static_cast<size_t>(i)];
    const int8_t m = effectiveMode(s, l);
    // Write mode waits for the first value to arrive, so an untouched lane does not record its
    // default.
    const bool lane = (m == automationTouch && l.touching) || (m == automationLatch && (l.touching || l.latched)) ||
                      (m == automationWrite && l.pending);
    if (!lane) {
      endWriting(s, i);
      continue;
    }
    // A NaN norm means there is no normalised value, and the raw one is compared with its own
    // threshold.
    const bool moved = std::isnan(l.norm) ? std::fabs(l.value - l.lastValue) >= 0.05
                                          : std::fabs(l.norm - l.lastNorm) >= 0.002;
    // A run's first point is always written. After that an unmoved control adds one only every
    // 0.25 s, while a norm going from 0.500 to 0.503 passes the 0.002 threshold and is written at
    // once.
    if (l.active && time - l.lastTime < 0.25 && !moved) continue;
    l.active = true;
    s.writing = true;
    l.lastTime = time;
    l.lastValue = l.value;
    l.lastNorm = l.norm;
    push(s, {0, i, time, l.value});
  }
}

}  // namespace zent::engine::live
