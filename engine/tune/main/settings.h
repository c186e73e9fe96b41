// The main pitch corrector's parameters and what they decode into.
//
// The 87 parameters are stored untouched; at the first process call after a
// change decodeParameters reads them all (a value that is not finite takes
// its row's fallback, then it is rounded and clamped as its row says) into
// TuneSettings, the note tables and the two filters the settings design.
// "engine" (1..31) is a revision of the rules: the decoding turns it into
// 0/1 switches named after the first revision that enables them
// (engine4Plus, hopAligned = engine 6 on, ...), which the core and the frame
// planner read. Flags are 0 or 1.
//
// decodeParameters is a pure function of the stored values, the prepared
// geometry and the previous settings; what the running state must do about
// the change (restart the analysis, forget the short-term planning, ramp the
// mix) it reports in DecodeEvents for the processor to apply. Real-time
// safe: no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/processors/processor.h"
#include "engine/tune/processor/shared_rows.h"
#include "engine/tune/processor/tune_biquad.h"

namespace zent::tune::main {

struct TuneGeometry;

// Parameter rows, in table order: the shared ones, then this corrector's.
namespace param {
using enum shared_rows::Row;
enum : int {
  kCvShape = kCvFormant + 1,
  kVibWidth,
  kOct1,  // "oct1" .. "oct7"
  kBreath = kOct1 + 7,
  kConsonants,
  kConform,
  kEngine,
  kLive32,
  kStudio,
  kStudioLook,
  kLeave,
  kEdited,
  kMidi,
  kMidiNote,
  kCents0,  // "cents0" .. "cents11"
  kHardStep = kCents0 + 12,
  kVibMode,
  kPro,
  kSongFollow,
  kChord,
  kChordNext,
  kRunExempt,
  kPolish,
  kSinger,
  kVoice,
  kDecode,
  kTempo,
  kTone,
  kLowCut,
  kFlavour,
  kCount,
};
}  // namespace param

// The 87 rows: name, default and what a non-finite value reads as (the
// processor's ParameterTable stores them; every clamp is the decoding's).
std::span<const dsp::ParameterSpec> tuneParameterRows();

// Decoded settings, all doubles. Construction gives the values prepare
// leaves (all 0, the voice type and latency mode -1: not decoded yet).
struct TuneSettings {
  // Revision.
  double engine = 0;           // "engine" rounded, 1..31 (1 outside)
  double effectiveEngine = 0;  // engine, 31 resolved by "hardStep" and "flavour"
  double currentMode = -1;     // latency mode 0..2
  double currentType = -1;     // voice type 0..5
  double live32Active = 0;     // the fast live latency
  double studioActive = 0;     // studio look-ahead on
  double studioLook = 0;       // seconds, at most the rings' maxStudioLook
  // Hard-step styles.
  double step2 = 0, step3 = 0, step4 = 0;
  double vibModeOn = 0;
  // "pro" and its companions.
  double proLevel = 0;
  double songFollowAmount = 0;
  double runExemptOn = 0;
  double polishScale = 0;
  std::array<double, 4> polishTimes{};  // seconds
  double singerShift = 0;
  double decodeOn = 0;
  double lookAheadFrames = 0;
  // Latency and analysis geometry of the voice type and mode.
  double latencySamples = 0;
  double analysisDelay = 0;  // samples
  double maxLag = 0;         // decimated samples
  double minLag = 0;
  double longestPeriod = 0;  // input samples
  double analysisWindow = 0;
  double fftSize = 0;
  double activeFftIndex = 0;  // plan k of 256 * 2^k points
  // Revision switches.
  double onsetEnabled = 0, engine11Plus = 0, engine9Plus = 0, free11Plus = 0, engine12Plus = 0, free25Plus = 0;
  double engine12Ramp = 0;
  double vibWidthOn = 0;
  double lowCutHz = 0, lowCutOn = 0;
  double noHard13Plus = 0, free14Plus = 0, engine15Plus = 0, free17Plus = 0, styled18Plus = 0, styled19Plus = 0;
  double free28Plus = 0;
  double offNoteWeight = 0, offNote29Plus = 0;
  double noteMode30 = 0;
  double engine20Plus = 0, effective21Plus = 0;
  double smoothRetune = 0, instantRetune = 0;
  // Timing of notes.
  double sixteenthSeconds = 0;
  double noteMinSamples = 0;
  double noteHoldSeconds = 0;
  double windowMarksMax = 0;
  double spreadLimit = 0, spreadSamples = 0, spreadWeight = 0;
  double liveOffset15 = 0;
  // Correction.
  double retuneSeconds = 0;
  double humanizeAmount = 0, flexAmount = 0, vibratoAmount = 0;
  double formantCorrectOn = 0;
  double formantRatio = 0;
  double transposeSemitones = 0;
  double pitchShift = 0;  // semitones: transpose + fine
  double conformOn = 0;
  double shiftActive = 0;
  double referenceHz = 0;
  double clarityThreshold = 0;
  double mixTarget = 0;
  double transitionSamples = 0;
  double expressionAmount = 0, expressionShaped = 0;
  double engine4Plus = 0, untracked4Plus = 0, lowVoice4Plus = 0, lowVoiceUntracked = 0;
  double engine5Plus = 0;
  double hopAligned = 0;  // engine 6 on: the core runs in pieces ending on multiples of 128
  double engine7Plus = 0, engine8Plus = 0;
  double retuneRamp = 0, retuneRampBelow8 = 0;
  double overshootAmount = 0, lifeAmount = 0;
  // The added vibrato.
  double cvRateHz = 0, cvDepthAmount = 0, cvDelaySeconds = 0, cvSwellRate = 0, cvVaryAmount = 0, cvAmpAmount = 0;
  double cvFormantAmount = 0, cvShape = 0;
  double plainLive9Plus = 0;
  double breathAmount = 0;
  double consonantsOn = 0, consonantRatio = 0;
  double pitchOrigin = 0;
  double shiftHeadroom = 0;
  // Filter paths.
  double liveFir = 0, toneOff = 0, engine24Plus = 0;
  double ringFirHalf = 0, ringFirOn = 0, ringFirStart = 0;
  double splitOn = 0, splitStart = 0;
  double outputShapingOn = 0;
  double markLag = 0;
  double splitGain = 1;  // m of the last band-split low-pass design (corner 6000 / m Hz)
};

// Note tables and the edit inputs.
struct DecodedNotes {
  std::array<double, 12> noteValues{};
  std::array<int32_t, 12> noteStates{};      // per pitch class: 0 off, 1 a target, 2 left as sung
  std::array<int32_t, 128> midiNoteStates;   // per MIDI note: -1 follow the pitch class, else a state
  std::array<int32_t, 12> effectiveNotes{};  // targets of the note choice
  std::array<double, 12> noteWeights{};      // penalty of an off note made a target
  std::array<double, 12> centsOffset{};      // semitones
  double midiOn = 0;
  double leaveOn = 0;
  // The edit ring: slot editCount mod 256 records the input time at which
  // "midiNote", "edited", "chord", "chordNext" and "voice" took their values.
  std::array<double, 256> editTime{}, editMidiNote{}, editEdited{}, editChord{}, editChordNext{}, editVoice{};
  double editCount = 0;
  double lastMidiNote = -1, lastEdited = 0, lastChord = -1, lastChordNext = -1, lastVoice = -1;

