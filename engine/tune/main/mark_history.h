// The main pitch corrector's pitch marks: one mark per detected cycle of the
// voice, grouped into runs (voiced stretches), kept in rings of the last 1024
// marks, and the pitch estimate that the frame planners read from them at any
// time (it works on the marks only, never on audio).
//
// Mark i lives in slot i & 1023; its position is the end of its cycle (plus
// the phase offset in force when it was recorded) and its centre is the
// position less half its period. Pitches are MIDI note numbers with fraction:
// a period of P samples has the pitch pitchOrigin - (12 / ln 2) ln P.
//
// allocate() sizes the rings (prepare); everything else neither allocates nor
// locks and runs on the render thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::tune::main {

constexpr int kMarkSlots = 1024;
constexpr double kSemitonesPerLog = 17.312340490667562;  // 12 / ln 2

// The slot of a mark or frame index held as a double in a ring of `size`
// slots (a power of two): the integer part modulo the size; magnitudes from
// 9.2e18 are first reduced modulo 2^32 and a value that is not finite gives
// slot 0.
std::size_t ringSlot(double index, int size);

// What the estimate reads besides the marks.
struct EstimateContext {
  double pitchOrigin = 0;     // 69 + (12 / ln 2) ln(rate / reference Hz)
  double windowSpan = 576;    // 12 ms in samples
  double windowMarksMax = 4;  // 1 in the low-latency mode
  double engine5Plus = 0;     // 1 drops the near estimate's extrapolation
  double engine12Plus = 0;    // 1 enables the rising-pitch rule of windowPitch
  double aheadMode = 0;       // 1 for look-ahead frames
};

struct MarkHistory {
  // Rings of kMarkSlots entries.
  std::vector<double> markPos, markPeriod, markSegment, markOffset, markLogPeriod;
  std::vector<uint8_t> markBreak, markKind;  // 1 = the run ended after the mark; 0 plain, 2 two cycles
  double markCount = 0;                      // marks since the last reset; never wraps

  // The run state of the mark tracker and the mark it hands to recordMark.
  double runOpen = 0;         // 1 while the newest run is open
  double runEnd = 0;          // where the search for the next run continues
  double pendingMarkPos = 0;  // position of the newest mark, without markPosOffset
  double pendingPeriod = 0;
  double segmentId = 0;       // +1 per run
  double segmentStart = 0;    // index of the run's first mark
  double markPosOffset = 0;   // phase offset added when a mark is recorded
  double pendingKind = 0;     // 0 plain, 1 the detector's period taken over, 2 two cycles
  double lastPlainPeriod = 0; // period of the last mark of kind 0

  // Results of estimatePitchAt and windowPitch.
  double estVoiced = 0, estPitch = 0, estState = 0, estPeriod = 0, estKinded = 0, estPitchNear = 0;
  double windowCentre = 0, windowValue = 0;

  // Sizes the rings and clears everything (may allocate).
  void allocate();
  // The heap bytes allocate holds.
  static constexpr size_t kBytes = 5 * kMarkSlots * sizeof(double) + 2 * kMarkSlots;
  // The analysis reset: kinds and breaks cleared, counters and run state 0,
  // results 0. Positions and periods stay; their slots count as empty.
  void reset();

  std::size_t slot(double index) const { return ringSlot(index, kMarkSlots); }
  double centre(double index) const {
    const std::size_t s = slot(index);
    return markPos[s] - markPeriod[s] / 2;
  }
  double pitchOf(double index, double pitchOrigin) const {
    return pitchOrigin - kSemitonesPerLog * markLogPeriod[slot(index)];
  }

  // Appends the pending mark (pendingMarkPos + markPosOffset, pendingPeriod,
  // pendingKind, segmentId) and clears pendingKind.
  void recordMark();

  // The sung pitch at time t, searching from `cursor` (moved forward to the
  // mark at or before t). Sets the est* results; with no usable mark at or
  // before t they say unvoiced and the pitches keep their values.
  void estimatePitchAt(double t, double& cursor, const EstimateContext& context);

  // Centre and pitch of marks first .. first + count - 1 (count 1 to 4):
  // windowCentre, windowValue.
  void windowPitch(double first, double count, const EstimateContext& context);
};

}  // namespace zent::tune::main
