/*
 * Colours one or two channels with one of nine four-band equalisers plus a body shelf, easing from
 * one setting to the next. After its first call setTargets mostly just stores the wanted values;
 * process cuts the audio into pieces on a 16-sample grid, and piece moves amount_ and body_ one
 * notch per grid step and passes the new design to MicFilter as a coefficient ramp. Two filters
 * take turns: a microphone change fades from the playing one to the other, then swaps their roles.
 * A neutral stage leaves the audio untouched.
 */
#include "engine/processors/enhancers/mic_stage.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/enhancers/preamp_model.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kChunk = 16;

enum BandType { kLowShelf, kHighShelf, kPeak };
// gain is in decibels at amount 1 and scales with the amount: 2.6 at amount 0.5 becomes 1.3 dB.
struct Band {
  BandType type;
  double frequency, q, gain;
};

// clang-format off
constexpr Band kMics[9][4] = {
    {{kLowShelf, 60, 0.7, -1}, {kPeak, 800, 1, -0.8}, {kPeak, 4200, 0.9, 2.6}, {kHighShelf, 11000, 0.7, 1.4}},
    {{kPeak, 180, 0.8, 1.6}, {kPeak, 2800, 0.7, 1.2}, {kPeak, 6500, 1.4, -0.8}, {kHighShelf, 12000, 0.6, -2}},
    {{kLowShelf, 80, 0.7, -1}, {kPeak, 300, 0.9, -0.6}, {kPeak, 5200, 1, 2}, {kHighShelf, 12500, 0.7, 3}},
    {{kLowShelf, 100, 0.7, 0.8}, {kPeak, 400, 0.8, -1}, {kPeak, 5000, 0.9, 1}, {kPeak, 12000, 0.7, 3.2}},
    {{kLowShelf, 110, 0.7, 2.2}, {kPeak, 450, 1, -1}, {kPeak, 2200, 1.1, 1.6}, {kHighShelf, 9500, 0.7, -1.6}},
    {{kLowShelf, 130, 0.7, -1.4}, {kPeak, 1200, 1, -0.5}, {kPeak, 7000, 0.6, 3.2}, {kHighShelf, 14000, 0.7, 1}},
    {{kLowShelf, 120, 0.7, -2.5}, {kPeak, 400, 0.8, 0.8}, {kPeak, 4000, 0.8, 2.6}, {kHighShelf, 9000, 0.7, -4}},
    {{kLowShelf, 200, 0.7, -3}, {kPeak, 800, 1.2, -0.8}, {kPeak, 5500, 1.1, 4}, {kHighShelf, 13000, 0.7, -4.5}},
    {{kLowShelf, 40, 0.7, 0.5}, {kPeak, 150, 0.8, 2}, {kPeak, 3000, 0.8, -1.2}, {kHighShelf, 7500, 0.6, -5}},
};
// clang-format on

// The audio-EQ-cookbook section for a band, a0 normalised away; A is
// 10^(dB/40) and alpha sin(w0) / (2 Q).
void cookbook(BandType type, double frequency, double q, double a, double rate, double* out) {
  // The cap keeps w0 below pi at low rates: at 16 kHz a 14000 Hz band is designed at 7200 Hz.
  const double w0 = 2.0 * kPi * std::min(frequency, 0.45 * rate) / rate;
  const double cw = maths::cos(w0);
  const double alpha = maths::sin(w0) / (2.0 * q);
  double b0, b1, b2, a0, a1, a2;
  if (type == kPeak) {
    b0 = 1.0 + alpha * a;
    b1 = -2.0 * cw;
    b2 = 1.0 - alpha * a;
    a0 = 1.0 + alpha / a;
    a1 = -2.0 * cw;
    a2 = 1.0 - alpha / a;
  } else {
    const double s = type == kLowShelf ? 1.0 : -1.0;  // the high shelf mirrors the cosine terms
    const double root = 2.0 * std::sqrt(a) * alpha;
    b0 = a * ((a + 1.0) - s * (a - 1.0) * cw + root);
    b1 = s * 2.0 * a * ((a - 1.0) - s * (a + 1.0) * cw);
    b2 = a * ((a + 1.0) - s * (a - 1.0) * cw - root);
    a0 = (a + 1.0) + s * (a - 1.0) * cw + root;
    a1 = -s * 2.0 * ((a - 1.0) + s * (a + 1.0) * cw);
    a2 = (a + 1.0) + s * (a - 1.0) * cw - root;
  }
  out[0] = b0 / a0;
  out[1] = b1 / a0;
  out[2] = b2 / a0;
  out[3] = a1 / a0;
  out[4] = a2 / a0;
}

