/*
 * Clears the planner's state at two depths: reset rebuilds everything, then prepares the vibrato
 * analysis, while engineChanged drops short-term analysis and keeps the note decision and
 * correction curve.
 */
#include "engine/tune/main/planner_state.h"

namespace zent::tune::main {

void PlannerState::reset(double frameHop, double rate) {
  *this = PlannerState{};
  vibrato.reset(frameHop, rate);
}

void PlannerState::engineChanged(double frameCounter, double markCount) {
  ahead.frameTag512.fill(-1);
  ahead.frameVoiced512.fill(0);
  ahead.aheadLimit = frameCounter;
  pitchJitter = 0;
  lastExamined = markCount - 1;
  tracker.reset();
  medianPitch = pitchSlope = slopeKnown = penaltyOff = 0;
  glideSlope = glideValid = 0;
  glideFlag = -1;
}

}  // namespace zent::tune::main
