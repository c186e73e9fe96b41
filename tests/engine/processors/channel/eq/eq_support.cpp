/*
 * Builds prepared equalisers for the tests and measures responses by evaluating them at single
 * frequencies. A response can be reached in two ways that should agree: from filter coefficients
 * directly, or from an impulse response run through a processor.
 */
#include "tests/engine/processors/channel/eq/eq_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "engine/processors/factories.h"

namespace zent::test {

std::unique_ptr<dsp::Processor> makeEq(EqForm form, std::initializer_list<Param> params, int maxFrames,
                                       double rate) {
  std::unique_ptr<dsp::Processor> p;
  if (form == EqForm::Minimum) {
    dsp::makeEq(p);
  } else {
    dsp::makeEqLinear(p);
  }
  // Set before prepare, so the first block already runs with these values and not with a change
  // made to a prepared processor.
  for (const Param& param : params) setParam(*p, param.name, param.value);
  p->prepare(maxFrames, rate);
  return p;
}

Channels runEq(dsp::Processor& p, const std::vector<double>& x, int blockSize) {
  return runBlocks(p, {{x, x}}, static_cast<int>(x.size()), blockSize).out;
}

std::vector<double> impulse(int frames, int at) {
  std::vector<double> x(static_cast<size_t>(frames), 0.0);
  x[static_cast<size_t>(at)] = 1.0;
  return x;
}

double sectionsMagnitude(const double* sections, int count, double frequency, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency / rate);
  std::complex<double> h = 1.0;
  for (int k = 0; k < count; ++k) {
    const double* c = sections + 5 * k;
    // Each section holds b0, b1, b2, a1, a2 with a0 taken as 1. With no sections the product stays
    // 1, a flat response.
    h *= (c[0] + c[1] * z1 + c[2] * z1 * z1) / (1.0 + c[3] * z1 + c[4] * z1 * z1);
  }
  return std::abs(h);
}

double dftMagnitude(const std::vector<double>& x, double frequency, double rate) {
  std::complex<double> sum = 0.0;
  const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * frequency / rate);
  std::complex<double> w = 1.0;
  for (size_t i = 0; i < x.size(); ++i) {
    sum += x[i] * w;
    w *= step;
    // Repeated multiplication lets rounding move w off the unit circle, so its length is reset
    // every 1024 samples.
    if ((i & 1023) == 1023) w /= std::abs(w);
  }
  return std::abs(sum);
}

double db(double x) { return 20.0 * std::log10(x); }

}  // namespace zent::test
