// The main pitch corrector's live pitch detector. Every input sample feeds a
// decimated analysis path (fourth-order Butterworth anti-alias low-pass, then
// every `decimation`-th sample); every 32 decimated samples (one analysis
// block) the detector measures the period of the mid signal with the
// normalised square difference function through an FFT autocorrelation,
// picks it with octave safeguards, decides voicing with hysteresis, sorts
// unvoiced blocks into silence, hiss, quiet and loud, tracks a noise floor
// and a held level, finds note onsets and, for the voice type Auto, learns
// the singer's range. Each block leaves one record in a ring of 512 slots;
// readBlockRecord looks a record up by input time.
//
// allocate() sizes everything (prepare); step(), readBlockRecord() and
// setRange() neither allocate nor lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "engine/tune/main/geometry.h"
#include "engine/tune/main/settings.h"
#include "engine/tune/processor/tune_biquad.h"

namespace zent::tune::main {

constexpr int kBlockSlots = 512;
constexpr int kNoteHistory = 1536;
constexpr int kMaxPeaks = 24;

// The process-wide constants of the detector and the vibrato bands.
extern const double tuneSilenceRms;  // 10^-3
extern const double tuneSemitone;    // 2^(1/12)
extern const double tuneQuietRatio;  // 10^-0.6
extern const double tuneRateStep;    // (7.5 / 4.6)^(1/7)
extern const double tuneRateLow;     // 4.6 / tuneRateStep^5

struct LiveDetector {
  // Prepared.
  TuneGeometry geometry;
  BiquadCoeffs antiAlias[2]{};
  std::vector<double> decimatedRing, lagBufA, lagBufB;
  dsp::AlignedDoubles fftInput, fftRe, fftIm, fftOutput;
  unsigned decimatedRingMask = 0;
  std::vector<std::unique_ptr<dsp::RealFft>> ffts;  // 256, 512, ... fftSizeMax points
  dsp::RealFft* activeFft = nullptr;

  // Settings (the parameter decoding writes them; setRange the first four).
  double maxLag = 0, minLag = 2, analysisWindow = 0, fftSize = 0;
  double engine = 1, voiceType = 1, trackMode = 1, clarityThreshold = 0.675;
  double midiOn = 0, step2 = 0, lowVoiceUntracked = 0, onsetEnabled = 0, engine11Plus = 0, engine20Plus = 0;

  // Block records.
  std::vector<double> blockTag, blockPeriod, blockClarity, blockPower, blockEnergy;
  std::vector<uint8_t> blockVoiced, blockClass;
  double floorSlots[8]{};

  // Running state.
  double antiAliasState[4]{};
  double hopPhase = 0, blockPhase = 0, decimatedCount = 0, blockCount = 0;
  double peakLag[kMaxPeaks]{}, peakValue[kMaxPeaks]{};
  int peakCount = 0;
  double lastLag = 0, lastVoicedBlock = 0, octaveHold = 0, voicedRun = 0, unvoicedRun = 0, voicedState = 0;
  double levelPeak = 0;
  double floorSmoothed = 0, floorWindowMin = 1, floorWindowCount = -1, floorSlot = 0, noiseFloor = 1, quietRun = 0;
  double lastOnsetBlock = -1e9, lastOnsetTime = -1e15;
  double autoClass = 5, autoBlocks = 0, autoHold = 0, autoLoud = 0, autoPitched = 0, autoWide = 1, autoLag = 0;
  std::vector<float> noteHistory;
  double noteHistoryHead = 0, noteHistoryCount = 0;
  double histogram[64]{};

  // Look-up.
  double queryTime = 0, blockReady = 0, blockDueTime = 0;
  double queryVoiced = 0, queryPeriod = 0, queryClarity = 0, queryClass = 0;

  // Sizes rings, designs the anti-alias filter and makes the FFT plans (may
  // allocate; a plan without memory throws std::bad_alloc).
  void allocate(const TuneGeometry& g);
  // The heap bytes allocate(g) holds.
  static size_t bytesFor(const TuneGeometry& g);
  // The analysis reset.
  void reset();
  // maxLag, minLag, analysisWindow and fftSize as decoded, and the plan of
  // that size.
  void setRange(const TuneSettings& s);

  // One input sample of the mid signal. midRing/midMask: the full-rate mid
  // ring, already holding this sample at inputClock - 1.
  void step(double mid, double inputClock, const double* midRing, unsigned midMask);

  // The record of the block whose analysis window is centred nearest
  // queryTime; returns queryClass.
  double readBlockRecord();

 private:
  void analyseBlock(double w, double inputClock, const double* midRing, unsigned midMask);
  bool findPeaks(double& tc);
  void choosePeak(double w, double tc, double& te, double& td);
  void trackFloor(double power);
  void learnVoiceType(double rms, bool voiced, double lag);
};

}  // namespace zent::tune::main