// Fills 25 values, b0, b1, b2, a1, a2 for each of five sections, the last being the body shelf.
// mic must be 0 to 8, a row of kMics.
void designMicFilter(int mic, double amount, double body, double rate, double* out) {
  for (int band = 0; band < 4; ++band) {
    const Band& b = kMics[mic][band];
    cookbook(b.type, b.frequency, b.q, maths::powEs(10.0, b.gain * amount / 40.0), rate, out + 5 * band);
  }
  cookbook(kLowShelf, 140.0, 0.7, maths::powEs(10.0, std::clamp(body, -6.0, 6.0) / 40.0), rate, out + 20);
}

}  // namespace

void MicFilter::design(int m, double amount, double body, double rate) {
  mic = m;
  designMicFilter(m, amount, body, rate, current_.data());
  pending_ = 0;
}

// current_ stays at the ramp's start until process reaches its end, so a new ramp should begin
// only once the last has finished. MicStage ensures this by retargeting at phase 0 with a length
// of one chunk.
void MicFilter::retarget(double amount, double body, double rate, int length) {
  designMicFilter(mic, amount, body, rate, target_.data());
  for (int i = 0; i < kCoefficients; ++i) step_[i] = (target_[i] - current_[i]) / length;
  pending_ = length;
}

void MicFilter::process(double* left, double* right, int n, int offset) {
  double* channels[2] = {left, right};
  std::array<double, kCoefficients> c;
  for (int j = 0; j < n; ++j) {
    if (pending_ > 0) {
      // Computed from the ramp's start and the position in it, not accumulated, so the way a chunk
      // is split into calls does not change the coefficients.
      for (int i = 0; i < kCoefficients; ++i) c[i] = current_[i] + (offset + j + 1) * step_[i];
    } else {
      c = current_;
    }
    for (int ch = 0; ch < 2; ++ch) {
      if (channels[ch] == nullptr) continue;
      double x = channels[ch][j];
      for (int s = 0; s < 5; ++s) {
        const double* k = c.data() + 5 * s;
        double& z1 = states_[static_cast<size_t>(10 * ch + 2 * s)];
        double& z2 = states_[static_cast<size_t>(10 * ch + 2 * s + 1)];
        const double y = k[0] * x + z1;
        z1 = flushTiny(k[1] * x - k[3] * y + z2);
        z2 = flushTiny(k[2] * x - k[4] * y);
        x = y;
      }
      channels[ch][j] = x;
    }
  }
  if (pending_ > 0 && offset + n >= pending_) {
    current_ = target_;
    pending_ = 0;
  }
}

bool MicFilter::isSilent() const {
  return std::all_of(states_.begin(), states_.end(), [](double s) { return s == 0.0; });
}

MicStage::MicStage(double rate) : rate_(rate) {
  // About 20 ms in whole chunks: 48 kHz gives 60 chunks or 960 samples, 44.1 kHz gives 55 or 880.
  // Clamping before the cast keeps the value within int.
  length_ = kChunk * std::max(1, static_cast<int>(std::clamp(roundHalfUp(0.02 * rate / kChunk), 1.0, 1e8)));
}

// Designs the incoming filter at the present amount_ and body_, not their targets, so that both
// filters glide on together during the fade.
void MicStage::startCrossfade(int mic) {
  other().design(mic, amount_, body_, rate_);
  other().clearStates();
  fading_ = true;
  position_ = 0;
}

