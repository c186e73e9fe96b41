// The 16 built-in tones of zent-origin: synthesized at middle C for a sample
// rate, peak-normalised to 0.5 and kept in a process-wide cache, one copy per
// tone and rate (the rate keyed to a thousandth of a hertz). Any thread may
// ask; callers wait while a tone is made. The sources are immutable and read
// without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/stream/source.h"

namespace zent::instruments::origin {

constexpr int kTones = 16;
constexpr double kToneFrequency = 261.6255653005986;  // middle C

// The cached mono source of `tone` (clamped to 0..15) at `rate`. Null only
// when memory runs out; the cache is then unchanged.
std::shared_ptr<const engine::Source> toneSource(int tone, double rate);

// The tone's samples, normalised, as the cache holds them (tone in 0..15).
// Throws std::bad_alloc when memory runs out.
std::vector<double> synthesizeTone(int tone, double rate);

// Harmonics of the additive voice (tone 0): those below 0.45 × rate.
int voiceHarmonics(double rate);

}  // namespace zent::instruments::origin