  DecodedNotes() { midiNoteStates.fill(-1); }
  // Prepare's clearing: everything but midiNoteStates.
  void clear();
};

// The filters the decoding designs.
struct DecodedFilters {
  std::array<BiquadCoeffs, 2> lowCut{};    // fourth-order Butterworth high-pass at lowCutHz
  std::array<BiquadCoeffs, 2> splitLow{};  // fourth-order Butterworth low-pass at 6000 / splitGain Hz
};

// What the running state has to do after a decoding.
struct DecodeEvents {
  bool restartAnalysis = false;  // type, mode or latency changed: the whole analysis restarts
  bool engineChanged = false;    // the revision changed without a restart: short-term state goes
  bool crossed21 = false;        // ... and crossed 21
  bool lowCutStarted = false;    // the low cut turned on: its filter states start from 0
  bool mixAtOnce = false;        // the first decoding: the mix applies without a ramp
};

// Runs the decoding steps on the stored values (param::kCount of them).
// first is true for the first decoding after construction or prepare;
// inputClock stamps the edit ring and the filter-path start times.
DecodeEvents decodeParameters(const double* values, const TuneGeometry& g, bool first, double inputClock,
                              TuneSettings& s, DecodedNotes& notes, DecodedFilters& filters);

// The effective revision of "engine" with "hardStep" and "flavour" as stored.
double effectiveEngineOf(double engine, double hardStep, double flavour);

// latency() of the stored values: follows them at once, no decoding needed.
int tuneLatencyOf(const double* values, const TuneGeometry& g);

// The low-cut frequency "lowCut" picks for a voice type, 0 when off: 1 is
// 0.7 times the type's lowest pitch, 2 to 6 are 60, 80, 100, 120 and 150 Hz.
double lowCutFrequency(double lowCut, double type);

// Fourth-order Butterworth sections (divisors 1.0824, 2.6132).
std::array<BiquadCoeffs, 2> butterworthLowpass4(double frequency, double rate);
std::array<BiquadCoeffs, 2> butterworthHighpass4(double frequency, double rate);

}  // namespace zent::tune::main
