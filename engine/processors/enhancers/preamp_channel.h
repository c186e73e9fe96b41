// One channel of a preamp processor: two preamp slots (one plays, the other
// warms up on a changed model and is crossfaded in), parameter smoothing,
// silence gating, a noise floor and the output gain.
//
// A model change while signal plays warms the idle slot up for 80 ms and
// then crossfades to it over 25 ms with a raised cosine; a change during the
// crossfade waits for its end. An engine change, or any change after 0.5 s of
// silence, takes effect at once on the playing slot.
//
// Construction allocates everything; every other call is real-time safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/processors/enhancers/preamp_slot.h"

namespace zent::dsp {

// What a processor hands to PreampChannel::configure; a non-finite value
// takes its default (model 0, gain 0 dB, pad off, load off, high-pass off,
// normal polarity, noise off, out 0 dB, seed 0, engine 1).
struct PreampParams {
  double model, gain, pad, z, hpf, polarity, noise, out, seed, engine;
};

// The integer value of x (rounded, halves up) modulo 2^32; 0 when not
// finite.
uint32_t preampSeed(double x);

class PreampChannel {
 public:
  static constexpr int kChunk = 128;

  explicit PreampChannel(double rate);

  void configure(const PreampParams& params);
  // input may be null (silence); blocks of any length.
  void process(const double* input, double* output, int frames);
  bool isQuiescent() const;
  void skipSilent(double* output, int frames);
  // Clears the slots' signal state and snaps every smoother to its target.
  void recover();
  double takePeak();
  double takeMinSag();

  int latency() const { return latency_; }
  int crossfadeState() const { return state_; }

 private:
  struct Glide {  // a linear ramp of 128 samples
    double value = 1.0, target = 1.0, step = 0.0;
    int count = 0;
    void start(double to) {
      target = to;
      count = kChunk;
      step = (target - value) / kChunk;
    }
    double advance() {
      if (count > 0) value = --count == 0 ? target : value + step;
      return value;
    }
  };

  PreampSlot& playing() { return *slots_[static_cast<size_t>(playing_)]; }
  PreampSlot& idle() { return *slots_[static_cast<size_t>(1 - playing_)]; }
  void configureSlot(PreampSlot& slot);
  void startWarmUp();
  void fillGainRing(double value);
  void processChunk(const double* input, double* output, int n);

  std::array<std::unique_ptr<PreampSlot>, 2> slots_;
  int playing_ = 0;
  int state_ = 0;  // 0 steady, 1 warm-up, 2 crossfade
  int left_ = 0;
  int phase_ = 0;
  bool pending_ = false;

  int warmUpLength_, crossfadeLength_, warmUpWindow_;
  int64_t silenceLimit_;

  int model_ = 0, highPass_ = 0;
  bool loadOff_ = true;
  uint32_t seed_ = 0;
  int engine_ = 1, latency_ = PreampShaper::kSingleRateLatency;
  bool configured_ = false;

  Glide gain_;               // F, the ramped gain
  double drive_ = 1.0;       // D, slewed toward F
  double pad_ = 1.0, padTarget_ = 1.0;
  double slew_, inverseSlew_;
  double polarity_ = 1.0, polarityTarget_ = 1.0, polarityStep_;
  double noise_ = 0.0, noiseTarget_ = 0.0;
  Glide out_;                // L

  int64_t silent_ = 0;  // E: consecutive quiet samples
  uint32_t random_ = 1;
  double lowNoise_ = 0.0;

  std::array<double, kChunk> scaled_{}, warm_{}, product_{}, inverse_{}, h_{}, i_{}, j_{}, noiseScale_{};
  std::array<bool, kChunk> active_{};
  std::array<double, 256> gainRing_{};
  int gainIndex_ = 0;
};

}  // namespace zent::dsp
