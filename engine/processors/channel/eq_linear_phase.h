// The linear-phase engine of the equaliser: every static band's magnitude
// response becomes a zero-phase FIR (a pair, or a 2 x 2 matrix when mid or
// side bands are on), run by uniformly partitioned overlap-save convolution.
//
// Sizes, with s = 0 up to 50 kHz, 1 above 50 kHz and 2 above 100 kHz:
// block B = 256 * 2^s, FIR length L = {4096, 8192, 16384}[resolution] * 2^s.
// The audio, the detector copies and the key copies all come out L / 2
// samples late; latencyFor gives that figure.
//
// Filter changes are collected and applied at a block boundary at most once
// every 8 blocks, with a linear crossfade over one block. A resolution change
// resets the engine and designs at once.
//
// prepare allocates (and reports memory exhaustion as a sentence); update,
// process and reset never allocate or lock and run on the rendering thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "engine/foundations/filters/eq_band.h"

namespace zent::dsp {

class EqLinearPhase {
 public:
  // The delay for a resolution setting ("lres", non-finite counts as 1) at a
  // rate.
  static int latencyFor(double lres, double rate);

  // Builds the plans and sizes every buffer for the largest FIR. False with
  // a sentence when memory runs out or a plan cannot be made; the owner then
  // outputs silence.
  bool prepare(double rate, std::string& error);
  // The heap bytes prepare holds at a rate.
  static size_t bytesFor(double rate);
  // Takes the band records (switched-on static bands go into the FIRs), the
  // soloed band (-1 none; while soloing the FIRs are flat) and "lres".
  void update(const EqBandRecord* bands, int soloIndex, double lres);
  // Replaces the six signals of n samples by their filtered (audio) or
  // delayed (detector, key) values.
  void process(double* left, double* right, double* detectorLeft, double* detectorRight,
               double* keyLeft, double* keyRight, int n);
  // Drops the audio and tails held inside.
  void reset();
  // Samples in a row whose input and key were all exactly 0.
  double zeroRun() const { return zeroRun_; }
  // Input samples needed to flush the engine: 2B + L.
  double drainLength() const { return 2.0 * B_ + L_; }

 private:
  void design(int slot);
  void buildPartitions(int slot, int fir);
  void processBlock();
  void convolve(int slot, double* outLeft, double* outRight);
  double* firRe(int slot, int fir, int partition);
  double* firIm(int slot, int fir, int partition);
  // Doubles from one partition's spectrum to the next: B + 1 bins, padded so
  // that every partition starts on a cache line.
  size_t row() const { return cacheLineRow(static_cast<size_t>(B_) + 1); }

  double rate_ = 48000.0;
  int scale_ = 1;  // 2^s
  int B_ = 256;
  int N_ = 16384;
  int resolution_ = -1;
  int L_ = 0;
  int P_ = 0;
  int g_ = 0;
  int maxP_ = 0;

  std::unique_ptr<RealFft> firFft_[3];
  std::unique_ptr<RealFft> blockFft_;
  std::vector<double> cos_, sin_;
  std::vector<double> power_[5];
  AlignedDoubles magnitude_, zeroImag_, timeResponse_;
  std::vector<double> window_;

  int cachedSections_[kEqMaxDesignedBands];
  double cascade_[kEqMaxDesignedBands][kEqBandMaxSections * 5];
  double cache_[kEqMaxDesignedBands][7];  // inFir, f, g, q, s, sl, p
  double cachedSolo_ = 0.0;

  // [slot][fir][re/im] of maxP rows of row() values each.
  AlignedDoubles spectra_;
  bool slotUsesMatrix_[2] = {false, false};
  int currentSlot_ = 0;
  AlignedDoubles fdlLeftRe_, fdlLeftIm_, fdlRightRe_, fdlRightIm_;  // maxP rows each
  int fdlIndex_ = 0;
  AlignedDoubles inLeft_, inRight_;
  std::vector<double> outLeft_, outRight_, oldLeft_, oldRight_;
  AlignedDoubles accLeftRe_, accLeftIm_, accRightRe_, accRightIm_, timeScratch_;
  std::vector<double> specRe_, specIm_;
  int inputPosition_ = 0;
  std::vector<double> dryDetLeft_, dryDetRight_, dryKeyLeft_, dryKeyRight_;
  int delayIndex_ = 0;

  bool pending_ = false;
  int blocksSinceDesign_ = 8;
  bool designNow_ = true;
  double zeroRun_ = 0.0;
};

}  // namespace zent::dsp
