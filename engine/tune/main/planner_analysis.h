// The pitch analysis of the frame planner over its look-ahead rings: the
// 5-frame median, the slope of the sung pitch, and the note tracker, a
// Viterbi search over 25 candidate notes per frame that looks up to 254
// frames ahead. Fixed-size state; nothing allocates.
#pragma once

#include <array>
#include <cstdint>

#include "engine/tune/main/planner_notes.h"

namespace zent::tune::main {

// Median of the voiced frames among c-2 .. c+2 that are planned (k < c, or c)
// or analysed ahead with state 2; the pitch of c when none qualifies.
double framesMedian(const AheadRings& rings, double c);

struct FrameSlope {
  double slope = 0;  // semitones per second
  bool known = false;
};

// The slope at planned frame c (its median already written): back over
// `span` frames when that frame is voiced with state 1 or 2, else ahead to a
// voiced state-2 frame; 0 otherwise. `seconds` is the span's length.
FrameSlope frameSlope(const AheadRings& rings, double c, double estState, double span, double seconds);

constexpr int kTrackerStates = 25;
constexpr int kTrackerSlots = 256;
constexpr double kTrackerMaxAhead = 254;

// What the tracker knows of one frame.
struct TrackerFrame {
  bool usable = false;     // voiced, analysed and valid
  double pitch = 0;        // sung pitch + conform transpose - tuning offset
  double slope = 0;        // semitones per second
  double midiNote = -1;    // the edit's MIDI note, -1 none
  bool leave = false;      // the edit leaves the note as sung
};

struct NoteTracker {
  double trackerNext = 0, trackerCentre = 60, trackerBuffer = 0, trackerBest = 0, trackedNote = -1;
  std::array<std::array<double, kTrackerStates>, 2> trackerCost{};
  std::array<std::array<uint8_t, kTrackerStates>, kTrackerSlots> trackerBack{};
  std::array<double, kTrackerSlots> trackerCentres{};
  std::array<int32_t, 12> trackerStates{};
  std::array<double, 12> trackerWeights{};
  bool fresh = true;  // no row yet: the next frame starts every path at 0

  void reset();
  // Starts the search over at frame f (nothing before it is kept).
  void restartAt(double f);
  // One forward step for frame f (f == trackerNext); trackerStates and
  // trackerWeights hold the frame's class rules.
  void step(double f, const TrackerFrame& frame, const DecodedNotes& notes, double proLevel);
  // Follows the best path from the last processed frame back to frame c
  // (not before the restart) and sets trackedNote.
  void backtrack(double c);
};

}  // namespace zent::tune::main
