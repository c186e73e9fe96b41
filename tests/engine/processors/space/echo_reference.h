// A plain feedback delay written for the echo tests: a float line read at a
// whole delay, the cookbook low-cut and high-cut sections in the loop,
// feedback into the line and a linear dry/wet mix on one channel.
#pragma once

#include <cmath>
#include <vector>

#include "engine/foundations/filters/biquad.h"

namespace zent::test {

inline std::vector<double> referenceEcho(const std::vector<double>& x, int delay, double feedback, double mix,
                                         double lowcut, double highcut, double rate) {
  const auto flush = [](double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; };
  double hp[5], lp[5];
  dsp::designHighPass(hp, rate, lowcut, 0.7071067811865476);
  dsp::designLowPass(lp, rate, highcut, 0.7071067811865476);
  double hz1 = 0, hz2 = 0, lz1 = 0, lz2 = 0;
  size_t size = 1;
  while (size < static_cast<size_t>(delay) + 4) size *= 2;
  std::vector<float> line(size, 0.0f);
  size_t w = 0;
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double wet = line[(w - static_cast<size_t>(delay)) & (size - 1)];
    double v = hp[0] * wet + hz1;
    hz1 = flush(hp[1] * wet - hp[3] * v + hz2);
    hz2 = flush(hp[2] * wet - hp[4] * v);
    wet = lp[0] * v + lz1;
    lz1 = flush(lp[1] * v - lp[3] * wet + lz2);
    lz2 = flush(lp[2] * v - lp[4] * wet);
    line[w] = static_cast<float>(flush(feedback * wet) + x[i]);
    w = (w + 1) & (size - 1);
    y[i] = mix * wet + (1 - mix) * x[i];
  }
  return y;
}

}  // namespace zent::test
