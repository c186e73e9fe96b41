// The control frames of the main pitch corrector: frame c stands for input
// time c * frameHop and lives in slot c & 1023 of these rings. The frame
// planners write them (the basic rules of engines 1 and 2, the planner from
// engine 3); the grain stage and the meters read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::tune::main {

constexpr int kFrameSlots = 1024;

// A frame look-up: the planned values at one input time.
struct FrameLook {
  double lookFound = 0;     // 1 when the frame was found
  double lookVoiced = 0;    // 1 when the frame or its successor is voiced
  double lookDetected = 0;  // detected pitch, 0 when unvoiced
  double lookOutput = 0;    // output pitch, 0 when unvoiced
  double lookTarget = -1;
  double lookClarity = 0;
  double lookState = 0;
  double lookAmp = 1, lookFormant = 1;  // kept from the last look-up when not found
  double lookUnfaded = 1, lookAmount = 0;
};

struct FrameRings {
  std::vector<double> frameTag;  // frame number in the slot, -1 empty
  std::vector<double> frameDetected, frameOutput, frameTarget, frameClarity;  // pitches as MIDI notes
  std::vector<double> frameAmp, frameFormant, frameUnfaded;                   // 1 when empty
  std::vector<double> frameSteadyPitch, frameVibrato, frameBandExcess, frameMidiEdit, frameAmount;
  std::vector<uint8_t> frameVoiced, frameState;
  double frameCounter = 0;  // frames planned so far
  double correction = 0;    // the planner's current correction, semitones
  double targetNote = -1;   // its target note, -1 none

  void allocate();  // sizes the rings (prepare), then reset()
  // The heap bytes allocate holds: 13 rings of doubles and 2 of bytes.
  static constexpr std::size_t kBytes = 13 * kFrameSlots * sizeof(double) + 2 * kFrameSlots;
  void reset();     // the analysis reset: every slot empty, counter 0

  // The planned values at input time t (frame t / frameHop, interpolated
  // with the next frame); lookAmp and lookFormant of `look` stay when no
  // frame is found.
  void readFrameAt(double t, double frameHop, FrameLook& look) const;
};

}  // namespace zent::tune::main