void MicStage::setTargets(int mic, double amount, double body) {
  micTarget_ = mic;
  amountTarget_ = amount;
  bodyTarget_ = body;
  if (!initialised_) {
    amount_ = amount;
    body_ = body;
    playing().design(mic, amount_, body_, rate_);
    playing().clearStates();
    neutral_ = amount == 0.0 && body == 0.0;
    initialised_ = true;
    return;
  }
  // During a fade only micTarget_ is noted, and piece picks it up when the fade ends. A neutral
  // stage is inaudible, so it can change microphone without a fade.
  if (!fading_ && micTarget_ != playing().mic) {
    if (neutral_) {
      playing().design(micTarget_, 0.0, 0.0, rate_);
    } else {
      startCrossfade(micTarget_);
    }
  }
}

bool MicStage::idle() const {
  const MicFilter& f = filters_[playing_];
  return !fading_ && amount_ == amountTarget_ && body_ == bodyTarget_ && (neutral_ || f.isSilent());
}

void MicStage::clearStates() {
  for (MicFilter& f : filters_) f.clearStates();
}

void MicStage::process(double* left, double* right, int frames) {
  for (int at = 0; at < frames;) {
    // No piece crosses a chunk boundary or the end of a fade. From phase_ 10, 30 frames run as 6,
    // 16 and 8.
    int n = std::min(kChunk - phase_, frames - at);
    if (fading_) n = std::min(n, length_ - position_);
    piece(left + at, right != nullptr ? right + at : nullptr, n);
    at += n;
  }
}

void MicStage::piece(double* left, double* right, int n) {
  // One notch per 16 samples: amount from 0 to 1 takes 64 chunks, or 1024 samples, and body from 0
  // to 6 takes 48, or 768.
  if (phase_ == 0 && (amount_ != amountTarget_ || body_ != bodyTarget_)) {
    amount_ = amount_ < amountTarget_ ? std::min(amount_ + 1.0 / 64.0, amountTarget_)
                                      : std::max(amount_ - 1.0 / 64.0, amountTarget_);
    body_ = body_ < bodyTarget_ ? std::min(body_ + 0.125, bodyTarget_) : std::max(body_ - 0.125, bodyTarget_);
    playing().retarget(amount_, body_, rate_, kChunk);
    if (fading_) other().retarget(amount_, body_, rate_, kChunk);
    neutral_ = false;
  }
  const int offset = phase_;
  phase_ = (phase_ + n) & (kChunk - 1);
  if (fading_) {
    double* channels[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
      // playing() filters in place, so the input is copied first for the other filter.
      if (channels[c] != nullptr) std::copy_n(channels[c], n, scratch_[c].data());
    }
    playing().process(left, right, n, offset);
    other().process(scratch_[0].data(), right != nullptr ? scratch_[1].data() : nullptr, n, offset);
    for (int c = 0; c < 2; ++c) {
      if (channels[c] == nullptr) continue;
      for (int j = 0; j < n; ++j) {
        // Reaches exactly 1 on the fade's last sample, so the swap below continues from the
        // incoming filter alone.
        const double mix = static_cast<double>(position_ + j + 1) / length_;
        channels[c][j] += (scratch_[c][j] - channels[c][j]) * mix;
      }
    }
    position_ += n;
    if (position_ >= length_) {
      fading_ = false;
      playing().clearStates();
      playing_ = 1 - playing_;
      // The target may have moved during the fade, even back to the microphone just left; that
      // starts another fade.
      if (micTarget_ != playing().mic) {
        if (neutral_) {
          playing().design(micTarget_, 0.0, 0.0, rate_);
        } else {
          startCrossfade(micTarget_);
        }
      }
    }
    return;
  }
  if (neutral_) return;
  playing().process(left, right, n, offset);
  // Bypassing waits for a chunk boundary, where the last ramp is complete, and for states of
  // exactly zero, so no filter tail is cut off.
  if (phase_ == 0 && amount_ == 0.0 && amountTarget_ == 0.0 && body_ == 0.0 && bodyTarget_ == 0.0 &&
      playing().isSilent()) {
    neutral_ = true;
  }
}

}  // namespace zent::dsp
