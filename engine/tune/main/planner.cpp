// The frame planner of engines 3 and up, until its rules are built: each
// frame keeps the pitch the marks give it (no correction), so the rest of
// the core runs unchanged.
#include "engine/foundations/maths/maths.h"
#include "engine/tune/main/core.h"

namespace zent::tune::main {

bool planFrame(TuneCore& core, bool force) {
  (void)force;
  FrameRings& frames = core.frames;
  const MarkHistory& marks = core.marks;
  const double c = frames.frameCounter;
  const double t = c * core.geometry.frameHop;
  if (marks.runOpen == 0 && marks.runEnd <= t) return false;
  if (marks.runOpen == 1 && t >= marks.pendingMarkPos + marks.markPosOffset + marks.pendingPeriod) return false;
  frames.frameCounter = c + 1;
  EstimateContext context;
  context.pitchOrigin = core.settings.pitchOrigin;
  context.windowSpan = core.geometry.windowSpan;
  context.windowMarksMax = core.settings.windowMarksMax;
  context.engine5Plus = core.settings.engine5Plus;
  context.engine12Plus = core.settings.engine12Plus;
  core.marks.estimatePitchAt(t, core.frameCursor, context);
  const std::size_t s = ringSlot(c, kFrameSlots);
  frames.frameTag[s] = c;
  frames.frameVoiced[s] = marks.estVoiced == 1 ? 1 : 0;
  frames.frameState[s] = 0;
  frames.frameDetected[s] = marks.estVoiced == 1 ? marks.estPitch : 0;
  frames.frameOutput[s] = marks.estVoiced == 1 ? marks.estPitch + core.settings.pitchShift : 0;
  frames.frameTarget[s] = -1;
  frames.frameClarity[s] = 0;
  frames.frameAmp[s] = frames.frameFormant[s] = frames.frameUnfaded[s] = 1;
  frames.frameAmount[s] = frames.frameBandExcess[s] = frames.frameMidiEdit[s] = 0;
  return true;
}

}  // namespace zent::tune::main
