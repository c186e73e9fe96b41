// Four small live processors that give synthetic sessions a fixed, realistic
// load without the registry's processors: a three-band equaliser, a peak
// compressor, a smoothed gain and a delay. Their arithmetic never changes, so
// every run costs the same.
//
// They keep memory for at most two channels: prepare takes any count above 2
// as 2. process allocates nothing (the delay line is sized in prepare) and
// accepts the same planes as input and output. Like every live processor,
// all operations but prepare run on the engine's audio threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/stream/processor.h"

namespace zent::engine::live {

// Three peaking bands in series: 120 Hz, 1500 Hz and 9000 Hz, Q 0.9.
// Parameter 0, 1 or 2 sets that band's gain in dB.
class EqStandIn final : public Processor {
 public:
  void prepare(int32_t maxFrames, int32_t channels, double rate) override;
  void process(const double* const* inputs, double* const* outputs, int32_t frames) override;
  void setParameter(int32_t id, double value) override;
  bool isIdle() const override;

 private:
  void computeBand(int32_t band);

  double rate_ = 48000.0;
  int32_t channels_ = 2;
  std::array<double, 3> gainDb_{3.0, -2.0, 1.5};
  std::array<std::array<double, 5>, 3> coeffs_{};   // b0, b1, b2, a1, a2
  std::array<std::array<double, 6>, 2> state_{};    // per channel: s1, s2 per band
};

// 4:1 above the threshold (parameter, any id: dB), no knee, no make-up.
class CompStandIn final : public Processor {
 public:
  void prepare(int32_t maxFrames, int32_t channels, double rate) override;
  void process(const double* const* inputs, double* const* outputs, int32_t frames) override;
  void setParameter(int32_t id, double value) override;
  bool isIdle() const override;

 private:
  int32_t channels_ = 2;
  double attack_ = 0.0;
  double release_ = 0.0;
  double envelope_ = 0.0;
  double thresholdDb_ = -18.0;
};

// A gain that glides to its target (parameter, any id: linear gain).
class GainStandIn final : public Processor {
 public:
  void prepare(int32_t maxFrames, int32_t channels, double rate) override;
  void process(const double* const* inputs, double* const* outputs, int32_t frames) override;
  void setParameter(int32_t id, double value) override;
  bool isIdle() const override;

 private:
  int32_t channels_ = 2;
  double target_ = 0.9;
  double current_ = 0.9;
  double smoothing_ = 0.0;
};

// The dry signal plus one copy `length` frames later, scaled by the wet
// level (parameter, any id); no feedback.
class DelayStandIn final : public Processor {
 public:
  explicit DelayStandIn(int32_t length) : length_(length < 1 ? 1 : length) {}

  void prepare(int32_t maxFrames, int32_t channels, double rate) override;
  void process(const double* const* inputs, double* const* outputs, int32_t frames) override;
  void setParameter(int32_t id, double value) override;
  bool isIdle() const override;

  int32_t length() const { return length_; }

 private:
  int32_t length_;
  double wet_ = 0.35;
  int32_t channels_ = 2;
  std::vector<double> buffer_;  // channel c holds [c * length, (c + 1) * length)
  int32_t writeIndex_ = 0;
  int32_t silentRun_ = 0;
};

}  // namespace zent::engine::live
