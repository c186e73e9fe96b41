/*
 * Implements an equaliser, a compressor, a gain and a delay in plain double arithmetic, one sample
 * at a time. prepare has to run before process, as it sets the channel count and what depends on
 * the rate or the delay length. process carries its state over from block to block, setParameter
 * changes a value that later blocks use, and isIdle judges by the stored state alone, without
 * seeing the input.
 */
#include "engine/live/synthetic/stand_ins.h"

#include <cmath>
#include <numbers>

namespace zent::engine::live {
namespace {

constexpr double kBandHz[3] = {120.0, 1500.0, 9000.0};
constexpr double kTiny = 1e-30;

// The placeholders keep memory for one or two channels.
int32_t heldChannels(int32_t channels) { return channels < 1 ? 1 : (channels > 2 ? 2 : channels); }

// Decaying state would otherwise linger in ever smaller values, slow to compute with once
// denormal, and reach the exact zero that isIdle tests for much later. A NaN fails the comparison
// and passes through.
double flushTiny(double v) { return std::fabs(v) < kTiny ? 0.0 : v; }

}  // namespace

// --- EqStandIn ----------------------------------------------------------------

void EqStandIn::computeBand(int32_t band) {
  // Peaking bell of the audio equaliser cookbook, Q 0.9 (alpha = sin w / 1.8).
  const double a = std::pow(10.0, gainDb_[band] / 40.0);
  const double w = 2.0 * std::numbers::pi * kBandHz[band] / rate_;
  const double alpha = std::sin(w) / 1.8;
  // Dividing by a0 here spares process a division per sample. At 0 dB a is 1, so b0 becomes 1, b1
  // equals a1, b2 equals a2, and the band leaves the signal unchanged.
  const double a0 = 1.0 + alpha / a;
  auto& c = coeffs_[band];
  c[0] = (1.0 + alpha * a) / a0;
  c[1] = -2.0 * std::cos(w) / a0;
  c[2] = (1.0 - alpha * a) / a0;
  c[3] = -2.0 * std::cos(w) / a0;
  c[4] = (1.0 - alpha / a) / a0;
}

void EqStandIn::prepare(int32_t, int32_t channels, double rate) {
  rate_ = rate;
  channels_ = heldChannels(channels);
  for (int32_t band = 0; band < 3; ++band) computeBand(band);
  for (auto& s : state_) s.fill(0.0);
}

void EqStandIn::process(const double* const* inputs, double* const* outputs, int32_t frames) {
  if (frames < 1) return;
  for (int32_t ch = 0; ch < channels_; ++ch) {
    const double* in = inputs[ch];
    double* out = outputs[ch];
    for (int32_t band = 0; band < 3; ++band) {
      const auto& c = coeffs_[band];
      const double b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
      double s1 = state_[ch][band * 2];
      double s2 = state_[ch][band * 2 + 1];
      for (int32_t i = 0; i < frames; ++i) {
        // The input is read before out[i] is written, which lets both be the same plane.
        const double x = in[i];
        const double y = b0 * x + s1;
        s1 = s2 + (b1 * x - a1 * y);
        s2 = b2 * x - a2 * y;
        s1 = flushTiny(s1);
        s2 = flushTiny(s2);
        out[i] = y;
      }
      state_[ch][band * 2] = s1;
      state_[ch][band * 2 + 1] = s2;
      in = out;  // the later bands run in place
    }
  }
}

void EqStandIn::setParameter(int32_t id, double value) {
  // As unsigned, a negative id becomes a huge number, so one comparison rejects both -1 and 3.
  if (static_cast<uint32_t>(id) > 2) return;
  gainDb_[id] = value;
  computeBand(id);
}

bool EqStandIn::isIdle() const {
  for (const auto& s : state_)
    for (double v : s)
      if (v != 0.0) return false;  // NaN state is never idle
  return true;
}

// --- CompStandIn --------------------------------------------------------------

void CompStandIn::prepare(int32_t, int32_t channels, double rate) {
  channels_ = heldChannels(channels);
  // Time constants of 2 ms and 100 ms: at 48000 Hz the factors are about 0.98964 and 0.99979 per
  // sample.
  attack_ = std::exp(-1.0 / (0.002 * rate));
  release_ = std::exp(-1.0 / (0.1 * rate));
  envelope_ = 0.0;
}

void CompStandIn::process(const double* const* inputs, double* const* outputs, int32_t frames) {
  if (frames < 1) return;
  const double threshold = std::pow(10.0, thresholdDb_ / 20.0);
  for (int32_t i = 0; i < frames; ++i) {
    double level = std::fabs(inputs[0][i]);
    if (channels_ >= 2) level = std::fmax(level, std::fabs(inputs[1][i]));  // fmax skips a NaN
    const double k = level > envelope_ ? attack_ : release_;
    envelope_ = flushTiny((envelope_ - level) * k + level);
    // The exponent is 1/4 - 1: an envelope 12 dB over the threshold is cut by 9 dB and comes out 3
    // dB over. Both channels get the same gain, so their balance is kept.
    const double gain = envelope_ > threshold ? std::pow(envelope_ / threshold, -0.75) : 1.0;
    for (int32_t ch = 0; ch < channels_; ++ch) outputs[ch][i] = inputs[ch][i] * gain;
  }
}

void CompStandIn::setParameter(int32_t, double value) { thresholdDb_ = value; }

bool CompStandIn::isIdle() const { return envelope_ == 0.0; }

// --- GainStandIn --------------------------------------------------------------

void GainStandIn::prepare(int32_t, int32_t channels, double rate) {
  channels_ = heldChannels(channels);
  smoothing_ = 1.0 - std::exp(-1.0 / (0.01 * rate));
}

void GainStandIn::process(const double* const* inputs, double* const* outputs, int32_t frames) {
  if (frames < 1) return;
  for (int32_t i = 0; i < frames; ++i) {
    if (!(current_ == target_)) {  // also when either is NaN
      current_ += (target_ - current_) * smoothing_;
      // The glide only creeps towards its target; the snap makes the two equal, as isIdle
      // requires.
      if (std::fabs(target_ - current_) < 1e-12) current_ = target_;
    }
    for (int32_t ch = 0; ch < channels_; ++ch) outputs[ch][i] = inputs[ch][i] * current_;
  }
}

void GainStandIn::setParameter(int32_t, double value) { target_ = value; }

bool GainStandIn::isIdle() const { return target_ == current_; }

// --- DelayStandIn -------------------------------------------------------------

void DelayStandIn::prepare(int32_t, int32_t channels, double) {
  channels_ = heldChannels(channels);
  // Room for two channels is kept even for mono, with the second channel starting at length_.
  buffer_.assign(2 * static_cast<size_t>(length_), 0.0);
  writeIndex_ = 0;
  // The line holds only zeros now, so it counts as idle from the start.
  silentRun_ = length_;
}

void DelayStandIn::process(const double* const* inputs, double* const* outputs, int32_t frames) {
  if (frames < 1 || buffer_.empty()) return;
  for (int32_t i = 0; i < frames; ++i) {
    bool silent = true;
    for (int32_t ch = 0; ch < channels_; ++ch) {
      double& slot = buffer_[writeIndex_ + static_cast<size_t>(ch) * length_];
      const double x = inputs[ch][i];
      // The slot still holds the sample from length_ frames ago, so it must be read before x
      // replaces it.
      const double d = slot;
      slot = x;
      outputs[ch][i] = d * wet_ + x;
      if (x != 0.0) silent = false;
    }
    // After length_ silent frames in a row every sample in use has been overwritten with zero. The
    // count stops there, so a long silence cannot overflow it.
    silentRun_ = silent ? (silentRun_ < length_ ? silentRun_ + 1 : length_) : 0;
    if (++writeIndex_ == length_) writeIndex_ = 0;
  }
}

void DelayStandIn::setParameter(int32_t, double value) { wet_ = value; }

bool DelayStandIn::isIdle() const { return silentRun_ >= length_; }

}  // namespace zent::engine::live
