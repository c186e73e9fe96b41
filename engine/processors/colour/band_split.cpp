/*
 * Filters each channel through nine sections that share five coefficient sets and moves the
 * crossovers in small steps while audio runs. glideTo only records a target and a step; split does
 * the moving, cutting its block where an update falls due. design works from the current
 * logarithms and load copies the result into both channels, so the two run as a pair. setRate has
 * to come before jump, which designs with the rate then in force.
 */
#include "engine/processors/colour/band_split.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/foundations/filters/biquad.h"

namespace zent::dsp {

namespace {
constexpr double kButterworthQ = 0.7071067811865476;
constexpr int kBankDesign[9] = {0, 0, 1, 1, 2, 2, 3, 3, 4};
}  // namespace

CrossoverPair crossoverLimits(double lowHz, double highHz, double rate) {
  const double top = std::min(0.4 * rate, 16000.0);
  // The inner minimum keeps the lower bound from passing the upper one, as std::clamp requires.
  // With lowHz 1000 the range is 1500 to 16000 at 48000 Hz, and at 3000 Hz it shrinks to 1200
  // alone.
  return {lowHz, std::clamp(highHz, std::min(1.5 * lowHz, top), top)};
}

void BandSplit::design() {
  const double lowHz = std::exp(low_.current), highHz = std::exp(high_.current);
  designLowPass(designs_[0].data(), rate_, lowHz, kButterworthQ);
  designHighPass(designs_[1].data(), rate_, lowHz, kButterworthQ);
  designLowPass(designs_[2].data(), rate_, highHz, kButterworthQ);
  designHighPass(designs_[3].data(), rate_, highHz, kButterworthQ);
  const std::array<double, 5>& lp = designs_[2];
  // The low-pass denominator, reversed, becomes the numerator: unit gain at every frequency, with
  // the phase of the upper crossover's summed branches.
  designs_[4] = {lp[4], lp[3], 1.0, lp[3], lp[4]};
}

void BandSplit::load() {
  for (auto& channel : bank_) {
    for (int s = 0; s < 9; ++s) channel[s].c = designs_[kBankDesign[s]];
  }
}

void BandSplit::jump(double lowHz, double highHz) {
  low_ = Glide{std::log(lowHz), std::log(lowHz), 0, 0};
  high_ = Glide{std::log(highHz), std::log(highHz), 0, 0};
  countdown_ = 0;
  design();
  load();
}

void BandSplit::glideTo(double lowHz, double highHz) {
  for (auto [g, hz] : {std::pair{&low_, lowHz}, std::pair{&high_, highHz}}) {
    const double target = std::log(hz);
    if (target == g->target) continue;
    // Tested before steps is set, so a glide already running keeps its countdown and a new target
    // does not shift the update grid.
    if (!gliding()) countdown_ = kUpdateFrames;
    g->target = target;
    g->step = (target - g->current) * (1.0 / kUpdates);
    g->steps = kUpdates;
  }
}

void BandSplit::update(Glide& g) {
  if (g.steps == 0) return;
  --g.steps;
  // The last step takes the target itself, so the rounding of 64 additions leaves no error.
  g.current = g.steps == 0 ? g.target : g.current + g.step;
}

void BandSplit::clear() {
  for (auto& channel : bank_) {
    for (SettlingSection& s : channel) s.clear();
  }
}

void BandSplit::reset() {
  clear();
  if (gliding()) {
    for (Glide* g : {&low_, &high_}) {
      g->current = g->target;
      g->steps = 0;
    }
    design();
    load();
  }
  countdown_ = 0;
}

void BandSplit::split(const double* const* sources, int channels, int frames, double* const* lowBand,
                      double* const* midBand, double* const* highBand) {
  for (int done = 0; done < frames;) {
    if (countdown_ == 0 && gliding()) {
      update(low_);
      update(high_);
      design();
      load();
      countdown_ = kUpdateFrames;
    }
    const bool moving = gliding();
    // A countdown of 20 in a 64-frame block gives runs of 20, 32 and 12 frames.
    const int n = moving ? std::min(countdown_, frames - done) : frames - done;
    for (int c = 0; c < channels; ++c) {
      SettlingSection* s = bank_[c];
      const double* x = sources[c];
      for (int i = done; i < done + n; ++i) {
        const double in = x != nullptr ? x[i] : 0.0;
        lowBand[c][i] = s[8].run(s[1].run(s[0].run(in)));
        const double hp = s[3].run(s[2].run(in));
        midBand[c][i] = s[5].run(s[4].run(hp));
        highBand[c][i] = s[7].run(s[6].run(hp));
      }
    }
    if (moving) countdown_ -= n;
    done += n;
  }
}

}  // namespace zent::dsp
