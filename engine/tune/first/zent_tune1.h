// "zent-tune-1", the first pitch corrector, as its source files share it.
// The engine reaches it only through the registry (makeZentTune1).
//
// It detects the pitch of a sung or played line (a normalised square
// difference function through an FFT autocorrelation on a decimated mono
// signal), places pitch marks period by period, decides for every hop a
// target note from key, scale and the twelve note settings and the
// corrected pitch, and resynthesises the line at that pitch with
// pitch-synchronous grains. The output is the input delayed by latency(),
// mixed with the resynthesis in that delayed time line and rounded to single
// precision.
//
// prepare allocates everything; process, setParameter, readMeters and
// latency never allocate or lock. The output depends on the block starts
// (the breath and consonant class is read once per block), so it is the same
// bits for the same input, parameters and block sizes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "engine/tune/first/state_slots.h"
#include "engine/tune/processor/shared_rows.h"
#include "engine/tune/processor/tune_biquad.h"
#include "engine/tune/processor/tune_processor.h"

namespace zent::tune::first {

// Parameter rows, in table order: the shared ones, then this corrector's.
namespace param {
using enum shared_rows::Row;
enum : int {
  kBreath = kCvFormant + 1,
  kConsonants,
  kCount = 63,
};
}  // namespace param

class ZentTune1 final : public TuneProcessor {
 public:
  ZentTune1();

  void prepare(int maxFrames, double sampleRate) override;
  size_t preparedBytes(int maxFrames, double sampleRate) const override;
  void process(const dsp::InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override;
  int latency() const override;
  void resetDetector() override;
  const double* historyBuffer(int* count) const override {
    *count = kStateSize;
    return st.data();
  }

 private:
  bool buildMeter(MeterRecord& record) override;

  // Block processing (process.cpp).
  void decodeParameters();
  bool idleAllowed(bool silent) const;
  void runIdle(double* const* outputs, int outputChannels, int frames);
  void conditionInput(const double* left, const double* right, int frames, bool silent);
  void blockFrameClass();
  void outputSample(double& left, double& right);
  void resetAnalysis();

  // Pitch detector (detector.cpp).
  void analysisFrame();
  bool pitchSearch(double& period, double& clarity);
  void autoVoiceType(double level, bool counted, double lag);
  void readFrameAt();

  // Marks, hop decisions and resynthesis (correction.cpp).
  void markStage();
  void writeMark(double position);
  void restartVibratoFilters(double pitch);
  void hopDecisions();
  void decideHop(double n);
  double noteOffset(double p, double detected, double component, double time, double& weight);
  void readHopAt();
  void synthesise();
  void consonantGrains();
  void addTheGrain();

  template <typename T>
  static T& at(std::vector<T>& ring, double index) {
    return ring[static_cast<uint64_t>(static_cast<int64_t>(index)) & (ring.size() - 1)];
  }

  // Geometry.
  double rate = 48000;
  int maxBlock = 128;
  bool prepared = false;
  double decimation = 4;
  double analysisRate = 12000;
  double hopSize = 64;
  double inverseHop = 1.0 / 64;
  double filterDelay = 0;
  double tailSamples = 0;
  double fadeStep = 1.0 / 120;
  int fftSizeMax = 0;

  // Sample-rate rings and filters.
  std::vector<double> inputRingL, inputRingR, inputRingMid;  // input clock & mask
  std::vector<double> wetRingL, wetRingR, wetWeight;         // output time & mask
  std::vector<double> grainBufA, grainBufB, grainBufC;
  std::array<BiquadCoeffs, 2> lowpass{};
  std::array<double, 4> lowpassState{};
  std::vector<double> decimatedRing;

  // Pitch search.
  dsp::AlignedDoubles fftInput, spectrumRe, spectrumIm, autocorr;
  std::vector<double> nsdf, energy;
  std::array<double, 24> peakLag{}, peakValue{};
  std::vector<std::unique_ptr<dsp::RealFft>> ffts;  // 256, 512, ... fftSizeMax
  dsp::RealFft* currentFft = nullptr;

  // Frames (512 slots), marks (1024), hops (1024).
  std::vector<double> frameNumber, framePeriod, frameClarity;
  std::vector<uint8_t> frameVoiced, frameClass;
  std::vector<double> markPos, markPeriod, markRun, markOffset;
  std::vector<uint8_t> markLast;
  std::vector<double> hopIndex, hopInputPitch, hopOutputPitch, hopTargetNote, hopScore, hopAmplitude, hopFormant;
  std::vector<uint8_t> hopVoiced;

  BiquadCoeffs vibratoBandpass{};
  std::array<double, 2> vibratoBandpassState{};
  std::array<int, 12> noteState{};

  std::array<double, kStateSize> st{};
  bool firstDecode = true;
  double silentRun = 0;
  double decimationPhase = 0;
  double framePhase = 0;
  std::vector<float> pitchHistory;
  std::array<double, 64> histogram{};
  std::vector<double> scratchL, scratchR;
};

}  // namespace zent::tune::first
