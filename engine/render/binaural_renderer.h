// BinauralRenderer: a stereo, 5.1, 7.1 or 7.1.4 bed to two headphone
// channels, frame by frame.
//
// Each input channel feeds one of 13 virtual loudspeakers (head_responses.h);
// each loudspeaker is convolved with its two ear filters (uniformly
// partitioned overlap-save, 4 partitions of N) and the results summed. An
// optional small room goes into the feeds first: six image-source
// reflections per loudspeaker and an eight-line feedback delay network. The
// room amount (0 dry, 1 full) glides over 20 ms; a gain found at prepare
// keeps the K-weighted loudness of a source equal with the room on and off.
//
// Channel mapping: 2 -> L R; 6 -> L R C (LFE dropped) Ls Rs; 8 -> L R C -
// Lss Rss Lrs Rrs; 12 -> as 8, then Ltf Rtf Ltr Rtr. Any other count is
// silence. Output frame i + latency() carries input frame i.
//
// Calling order: prepare, set roomAmount, reset, processFrame per frame in
// time order, release. prepare allocates; reset and processFrame never allocate, lock or fail. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundations/fft/fft.h"

namespace zent::engine {

class BinauralRenderer {
 public:
  // Sets up for the rate (8000 Hz at least), designs the filters and the
  // room, calibrates the room gain and resets. Keeps the room amount.
  // False only when memory runs out (then release before dropping it).
  bool prepare(int32_t rate);
  // Clears all history; the current room amount jumps to the target.
  void reset();
  // Frees every buffer; only prepare may follow.
  void release();

  int32_t latency() const { return lead_ + n_; }

  // Room amount target: 1 for the full room, 0 dry. May change any time.
  double roomAmount = 1.0;

  void processFrame(const double* frame, int32_t channels, double& left, double& right);

 private:
  struct Reflection {
    int32_t target;
    int32_t delay;
    double gain;
  };

  void designSpeakerFilters();
  void designRoom();
  void calibrateRoomGain();
  void tickLateReverb(double x, double* out);
  void processRoom(double* feeds);
  void processFeeds(double* feeds, double& left, double& right);
  void convolveBlock();
  // Doubles from one spectrum of N + 1 bins to the next in the filter and
  // input tables, so that each starts on a cache line.
  size_t spectrumRow() const { return dsp::cacheLineRow(static_cast<size_t>(n_) + 1); }

  int32_t rate_ = 0;
  int32_t n_ = 0;  // block size; the FFT is 2N long
  int32_t lead_ = 0;
  int32_t filterLength_ = 0;
  double k_ = 1.0;
  std::unique_ptr<dsp::RealFft> fft_;

  std::vector<double> filters_;              // 26 x filterLength, speaker s ear e at row 2s + e
  dsp::AlignedDoubles filterRe_, filterIm_;  // 104 x spectrumRow(), order s, e, p
  dsp::AlignedDoubles windows_;              // 13 x 2N
  dsp::AlignedDoubles inputRe_, inputIm_;    // 13 x 4 slots x spectrumRow()
  std::vector<uint8_t> silent_;              // 13 x 4
  int32_t blockPos_ = 0;
  int32_t ringSlot_ = 0;
  dsp::AlignedDoubles accRe_, accIm_;  // N + 1
  dsp::AlignedDoubles inverse_;        // 2N
  std::vector<double> outBlock_;       // left N, right N

  std::vector<Reflection> reflections_;  // 13 x 6
  int32_t l1_ = 0;
  std::vector<double> early_;  // 13 x L1
  std::vector<double> send_;   // L1
  int32_t earlyPos_ = 0;
  int32_t preDelay_ = 0;

  int32_t lateLength_[8] = {};
  double lateDecay_[8] = {};
  int32_t l2_ = 0;
  std::vector<double> late_;  // 8 x L2
  int32_t latePos_ = 0;
  double lateState_[8] = {};
  double lateOutGain_[8] = {};
  double lateGain_ = 0.0;

  double earlyCoef_ = 0.0;
  double lateCoef_ = 0.0;
  double earlyState_[13] = {};

  double roomGain_ = 1.0;
  double current_ = 1.0;
  double glide_ = 0.0;
};

}  // namespace zent::engine
