// The records of the tempo analysis: the per-frame onset data the frame pass
// makes for the tempo reading, the transients, the reading itself and the
// analysis the "analyse" job writes as its result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine::analysis {

// Per-frame onset data of one mono signal, at most 600 s of frames. Frames
// the pass does not reach keep zeros.
struct TempoFrames {
  int32_t frameCount = 0;  // F
  int32_t hop = 0;         // 256, or 512 above 70 kHz
  double frameRate = 0.0;  // rate / hop
  // Positive log-spectral differences summed per band: below 200 Hz, 200 to
  // 4000 Hz, above 5000 Hz.
  std::vector<float> lowFlux;
  std::vector<float> midFlux;
  std::vector<float> highFlux;
  int32_t lowBins = 0;
  int32_t midBins = 0;
  int32_t highBins = 0;
  std::vector<float> lowEnergy;  // squared magnitudes of the bins below 150 Hz, bin 0 left out
  std::vector<float> energy;     // squared magnitudes of bins 1..N/2
  std::vector<float> chroma;     // 12 x F: compressed magnitudes per pitch class (0 = C)
};

struct Transient {
  double position = 0.0;  // a whole sample index
  double strength = 0.0;  // the peak's curve value / max(0.05, curve maximum)
};

struct OctaveChoice {
  double bpm = 0.0;
  double offered = 0.0;
  double gridErrorMs = 0.0;
  std::string relation;
  double logScore = 0.0;
};

struct TempoReading {
  std::string verdict;
  std::string style;  // empty: none
  double bpm = 0.0;
  double uncertainty = 0.0;
  double offered = 0.0;
  double gridErrorMs = 0.0;
  double firstBeat = 0.0;
  struct Period {
    double confidence = 0.0;
    double clarity = 0.0;
    double familyMargin = 0.0;
    bool familyAmbiguous = false;
  } period;
  struct Octave {
    double confidence = 0.0;
    bool ambiguous = false;
    bool halfTime = false;
    std::string reason;  // empty: none
    std::vector<OctaveChoice> choices;
  } octave;
  struct Downbeat {
    double time = 0.0;
    bool hasTime = false;
    double confidence = 0.0;
    bool conflict = false;
    double pickupBeats = 0.0;
    double barPhase = 0.0;
    int32_t beatsPerBar = 0;  // 0: none
  } downbeat;
  struct Steadiness {
    double rmsMs = 0.0;
    double onGrid = 0.0;
    double spread = 0.0;
    double maxGridErrorMs = 0.0;
    double localMin = 0.0;
    double localMax = 0.0;
    double changeAt = 0.0;  // NaN when the tempo does not change
    double before = 0.0;
    double after = 0.0;
    std::string ownOctave;  // empty: none
  } steadiness;
  double firstSound = 0.0;
  double silentHead = 0.0;
  bool headSilentToDownbeat = false;
  std::vector<double> beats;
  double seconds = 0.0;
  double rate = 0.0;
};

struct TempoAnalysis {
  std::vector<Transient> transients;  // by position, ascending
  double bpm = 0.0;                   // 0: no estimate
  double bpmConfidence = 0.0;         // 0..1
  bool hasReading = false;            // the reading ran (8 s of input or more)
  TempoReading reading;
};

}  // namespace zent::engine::analysis
