/*
 * Keeps planned control frames in rings of fixed size and answers look-ups at arbitrary input
 * times. A reader accepts a slot only when its tag equals the frame number it wants, so a slot
 * reused by a later frame is rejected. The rings have to be sized before anything is written or
 * read.
 */
#include "engine/tune/main/frame_rings.h"

#include <algorithm>
#include <cmath>

#include "engine/tune/main/mark_history.h"

namespace zent::tune::main {

void FrameRings::allocate() {
  for (auto* ring : {&frameTag, &frameDetected, &frameOutput, &frameTarget, &frameClarity, &frameAmp, &frameFormant,
                     &frameUnfaded, &frameSteadyPitch, &frameVibrato, &frameBandExcess, &frameMidiEdit, &frameAmount}) {
    ring->assign(kFrameSlots, 0.0);
  }
  frameVoiced.assign(kFrameSlots, 0);
  frameState.assign(kFrameSlots, 0);
  reset();
}

void FrameRings::reset() {
  // A look-up gets as far as the tag only for frame numbers from 0 up, so -1 cannot match, and the
  // pitch and clarity slots may keep old values behind it.
  std::fill(frameTag.begin(), frameTag.end(), -1.0);
  std::fill(frameAmp.begin(), frameAmp.end(), 1.0);
  std::fill(frameFormant.begin(), frameFormant.end(), 1.0);
  std::fill(frameUnfaded.begin(), frameUnfaded.end(), 1.0);
  std::fill(frameAmount.begin(), frameAmount.end(), 0.0);
  std::fill(frameVoiced.begin(), frameVoiced.end(), 0);
  std::fill(frameState.begin(), frameState.end(), 0);
  frameCounter = 0;
  correction = 0;
  targetNote = -1;
}

void FrameRings::readFrameAt(double t, double frameHop, FrameLook& look) const {
  look.lookVoiced = look.lookFound = look.lookDetected = look.lookOutput = 0;
  look.lookTarget = -1;
  look.lookClarity = look.lookState = 0;
  look.lookUnfaded = 1;
  look.lookAmount = 0;
  const double last = frameCounter - 1;
  if (last < 0) return;
  const double x = t / frameHop;
  double k = std::floor(x), frac = 0;
  // With a hop of 64, t = 160 gives x = 2.5 and blends frames 2 and 3. If frame 2 is the newest,
  // its values are held and frac stays 0.
  if (k < last) {
    frac = x - k;
  } else {
    k = last;
  }
  if (!(k >= 0)) return;
  const std::size_t s = ringSlot(k, kFrameSlots);
  // Frames 5 and 1029 share a slot; the tag tells which one is there.
  if (frameTag[s] != k) return;
  look.lookFound = 1;
  look.lookTarget = frameTarget[s];
  look.lookClarity = frameClarity[s];
  look.lookState = frameState[s];
  const std::size_t s2 = ringSlot(k + 1, kFrameSlots);
  const bool nextThere = frac > 0 && frameTag[s2] == k + 1;
  const bool next = nextThere && frameVoiced[s2] == 1;
  const bool here = frameVoiced[s] == 1;
  look.lookVoiced = here || next ? 1 : 0;
  // Pitch is interpolated only between two voiced frames. With one voiced, its value is used
  // alone, so an unvoiced frame's pitch cannot drag the result.
  if (here && next) {
    look.lookDetected = frameDetected[s] + (frameDetected[s2] - frameDetected[s]) * frac;
    look.lookOutput = frameOutput[s] + (frameOutput[s2] - frameOutput[s]) * frac;
  } else if (here) {
    look.lookDetected = frameDetected[s];
    look.lookOutput = frameOutput[s];
  } else if (next) {
    look.lookDetected = frameDetected[s2];
    look.lookOutput = frameOutput[s2];
  }
  const auto blend = [&](const std::vector<double>& ring) {
    return nextThere ? ring[s] + (ring[s2] - ring[s]) * frac : ring[s];
  };
  look.lookAmp = blend(frameAmp);
  look.lookFormant = blend(frameFormant);
  look.lookUnfaded = blend(frameUnfaded);
  look.lookAmount = blend(frameAmount);
}

}  // namespace zent::tune::main
