// Pitch analysis of the frame planner.
#include "engine/tune/main/planner_analysis.h"

#include <algorithm>
#include <cmath>

#include "engine/tune/kernel/tables.h"

namespace zent::tune::main {

// Condenses the sung pitch around a frame into a median and a slope, then searches for the note
// sequence that explains the pitch most cheaply. The median must be stored before the slope is
// asked for, because the slope reads it back from the rings. The tracker runs forward one frame at
// a time through step, which leaves costs, back pointers and window centres in its arrays.
// backtrack then walks those pointers from the newest frame to the one being planned, so later
// frames can influence an earlier note.
double framesMedian(const AheadRings& rings, double c) {
  double values[5];
  int n = 0;
  for (double k = c - 2; k <= c + 2; ++k) {
    if (!rings.usableVoiced(k)) continue;
    if (k > c && (k >= rings.aheadLimit || rings.state(k) != 2)) continue;
    values[n++] = rings.pitch(k);
  }
  if (n == 0) return rings.pitch(c);
  for (int i = 1; i < n; ++i) {  // insertion sort of at most 5 values
    const double v = values[i];
    int j = i;
    for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
    values[j] = v;
  }
  // An even count averages the two middle values, so pitches 60 and 61 give 60.5.
  return (n & 1) != 0 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

FrameSlope frameSlope(const AheadRings& rings, double c, double estState, double span, double seconds) {
  FrameSlope r;
  if (estState < 1) return r;
  const double back = c - span;
  if (rings.usableVoiced(back) && rings.state(back) >= 1) {
    r.slope = (rings.median(c) - rings.median(back)) / seconds;
    r.known = true;
    return r;
  }
  const double ahead = c + span;
  if (ahead < rings.aheadLimit && rings.usableVoiced(ahead) && rings.state(ahead) == 2) {
    // Uses the raw pitch ahead, not a median. A rise of 0.5 semitones over 0.05 seconds gives 10.
    r.slope = (rings.pitch(ahead) - rings.median(c)) / seconds;
    r.known = true;
  }
  return r;
}

void NoteTracker::reset() {
  trackerNext = 0;
  trackerCentre = 60;
  trackerBuffer = 0;
  trackerBest = 0;
  trackedNote = -1;
  for (auto& row : trackerCost) row.fill(0);
  for (auto& row : trackerBack) row.fill(0);
  trackerCentres.fill(60);
  fresh = true;
}

void NoteTracker::restartAt(double f) {
  trackerNext = f;
  // The old costs stay in the arrays, but step ignores them while fresh is set. The window centre
  // carries over.
  fresh = true;
}

void NoteTracker::step(double f, const TrackerFrame& frame, const DecodedNotes& notes, double proLevel) {
  const double previousCentre = trackerCentre;
  double centre = trackerCentre;
  double r = 0;
  bool free = !frame.usable || frame.leave;
  if (frame.usable) {
    r = tune::roundHalfUp(frame.pitch);
    // The window moves only when the pitch is over 6 semitones from its centre, so small movements
    // keep the state indices aligned.
    if (std::fabs(r - centre) > 6) centre = r;
    const int32_t entry = notes.midiNoteStates[static_cast<std::size_t>(std::clamp(r, 0.0, 127.0))];
    const int32_t state = entry >= 0 ? entry : notes.noteStates[static_cast<std::size_t>(pitchClassOf(r))];
    if (state == 2) free = true;
  }
  // Keeps all 25 candidates within MIDI notes 0 to 127: 12 - 12 = 0 and 115 + 12 = 127.
  centre = std::clamp(centre, 12.0, 115.0);

  const double jump = free && proLevel >= 2 ? 0 : 12;
  const auto& previous = trackerCost[static_cast<std::size_t>(trackerBuffer)];
  auto& row = trackerCost[static_cast<std::size_t>(1 - trackerBuffer)];
  auto& back = trackerBack[static_cast<std::size_t>(static_cast<int64_t>(f) & (kTrackerSlots - 1))];
  const int best = static_cast<int>(trackerBest);
  const double bestCost = fresh ? 0 : previous[static_cast<std::size_t>(best)];
  const double shift = centre - previousCentre;
  const double weightScale = 36 / (frame.slope * frame.slope + 36);

  double least = 1e300;
  int leastState = 0;
  for (int i = 0; i < kTrackerStates; ++i) {
    const double n = centre - 12 + i;
    double path = 0;
    int from = i;
    if (!fresh) {
      // If the centre moves from 60 to 67, note 60 is state 5 now and was state 12 before.
      const double j = i + shift;  // the same note in the previous window
      const double stay = j >= 0 && j < kTrackerStates ? previous[static_cast<std::size_t>(j)] : 1e9;
      if (stay <= jump + bestCost) {
        path = stay;
        from = static_cast<int>(j);
      } else {
        path = jump + bestCost;
        from = best;
      }
    }
    double emission = 0;
    if (!free) {
      const auto k = static_cast<std::size_t>(pitchClassOf(n));
      if (frame.midiNote >= 0) {
        emission = n == frame.midiNote ? 0 : 1e9;
      } else if (trackerStates[k] != 1) {
        emission = 1e9;
      } else {
        // The squared error is capped at 1, so a miss of three semitones costs no more than a miss
        // of one.
        const double d = n + notes.centsOffset[k] - frame.pitch;
        emission = (std::min(d * d, 1.0) + trackerWeights[k]) * weightScale;
      }
    }
    row[static_cast<std::size_t>(i)] = path + emission;
    back[static_cast<std::size_t>(i)] = static_cast<uint8_t>(from);
    if (row[static_cast<std::size_t>(i)] < least) {
      least = row[static_cast<std::size_t>(i)];
      leastState = i;
    }
  }
  // Makes the cheapest state 0 again, so costs do not grow with the length of the search.
  for (double& v : row) v -= least;
  trackerBest = leastState;
  trackerBuffer = 1 - trackerBuffer;
  trackerCentre = centre;
  trackerCentres[static_cast<std::size_t>(static_cast<int64_t>(f) & (kTrackerSlots - 1))] = centre;
  trackerNext = f + 1;
  fresh = false;
}

void NoteTracker::backtrack(double c) {
  if (trackerNext <= c) {
    trackedNote = -1;
    return;
  }
  int state = static_cast<int>(trackerBest);
  // The pointer stored at frame f is a state in the window of f - 1, so the loop stops once c's
  // own state is known. That state needs c's stored centre to become a note.
  for (double f = trackerNext - 1; f > c; --f) {
    state = trackerBack[static_cast<std::size_t>(static_cast<int64_t>(f) & (kTrackerSlots - 1))]
                       [static_cast<std::size_t>(state)];
  }
  trackedNote = state + trackerCentres[static_cast<std::size_t>(static_cast<int64_t>(c) & (kTrackerSlots - 1))] - 12;
}

}  // namespace zent::tune::main
