// A built-in noise drum worked from its description: the shared noise
// (xorshift from 0x9E3779B9, each value a float in -1..1) through the
// cookbook high-pass (Q of 1 dB), times an envelope falling exponentially
// from `peak` to 0.0001 over `decay` seconds; the noise stops after `stop`
// seconds. Frame 0 is the drum's start.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace zent::engine::test {

inline std::vector<long double> noiseDrumReference(long double highpassHz, long double decay, long double stop,
                                                   long double peak, long double rate, int64_t frames) {
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double theta = pi * highpassHz / (rate / 2);
  const long double alpha = std::sin(theta) / (2 * std::pow(10.0L, 1.0L / 20));
  const long double cs = std::cos(theta);
  const long double a0 = 1 + alpha;
  const long double b0 = (1 + cs) / 2 / a0, b1 = -(1 + cs) / a0, a1 = -2 * cs / a0, a2 = (1 - alpha) / a0;
  std::vector<long double> y(static_cast<size_t>(frames), 0);
  const int64_t stopFrame = static_cast<int64_t>(std::llround(stop * rate));
  uint32_t s = 0x9E3779B9u;
  long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (int64_t n = 0; n < frames; ++n) {
    long double x = 0;
    if (n < stopFrame) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      x = static_cast<float>(s / 4294967296.0 * 2 - 1);
    }
    const long double out = b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = out;
    const long double t = static_cast<long double>(n) / rate;
    const long double envelope = t < decay ? peak * std::pow(0.0001L / peak, t / decay) : 0.0001L;
    y[static_cast<size_t>(n)] = out * envelope;
  }
  return y;
}

}  // namespace zent::engine::test
