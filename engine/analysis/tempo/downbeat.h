// The downbeat: the bar reading's bar start at the chosen octave, moved to
// the first bar line at or after the head of the music (looking back
// through a soft fade-in), with pickup beats, bar phase, confidence and the
// conflict with the first sound.
#pragma once

#include <vector>

#include "engine/analysis/tempo/bar_position.h"
#include "engine/analysis/tempo/octave_candidates.h"
#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

struct DownbeatInputs {
  const std::vector<float>* mono = nullptr;
  double rate = 0.0;
  double firstSound = 0.0;
  double silentHead = 0.0;
  double period = 0.0;  // the global grid's
  bool steadyVerdict = false;
  const BarReading* bar = nullptr;
  const OctaveCandidate* chosen = nullptr;
  bool slowerPhase = false;
};

struct Downbeat : TempoReading::Downbeat {
  bool headSilentToDownbeat = false;
};

// Where the music starts for the downbeat search: the first sound, or a
// fade-in up to four beats before it that rises at least 6 dB into it.
double musicHead(const std::vector<float>& mono, double rate, double firstSound, double beatPeriod);

Downbeat placeDownbeat(const DownbeatInputs& in);

}  // namespace zent::engine::analysis
