/*
 * Turns a filter form, frequency, gain and q into one normalised biquad section. The public
 * designers go through design, which lends six doubles of stack scratch. designCookbook fills them
 * with unnormalised coefficients, then divides by a0 into the caller's five. Calls share no state,
 * and code with its own scratch can call designCookbook directly.
 */
#include <algorithm>
#include <cmath>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/filters/filters_internal.h"

namespace zent::dsp {

using namespace filters_detail;

BiquadCoeffs BiquadCoeffs::fromSection(const double* section) {
  return {section[0], section[1], section[2], section[3], section[4]};
}

void BiquadCoeffs::toSection(double* section) const { writeSection(section, b0, b1, b2, a1, a2); }

void writePassThrough(double* out) { writeSection(out, 1.0, 0.0, 0.0, 0.0, 0.0); }

double clampDesignFrequency(double frequency, double rate) {
  // Argument order keeps a NaN frequency NaN.
  const double floored = std::max(frequency, 5.0);
  // The upper bound is applied last and so wins at tiny rates: rate 8 gives 3.992, below the 5 Hz
  // floor. Staying under half the rate keeps w below pi and its sine positive.
  return std::min(floored, 0.499 * rate);
}

namespace filters_detail {

void writeSection(double* out, double b0, double b1, double b2, double a1, double a2) {
  out[0] = b0;
  out[1] = b1;
  out[2] = b2;
  out[3] = a1;
  out[4] = a2;
}

// Writes b0, b1, b2, a0, a1, a2 in that order, so a0 sits at index 3, unlike in a finished
// section. q must not be zero: alpha would become infinite and normalising would give NaN.
void cookbookUnnormalised(Cookbook form, double rate, double frequency, double gainDb, double q, double* six) {
  const double w = kTwoPi * clampDesignFrequency(frequency, rate) / rate;
  const double s = std::sin(w);
  const double c = std::cos(w);
  const double alpha = s / (2.0 * q);
  // A is the square root of the linear gain, hence 40 and not 20. At 12 dB A is about 1.995; a
  // peak reaches A / (1 / A) = A squared at its centre, about 3.98, which is 12 dB again.
  const double A = std::pow(10.0, gainDb / 40.0);
  const double rootA2Alpha = 2.0 * std::sqrt(A) * alpha;
  const auto put = [six](double b0, double b1, double b2, double a0, double a1, double a2) {
    six[0] = b0;
    six[1] = b1;
    six[2] = b2;
    six[3] = a0;
    six[4] = a1;
    six[5] = a2;
  };
  switch (form) {
    case Cookbook::HighPass: {
      const double b = (1.0 + c) / 2.0;
      return put(b, -(1.0 + c), b, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }
    case Cookbook::LowPass: {
      const double b = (1.0 - c) / 2.0;
      return put(b, 1.0 - c, b, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }
    case Cookbook::BandPass: {
      return put(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }
    case Cookbook::Peak: {
      return put(1.0 + alpha * A, -2.0 * c, 1.0 - alpha * A, 1.0 + alpha / A, -2.0 * c, 1.0 - alpha / A);
    }
    case Cookbook::LowShelf: {
      // At 0 Hz the coefficient sums are 4 A^2 (1 - c) over 4 (1 - c), the full gain A^2; at half
      // the rate the ratio is 1.
      return put(A * ((A + 1.0) - (A - 1.0) * c + rootA2Alpha), 2.0 * A * ((A - 1.0) - (A + 1.0) * c),
                 A * ((A + 1.0) - (A - 1.0) * c - rootA2Alpha), (A + 1.0) + (A - 1.0) * c + rootA2Alpha,
                 -2.0 * ((A - 1.0) + (A + 1.0) * c), (A + 1.0) + (A - 1.0) * c - rootA2Alpha);
    }
    case Cookbook::HighShelf: {
      return put(A * ((A + 1.0) + (A - 1.0) * c + rootA2Alpha), -2.0 * A * ((A - 1.0) + (A + 1.0) * c),
                 A * ((A + 1.0) + (A - 1.0) * c - rootA2Alpha), (A + 1.0) - (A - 1.0) * c + rootA2Alpha,
                 2.0 * ((A - 1.0) - (A + 1.0) * c), (A + 1.0) - (A - 1.0) * c - rootA2Alpha);
    }
    case Cookbook::Notch: {
      // The numerator puts a zero pair on the unit circle at angle w, so the response is zero
      // exactly there.
      return put(1.0, -2.0 * c, 1.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
    }
  }
}

void writeNormalised(const double* six, double* out) {
  const double a0 = six[3];
  // The quotients are passed by value, so all five are computed before the first store.
  writeSection(out, six[0] / a0, six[1] / a0, six[2] / a0, six[4] / a0, six[5] / a0);
}

void designCookbook(Cookbook form, double* out, double rate, double frequency, double gainDb, double q,
                    double* scratch) {
  cookbookUnnormalised(form, rate, frequency, gainDb, q, scratch);
  writeNormalised(scratch, out);
}

}  // namespace filters_detail

namespace {

void design(Cookbook form, double* out, double rate, double frequency, double gainDb, double q) {
  double scratch[6];
  designCookbook(form, out, rate, frequency, gainDb, q, scratch);
}

}  // namespace

void designHighPass(double* out, double rate, double frequency, double q) {
  // The 0.0 is a placeholder gain: it makes A equal 1, and this form does not read A.
  design(Cookbook::HighPass, out, rate, frequency, 0.0, q);
}

void designLowPass(double* out, double rate, double frequency, double q) {
  design(Cookbook::LowPass, out, rate, frequency, 0.0, q);
}

void designBandPass(double* out, double rate, double frequency, double q) {
  design(Cookbook::BandPass, out, rate, frequency, 0.0, q);
}

void designPeak(double* out, double rate, double frequency, double gainDb, double q) {
  design(Cookbook::Peak, out, rate, frequency, gainDb, q);
}

void designLowShelf(double* out, double rate, double frequency, double gainDb, double q) {
  design(Cookbook::LowShelf, out, rate, frequency, gainDb, q);
}

void designHighShelf(double* out, double rate, double frequency, double gainDb, double q) {
  design(Cookbook::HighShelf, out, rate, frequency, gainDb, q);
}

}  // namespace zent::dsp
