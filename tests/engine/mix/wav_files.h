// Small WAV files written by the tests themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine::test {

// ALaw and MuLaw take each value as the code byte itself (0 to 255).
enum class SampleFormat { U8, I16, I24, I32, F32, F64, ALaw, MuLaw };

// Writes interleaved samples (full scale 1.0) in the format; integers are
// round(x * 2^(b-1)) clamped. Returns the path (in the test's temporary
// folder).
std::string writeWav(const std::string& name, SampleFormat format, int32_t rate, int32_t channels,
                     const std::vector<double>& interleaved);

// The value a reader must give for x in the format.
double quantised(SampleFormat format, double x);

}  // namespace zent::engine::test
