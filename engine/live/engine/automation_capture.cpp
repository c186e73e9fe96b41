#include "engine/live/engine/automation_capture.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::live {

namespace {

int8_t effectiveMode(const AutomationState& s, const AutomationLane& lane) {
  return lane.mode >= 0 ? lane.mode : s.trackMode;
}

bool writes(int8_t mode) { return mode >= automationTouch && mode <= automationWrite; }

void push(AutomationState& s, const AutomationPoint& e) {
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

void applyAutomationCommand(AutomationState& s, const LiveCommand& c) {
  const auto type = static_cast<CommandType>(c.type);
  if (type == CommandType::mode && c.a < 0) {
    const auto m = static_cast<int8_t>(std::clamp(c.b, 0, 4));
    if (m == s.trackMode) return;
    if (!writes(m)) {
      for (int32_t i = 0; i < kAutomationLanes; ++i) {
        AutomationLane& l = s.lanes[static_cast<size_t>(i)];
        if (l.mode != -1) continue;
        endWriting(s, i);
        l.latched = false;
      }
    }
    s.trackMode = m;
    return;
  }
  if (c.a < 0 || c.a >= kAutomationLanes) return;
  AutomationLane& l = s.lanes[static_cast<size_t>(c.a)];
  switch (type) {
    case CommandType::mode:
      l.mode = static_cast<int8_t>(c.b >= 0 && c.b <= 4 ? c.b : -1);
      if (!writes(effectiveMode(s, l))) {
        endWriting(s, c.a);
        l.latched = false;
      }
      s.laneModes = std::any_of(s.lanes.begin(), s.lanes.end(), [](const AutomationLane& x) { return writes(x.mode); });
      break;
    case CommandType::touch: {
      l.pending = true;
      l.value = c.value;
      l.norm = c.value2;
      l.touching = c.flag != 0;
      const int8_t m = effectiveMode(s, l);
      if (l.touching && m == automationLatch && s.wasPlaying) {
        l.latched = true;
        s.writing = true;
      } else if (!l.touching && m == automationTouch) {
        endWriting(s, c.a);
      }
      break;
    }
    case CommandType::write:
      l.pending = true;
      l.value = c.value;
      l.norm = c.value2;
      break;
    default:
      break;
  }
}

void captureAutomation(AutomationState& s, bool playing, bool jumped, double time) {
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
    const bool lane = (m == automationTouch && l.touching) || (m == automationLatch && (l.touching || l.latched)) ||
                      (m == automationWrite && l.pending);
    if (!lane) {
      endWriting(s, i);
      continue;
    }
    const bool moved = std::isnan(l.norm) ? std::fabs(l.value - l.lastValue) >= 0.05
                                          : std::fabs(l.norm - l.lastNorm) >= 0.002;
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
