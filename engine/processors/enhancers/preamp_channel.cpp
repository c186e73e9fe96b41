/*
 * Shapes one channel by driving up to two preamp slots with smoothed gains. Configuring sets
 * targets and decides whether a changed model is loaded at once, warmed up or postponed; the first
 * call snaps the smoothers and belongs before the first block. Processing goes in chunks: one pass
 * computes the gains and silence flags per sample, the next runs the slots over stretches of equal
 * state, and the last adds noise and output gain. The skip path is for a channel that reports
 * itself quiescent, and must keep the gain history and silence count moving as processing would.
 */
#include "engine/processors/enhancers/preamp_channel.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"

namespace zent::dsp {
namespace {

constexpr double kPi = 3.141592653589793;
// Must be a power of two for the index masks, equal the size of gainRing_ and exceed the largest
// latency.
constexpr int kRing = 256;

// A count of samples: x rounded (halves up), kept within 1 .. 2^30.
int sampleCount(double x) { return static_cast<int>(std::clamp(roundHalfUp(x), 1.0, 1073741824.0)); }

// Applied before clamping, because std::clamp lets NaN through and converting NaN to int is
// undefined.
double finiteOr(double x, double fallback) { return std::isfinite(x) ? x : fallback; }

// Moves x toward target by the slew factor without passing it.
double slewToward(double x, double target, double slew, double inverseSlew) {
  // The steps are factors, so x must stay above zero to move at all. Landing exactly on the target
  // is what lets isQuiescent compare with ==.
  return x < target ? std::min(x * slew, target) : std::max(x * inverseSlew, target);
}

// Rises from 0 at j = 0 through 0.5 at half the length to 1 at j = length.
double raisedCosine(int j, int length) { return 0.5 - 0.5 * maths::cos(kPi * j / length); }

}  // namespace

uint32_t preampSeed(double x) { return std::isfinite(x) ? maths::toUint32(roundHalfUp(x)) : 0u; }

PreampChannel::PreampChannel(double rate) {
  for (auto& slot : slots_) slot = std::make_unique<PreampSlot>(rate);
  warmUpLength_ = sampleCount(0.08 * rate);
  crossfadeLength_ = sampleCount(0.025 * rate);
  warmUpWindow_ = sampleCount(warmUpLength_ / 2.0);
  silenceLimit_ = sampleCount(0.5 * rate);
  // One factor of ten per tenth of a second, or 200 dB per second: at 48 kHz the pad takes 4800
  // samples to go from 1 to 0.1.
  slew_ = maths::powEs(10.0, 10.0 / rate);
  inverseSlew_ = 1.0 / slew_;
  polarityStep_ = 2.0 / sampleCount(0.01 * rate);
  gainRing_.fill(1.0);
}

// Reads the stored model, filter, load, seed and engine, so configure must store new values before
// calling this.
void PreampChannel::configureSlot(PreampSlot& slot) {
  slot.configure(preampModels[static_cast<size_t>(model_)], highPass_, loadOff_, seed_, engine_);
  slot.reset();
}

void PreampChannel::fillGainRing(double value) { gainRing_.fill(value); }

void PreampChannel::configure(const PreampParams& p) {
  const double engineValue = std::isfinite(p.engine) ? roundHalfUp(p.engine) : 1.0;
  const int engine = engineValue == 2.0 ? 2 : engineValue == 3.0 ? 3 : 1;
  const int model = static_cast<int>(std::clamp(roundHalfUp(finiteOr(p.model, 0.0)), 0.0, 5.0));
  const int highPass = static_cast<int>(std::clamp(roundHalfUp(finiteOr(p.hpf, 0.0)), 0.0, 4.0));
  // The load is on only for a model that has the switch and a finite z below 0.5.
  const bool loadOff = !(preampModels[static_cast<size_t>(model)].loadSwitch && std::isfinite(p.z) && p.z < 0.5);
  const uint32_t seed = preampSeed(p.seed);
  const double gain = maths::powEs(10.0, std::clamp(finiteOr(p.gain, 0.0), -24.0, 48.0) / 20.0);
  padTarget_ = std::isfinite(p.pad) && p.pad > 0.5 ? 0.1 : 1.0;
  polarityTarget_ = std::isfinite(p.polarity) && p.polarity > 0.5 ? -1.0 : 1.0;
  noiseTarget_ = std::isfinite(p.noise) && p.noise > 0.5 ? 1.0 : 0.0;
  const double out = maths::powEs(10.0, std::clamp(finiteOr(p.out, 0.0), -24.0, 24.0) / 20.0);

  if (configured_) {
    // Starts a ramp only on a real change; restarting it on each call would keep pushing its end
    // back.
    if (out != out_.target) out_.start(out);
    if (gain != gain_.target) gain_.start(gain);
  } else {
    gain_ = Glide{gain, gain, 0.0, 0};
    drive_ = gain;
    pad_ = padTarget_;
    polarity_ = polarityTarget_;
    noise_ = noiseTarget_;
    out_ = Glide{out, out, 0.0, 0};
    fillGainRing(gain * pad_);
    // The generator would stay at zero for ever if seeded with zero, which the exclusive-or gives
    // for this one seed, so that case starts from 1. Later seed changes reach the slots but not
    // this generator.
    random_ = seed == 0x5BD1E995u ? 1u : (seed ^ 0x5BD1E995u) * 0x2545F491u;
  }

  // Compared before the new values are stored below.
  const bool modelChanged = model != model_ || highPass != highPass_ || loadOff != loadOff_ || seed != seed_;
  model_ = model;
  highPass_ = highPass;
  loadOff_ = loadOff;
  seed_ = seed;

  if (!configured_ || engine != engine_) {
    engine_ = engine;
    latency_ = engine == 1 ? PreampShaper::kSingleRateLatency : PreampShaper::kOversampledLatency;
    configureSlot(playing());
    if (configured_) {
      // An engine change abandons any warm-up or crossfade. The ring is refilled with the present
      // gain because the latency used to look back into it has changed.
      state_ = 0;
      pending_ = false;
      fillGainRing(drive_ * pad_);
    }
    configured_ = true;
  } else if (modelChanged) {
    // During a crossfade both slots are heard, so neither can be reloaded yet. In warm-up the idle
    // slot is still unheard and simply starts over with the newest settings. After long silence
    // the gate is shut, so the playing slot can change without a click.
    if (state_ == 2) {
      pending_ = true;
    } else if (state_ == 0 && silent_ > silenceLimit_) {
      configureSlot(playing());
    } else {
      startWarmUp();
    }
  }
}

void PreampChannel::startWarmUp() {
  configureSlot(idle());
  state_ = 1;
  left_ = warmUpLength_;
  pending_ = false;
}

void PreampChannel::process(const double* input, double* output, int frames) {
  for (int done = 0; done < frames; done += kChunk) {
    const int n = std::min(kChunk, frames - done);
    processChunk(input != nullptr ? input + done : nullptr, output + done, n);
  }
}

void PreampChannel::processChunk(const double* input, double* output, int n) {
  bool noisy = false;
  for (int k = 0; k < n; ++k) {
    const double f = gain_.advance();
    drive_ = slewToward(drive_, f, slew_, inverseSlew_);
    pad_ = slewToward(pad_, padTarget_, slew_, inverseSlew_);
    const double s = drive_ * pad_;
    product_[k] = s;
    gainRing_[static_cast<size_t>(gainIndex_)] = s;
    // Looks up the gain of latency_ samples ago, to match the delay through the slot. The mask
    // wraps negative indices: at index 5 with latency 12, -7 becomes 249.
    inverse_[k] = 1.0 / gainRing_[static_cast<size_t>((gainIndex_ - latency_) & (kRing - 1))];
    gainIndex_ = (gainIndex_ + 1) & (kRing - 1);
    if (polarity_ != polarityTarget_) {
      polarity_ = polarity_ < polarityTarget_ ? std::min(polarity_ + polarityStep_, polarityTarget_)
                                              : std::max(polarity_ - polarityStep_, polarityTarget_);
    }
    const double x = input != nullptr ? input[k] : 0.0;
    scaled_[k] = polarity_ * x;
    // Tests the raw input, since the polarity factor passes through zero while it flips.
    silent_ = std::fabs(x) > 1e-10 ? 0 : silent_ + 1;
    active_[k] = silent_ <= silenceLimit_;
    if (noise_ != noiseTarget_) {
      noise_ += noise_ < noiseTarget_ ? 1.0 / 480.0 : -1.0 / 480.0;
      // Snaps to the target because repeated additions of 1/480 do not land exactly on 0 or 1.
      if (noise_ < 0.0 || noise_ > 1.0 || std::fabs(noise_ - noiseTarget_) < 1e-9) noise_ = noiseTarget_;
    }
    noisy = noisy || noise_ > 0.0;
    noiseScale_[k] = noise_ / pad_;
  }

  for (int a = 0; a < n;) {
    int b = a + 1;
    while (b < n && active_[b] == active_[a]) ++b;
    // Ends the stretch where the warm-up or crossfade ends, so a state change never falls inside
    // one. left_ is at least 1 whenever the state is not 0.
    if (state_ != 0) b = std::min(b, a + left_);
    const int length = b - a;
    if (!active_[a]) {
      std::fill(h_.begin() + a, h_.begin() + b, 0.0);
      std::fill(i_.begin() + a, i_.begin() + b, 0.0);
    } else if (state_ == 0) {
      playing().process(scaled_.data(), a, length, h_.data(), product_.data(), inverse_.data());
    } else if (state_ == 1) {
      playing().process(scaled_.data(), a, length, h_.data(), product_.data(), inverse_.data());
      const int elapsed = warmUpLength_ - left_;
      for (int k = a; k < b; ++k) {
        // Counts from 1. The input fades in over the first half of the warm-up and is at full
        // level for the rest, so the slot has settled before it is heard.
        const int j = elapsed + (k - a) + 1;
        warm_[k] = j < warmUpWindow_ ? scaled_[k] * raisedCosine(j, warmUpWindow_) : scaled_[k];
      }
      idle().process(warm_.data(), a, length, i_.data(), product_.data(), inverse_.data());
    } else {
      playing().process(scaled_.data(), a, length, h_.data(), product_.data(), inverse_.data());
      idle().process(scaled_.data(), a, length, i_.data(), product_.data(), inverse_.data());
    }
    const double amplitude = playing().noiseAmplitude();
    if (state_ == 2) {
      const double other = idle().noiseAmplitude();
      for (int k = a; k < b; ++k) {
        // The last step reaches j = crossfadeLength_ and c = 1, so the new slot already stands
        // alone when the roles swap.
        const double c = raisedCosine(++phase_, crossfadeLength_);
        j_[k] = h_[k] + (i_[k] - h_[k]) * c;
        noiseScale_[k] *= amplitude + c * (other - amplitude);
      }
    } else {
      for (int k = a; k < b; ++k) {
        j_[k] = h_[k];
        noiseScale_[k] *= amplitude;
      }
    }
    if (state_ != 0) {
      // Counts down through gated stretches too, so a change completes even in silence.
      left_ -= length;
      if (left_ == 0 && state_ == 1) {
        state_ = 2;
        left_ = crossfadeLength_;
        phase_ = 0;
      } else if (left_ == 0 && state_ == 2) {
        playing_ = 1 - playing_;
        state_ = 0;
        if (pending_) startWarmUp();
      }
    }
    a = b;
  }

  if (noisy) {
    for (int k = 0; k < n; ++k) {
      random_ ^= random_ << 13;
      random_ ^= random_ >> 17;
      random_ ^= random_ << 5;
      // Scales the 32-bit value by 2^-31 into the range between -1 and 1; the next line low-passes
      // it for the rumble part of the noise.
      const double white = random_ * 4.656612873077393e-10 - 1.0;
      lowNoise_ += (white - lowNoise_) * 0.004;
      output[k] = ((5.0 * lowNoise_ + 0.94 * white) * noiseScale_[k] + j_[k]) * out_.advance();
    }
  } else {
    for (int k = 0; k < n; ++k) output[k] = j_[k] * out_.advance();
  }
}

bool PreampChannel::isQuiescent() const {
  // At exactly silenceLimit_ the next quiet sample would already be gated, so >= agrees with the
  // <= in processChunk. The smoothers must have arrived because skipSilent does not advance them.
  return state_ == 0 && silent_ >= silenceLimit_ && gain_.count == 0 && drive_ == gain_.value &&
         pad_ == padTarget_ && polarity_ == polarityTarget_ && noise_ == 0.0 && noiseTarget_ == 0.0 &&
         out_.count == 0;
}

void PreampChannel::skipSilent(double* output, int frames) {
  for (int k = 0; k < frames; ++k) output[k] = 0.0 * out_.value;
  const double s = drive_ * pad_;
  for (int k = 0; k < frames; ++k) {
    gainRing_[static_cast<size_t>(gainIndex_)] = s;
    gainIndex_ = (gainIndex_ + 1) & (kRing - 1);
  }
  silent_ += frames;
}

void PreampChannel::recover() {
  playing().reset();
  // A warm-up or crossfade in progress keeps its position and goes on from cleared slots.
  if (state_ != 0) idle().reset();
  gain_ = Glide{gain_.target, gain_.target, 0.0, 0};
  drive_ = gain_.target;
  pad_ = padTarget_;
  polarity_ = polarityTarget_;
  noise_ = noiseTarget_;
  out_ = Glide{out_.target, out_.target, 0.0, 0};
  fillGainRing(gain_.target * padTarget_);
  lowNoise_ = 0.0;
}

double PreampChannel::takePeak() {
  // During a change both slots may have run, so the larger peak counts, while the sag comes from
  // the playing slot alone. Reading clears the values of both slots.
  const double peak = state_ != 0 ? std::max(slots_[0]->peak, slots_[1]->peak) : playing().peak;
  slots_[0]->peak = slots_[1]->peak = 0.0;
  return peak;
}

double PreampChannel::takeMinSag() {
  const double sag = playing().minSag;
  slots_[0]->minSag = slots_[1]->minSag = 1.0;
  return sag;
}

}  // namespace zent::dsp
