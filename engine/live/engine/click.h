// The metronome as the live engine reads it: its beat, bar and tempo
// segments, set up from the graph's click settings. This one keeps the
// settings the engine plans with (note repeat, count-in) and sounds
// nothing; the instrument voices that render it come later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/graph.h"

namespace zent::engine::live {

class Click {
 public:
  // From the main settings, or from their count-in form (only the first
  // segment counts). False with
  // "the click needs a beat over 10 ms and a bar of at least one beat".
  bool configure(const ClickSettings& settings, bool countIn, double rate, std::string& error);

  // Writes nothing yet.
  void render(int64_t position, int32_t frames, bool playing, int64_t loopStart, float* out, int32_t beatsLimit);

  const std::vector<ClickSegment>& segments() const { return segmentList; }
  double beat() const { return beatSeconds; }
  int32_t numerator() const { return beatsPerBar; }
  bool configured() const { return ready; }
  void setPreRoll(const uint8_t* flag) { preRoll = flag; }

 private:
  std::vector<ClickSegment> segmentList;
  double beatSeconds = 0.5;
  int32_t beatsPerBar = 4;
  double sampleRate = 48000.0;
  bool ready = false;
  const uint8_t* preRoll = nullptr;
};

}  // namespace zent::engine::live
