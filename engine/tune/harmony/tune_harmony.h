// The harmoniser processor ("zent-tune-harmony").
//
// process runs, per sample: the source high-pass into the source ring (the
// grains' material) and the dry rings (the lead), the decimating low-pass
// and, every decimated sample, the analysis high-pass into the analysis
// ring. Every 32 decimated samples an analysis detects the lead's pitch
// (normalised square difference on about 12 kHz), decides the note with
// hysteresis, records it in a 128-entry history and extends the pitch marks
// (one per period, found by cross-correlation with the previous period).
// Each voice then renders, once per lead period, a two-period grain around
// the mark nearest its source time, shifted to the interval that
// pickHarmonyNote chooses, with formant shift and humanisation, into its own
// ring; the rings are high-passed, enveloped, panned and summed with the
// lead, which is delayed by the voices' delay when "hTight" is on.
//
// Real time: prepare sizes every ring and copy; process, setParameter and
// latency never allocate, lock or throw. A block beyond the prepared size, a
// call before prepare or after a prepare with an unusable rate, gives
// silence. A non-finite output clears the block and resets the state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/tune/harmony/sections.h"

namespace zent::tune {

class ZentTuneHarmony final : public dsp::BlockProcessor {
 public:
  ZentTuneHarmony();

  void prepare(int maxFrames, double sampleRate) override;
  size_t preparedBytes(int maxFrames, double sampleRate) const override;
  void process(const dsp::InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override;
  int latency() const override;

  // What one voice's settings and gains read as after the last refresh, and
  // its running state.
  struct Voice {
    double on = 0, interval = 7, formant = 1, human = 0;
    double leftTarget = 0, rightTarget = 0, leftGain = 0, rightGain = 0, leftStep = 0, rightStep = 0;
    double panRamp = 0;
    double running = 0, nextGrain = 0, envelope = 0;
    double glide = 0, glideTarget = 0, lastLeadNote = -1;
    double drift = 0, driftTarget = 0, nextDrift = 0, scoop = 0, timing = 0, timingTarget = 0;
    double levelJitter = 0;
    uint32_t random = 0;
    SectionCascade<4> highpass;
    std::vector<double> ring;
  };
  struct Lead {
    double target = 0, gain = 0, step = 0, ramp = 0;
  };
  // Ring and copy sizes of the last prepare.
  struct Sizes {
    size_t frame, nsdf, analysisRing, sourceRing, dryRing, voiceRing, input;
  };

  const Voice& voice(int w) const { return voices[static_cast<size_t>(w)]; }
  const Lead& lead() const { return leadMix; }
  double voiceDelay() const { return delay; }
  double currentLeadNote() const { return currentNote; }
  Sizes sizes() const;

 private:
  struct MarkHit {
    bool found = false;
    double position = 0, period = 0;
  };

  void clearState();
  void readParameters() override;
  bool busy() const;
  void idle(double* const* outputs, int outputChannels, int frames);

  // Analysis (every 32 decimated samples).
  void analyse(int64_t n);
  bool detectPitch(double& frequency);
  void decideNote(bool voiced, double frequency);
  void placeMarks(int64_t n);
  double markScore(int64_t d, int64_t x, int64_t h) const;
  void recordMark(double position, double period);

  // Voices and mix.
  void startVoices(int64_t n);
  int historySlot(double time) const;
  MarkHit findMark(double time, int64_t n) const;
  void renderGrains(Voice& v, int64_t n);
  void mixSample(int64_t n, double* out0, double* out1, int i);
  void guardOutput(double* const* outputs, int outputChannels, int frames);

  // Set by prepare.
  double rate = 48000;
  int decimation = 1;
  double analysisRate = 48000;
  double attackCoef = 0, releaseCoef = 0;
  SectionCascade<2> decimationLowpass;
  SectionCascade<4> analysisHighpass;
  std::vector<double> frame, nsdf, analysisRing, sourceRing, dryLeft, dryRight, window, inputLeft, inputRight;
  int64_t analysisMask = 0, sourceMask = 0, dryMask = 0, voiceMask = 0;

  // Set by the refresh.
  double cachedType = -1;
  bool firstRefresh = true;
  double lowest = 110;  // max(80, lowest fundamental of the voice type)
  double minDetectHz = 0;
  SectionCascade<4> sourceHighpass;
  double delay = 0, lookAhead = 0, tailLength = 0;
  int windowLength = 0, minLag = 2, maxLag = 0;
  double referenceHz = 440;
  double anySolo = 0, humanise = 0;
  uint32_t scaleBits = 0, chordBits = 0;
  bool tight = true;
  Lead leadMix;

  // Running state, cleared by clearState.
  int64_t sampleIndex = -1, nextSampleIndex = 0;
  int decimationPhase = 0;
  int64_t analysisIndex = 0, frameCount = 0, markCount = 0;
  bool markTracking = false;
  int64_t lastMark = 0;
  double currentNote = -1, candidateNote = -1, candidateCount = 0, unvoicedCount = 2;
  double detectedHz = 0, silentSamples = 0;
  std::array<double, 128> frameTime{}, frameNote{}, frameScale{}, frameChord{};
  std::array<double, 512> markPos{}, markPeriod{};
  std::array<Voice, 4> voices{};
};

}  // namespace zent::tune
