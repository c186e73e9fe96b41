/*
 * Turns white noise into pink noise by running a chain of one-pole, one-zero sections at twice the
 * output rate, then halving the rate and removing the lowest frequencies with a high-pass. The
 * constructor fixes the coefficients, run carries the filter state from call to call, and clear
 * zeroes that state but keeps the design. The caller owns the noise state. power evaluates the
 * same chain analytically, and unitGain integrates it to find a level factor, which run does not
 * apply.
 */
#include "engine/processors/space/pink_filter.h"

#include <cmath>
#include <complex>
#include <numbers>

#include "engine/foundations/filters/matched.h"

namespace zent::dsp {
namespace {

constexpr double kPi = std::numbers::pi;

// Section k: pole at 4 * 7^k Hz, zero sqrt(7) higher, present while twice
// the rate exceeds 4 * 7^k.
struct PinkSection {
  double threshold, pole, zero;  // Hz, then 2 pi Hz
};
constexpr PinkSection kSections[] = {
    {4, 25.132741228718345, 66.49498305652865},
    {28, 175.92918860102841, 465.46488139570056},
    {196, 1231.5043202071988, 3258.254169769904},
    {1372, 8620.530241450393, 22807.77918838933},
    {9604, 60343.71169015275, 159654.4543187253},
    {67228, 422405.9818310692, 1117581.1802310771},
    {470596, 2956841.8728174847, 7823068.261617539},
    {3294172, 20697893.10972239, 54761477.831322774},
};

// Simpson's rule over samples of f at a + step * i, i = 0 .. intervals.
template <typename F>
double simpson(F f, int intervals, double step) {
  double sum = 0.0;
  for (int i = 0; i <= intervals; ++i) {
    // The 1, 4, 2, .., 4, 1 pattern needs an even number of intervals.
    const double weight = i == 0 || i == intervals ? 1.0 : (i % 2 ? 4.0 : 2.0);
    sum += weight * f(i);
  }
  return sum * step / 3.0;
}

}  // namespace

PinkFilter::PinkFilter(double rate) : decimator_(halfbandDesign40()) {
  const double c = 2.0 * rate;
  for (const PinkSection& s : kSections) {
    // The table ascends, so the first failure ends the search: at 48000 Hz, 96000 exceeds 9604 but
    // also 67228, which leaves six sections.
    if (!(c > s.threshold)) break;
    pole_[count_] = std::exp(-s.pole / c);
    zero_[count_] = std::exp(-s.zero / c);
    ++count_;
  }
  designMatchedHighPass(highPass_.c.data(), rate, 10.0, 0.7071067811865476);
}

// Each output frame uses two noise steps. The result stays in a member buffer that the next call
// overwrites.
const double* PinkFilter::run(uint32_t& noise, int n) {
  for (int i = 0; i < n; ++i) {
    double e = unitNoise(nextNoise(noise));
    noise = noise * 389569705u + 1196435762u;  // two steps at once
    double o = unitNoise(noise);
    for (int k = 0; k < count_; ++k) {
      const double ye = pole_[k] * lastOut_[k] + e - zero_[k] * lastIn_[k];
      const double yo = pole_[k] * ye + o - zero_[k] * e;
      // The state takes the section's odd input before e and o become the next section's input.
      lastIn_[k] = o;
      lastOut_[k] = yo;
      e = ye;
      o = yo;
    }
    even_[i] = e;
    odd_[i] = o;
  }
  decimator_.downsample(even_.data(), odd_.data(), n, out_.data(), scratchIn_.data(), scratchOut_.data());
  for (int i = 0; i < n; ++i) out_[i] = highPass_.run(out_[i]);
  return out_.data();
}

void PinkFilter::clear() {
  lastIn_.fill(0.0);
  lastOut_.fill(0.0);
  highPass_.clear();
  decimator_.clear();
}

// w is in radians per sample at the doubled rate, 0 .. pi.
double PinkFilter::power(double w) const {
  const double cosW = std::cos(w);
  const double sinW = std::sin(w);
  // This is 1 - cos w, written so that small w does not lose its digits to cancellation.
  const double u = cosW > 0.0 ? sinW * sinW / (cosW + 1.0) : 1.0 - cosW;
  double d = 1.0;
  for (int k = 0; k < count_; ++k) {
    const double p = pole_[k], z = zero_[k];
    d *= ((1.0 - z) * (1.0 - z) + 2.0 * z * u) / ((1.0 - p) * (1.0 - p) + 2.0 * p * u);
  }
  const HalfbandDesign& design = halfbandDesign40();
  double b = 0.0;
  for (int k = 0; k < design.n; ++k) b += design.taps[design.n + k] * std::cos((2 * k + 1) * w);
  // Half-band response: a centre tap of 0.5 plus symmetric pairs at odd distances.
  b = 0.5 + 2.0 * b;
  // The high-pass runs after decimation, so one of its samples spans 2w.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * w);
  const std::complex<double> z2 = z1 * z1;
  const auto& h = highPass_.c;
  const std::complex<double> num = h[0] + h[1] * z1 + h[2] * z2;
  const std::complex<double> den = 1.0 + h[3] * z1 + h[4] * z2;
  return d * b * b * std::norm(num) / std::norm(den);
}

double PinkFilter::unitGain() const {
  // Over ln w up to pi / 4, then linearly up to pi.
  constexpr double logStart = -12.670780672114875, logStep = 0.012429216196844384;
  const double low = simpson(
      [&](int i) {
        const double w = std::exp(logStart + logStep * i);
        // The factor w comes from integrating over ln w.
        return power(w) * w;
      },
      1000, logStep);
  constexpr double linearStep = 0.0009817477042468104;
  const double high = simpson([&](int i) { return power(kPi / 4.0 + linearStep * i); }, 2400, linearStep);
  // The sum over pi is the mean power gain; scaling by the result makes it 1.5, so a mean of 6
  // gives 0.5.
  return std::sqrt(1.5 / ((low + high) / kPi));
}

}  // namespace zent::dsp
