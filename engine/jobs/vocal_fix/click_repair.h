// The vocal fix's click and mouth-noise phases: events found once on the
// channels' mean, then every channel rebuilt over the same spans (widened by
// 2 samples) by autoregressive interpolation. Clicks are rebuilt over their
// whole band; mouth noise is sought in the mix above about 2 kHz with a lower
// threshold and only that band is rebuilt, the band below passing untouched.
// The end of the recording is no event: the band's last 1.5 ms, which its
// filter makes from taps past the end, are not searched.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/jobs/vocal_fix/impulse_detector.h"

namespace zent::engine::jobs::vocal_fix {

// The detector's settings at `rate` with the given trigger threshold.
ImpulseSettings impulseSettings(double rate, double threshold);

// Both return the number of events found. sensitivity: 0 to 100.
int64_t repairClicks(std::vector<std::vector<double>>& channels, double sensitivity, double rate);
int64_t repairMouthNoise(std::vector<std::vector<double>>& channels, double sensitivity, double rate);

// The 2 kHz Blackman-windowed low-pass of the mouth-noise phase: 2 half + 1
// taps summing to 1, half = 1.5 ms of samples rounded half up.
std::vector<double> mouthLowPass(double rate);

// Output i = sum over k of h[half + k] x[i + k] for the taps that fall inside
// x (no padding); h has 2 half + 1 taps. Split over threads.
std::vector<double> filterCentred(const std::vector<double>& x, const std::vector<double>& h);

}  // namespace zent::engine::jobs::vocal_fix
