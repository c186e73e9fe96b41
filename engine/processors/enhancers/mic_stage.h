// The microphone emulation of "zent-pre-prime": nine microphone curves of
// four bands each plus a low "body" shelf, five biquads in series per
// channel. Amount and body glide in 16-sample chunks (1/64 of the amount and
// 0.125 dB of body per chunk, coefficients interpolated across each chunk);
// a change of microphone crossfades linearly between two filters over
// 20 ms. A stage at amount 0 and body 0 whose filter has rung out is
// neutral and costs nothing. The chunks lie on a grid of 16 samples counted
// across calls, so the output does not depend on how blocks are cut.
//
// Construction allocates; everything else is real-time safe. Designs use
// the maths facade.
#pragma once

#include <array>

namespace zent::dsp {

class MicFilter {
 public:
  static constexpr int kCoefficients = 25;  // five sections of b0, b1, b2, a1, a2

  int mic = 0;

  // Designs for microphone m at the amount (0..1) and body (dB) and takes
  // the coefficients at once.
  void design(int m, double amount, double body, double rate);
  // Designs into the target, reached at the end of the next chunk of length
  // samples.
  void retarget(double amount, double body, double rate, int length);
  // Runs n samples of one or two channels (right may be null) in place,
  // starting offset samples into the current chunk.
  void process(double* left, double* right, int n, int offset);
  bool isSilent() const;
  void clearStates() { states_.fill(0.0); }

 private:
  std::array<double, kCoefficients> current_{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::array<double, kCoefficients> target_{}, step_{};
  int pending_ = 0;
  std::array<double, 20> states_{};  // per channel, per section: z1, z2
};

class MicStage {
 public:
  explicit MicStage(double rate);

  // Applies new targets (mic 0..8, amount 0..1, body -6..6 dB).
  void setTargets(int mic, double amount, double body);
  // Whether a silent block may skip the stage entirely.
  bool idle() const;
  // Runs the stage on one or two channels in place.
  void process(double* left, double* right, int frames);
  // Zeroes both filters' states.
  void clearStates();

  bool neutral() const { return neutral_; }

 private:
  MicFilter& playing() { return filters_[playing_]; }
  MicFilter& other() { return filters_[1 - playing_]; }
  void startCrossfade(int mic);
  // Runs n samples that lie within one chunk, from phase_ on.
  void piece(double* left, double* right, int n);

  double rate_;
  std::array<MicFilter, 2> filters_;
  int playing_ = 0;
  int length_;  // crossfade samples, a multiple of 16
  int position_ = 0;
  int phase_ = 0;  // samples into the current 16-sample chunk
  bool fading_ = false;
  double amount_ = 0.0, amountTarget_ = 0.0, body_ = 0.0, bodyTarget_ = 0.0;
  int micTarget_ = 0;
  bool initialised_ = false, neutral_ = true;
  std::array<double, 16> scratch_[2]{};
};

}  // namespace zent::dsp
