// Pieces shared by the designers of this folder; not part of the interface.
#pragma once

namespace zent::dsp::filters_detail {

inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr int kGridPoints = 16;

// The cookbook forms, one row each of the coefficient table.
enum class Cookbook { HighPass, LowPass, BandPass, Peak, LowShelf, HighShelf, Notch };

// b0, b1, b2, a0, a1, a2 of a cookbook form at the clamped frequency.
void cookbookUnnormalised(Cookbook form, double rate, double frequency, double gainDb, double q, double* six);
// Divides by a0 and writes the five section doubles.
void writeNormalised(const double* six, double* out);
// Both of the above; `scratch` holds the six unnormalised values.
void designCookbook(Cookbook form, double* out, double rate, double frequency, double gainDb, double q,
                    double* scratch);

void writeSection(double* out, double b0, double b1, double b2, double a1, double a2);

// |a2| < 1 and 1 + a2 > |a1|.
bool stablePoles(double a1, double a2);

// Finite numerator over stable poles.
bool usableSection(const double* section);

// Section from the three numerator terms: needs B0 >= 0, B1 >= 0 and
// W^2 + B2 >= 0 with W = (sqrt B0 + sqrt B1) / 2.
bool numeratorTermsValid(double B0, double B1, double B2);
void numeratorFromTerms(double B0, double B1, double B2, double a1, double a2, double* out);

// The 16-point logarithmic grid from start to top: point k is start times
// the ratio to the power k, and the last point is top. The ratio is worked
// out once per grid.
struct FrequencyGrid {
  double start;
  double top;
  double ratio;
  double at(int k) const;
};
FrequencyGrid frequencyGrid(double start, double top);

// Inverts a section in place when |b0| > 1e-12 and the inverse is stable.
bool invertSection(double* section);

}  // namespace zent::dsp::filters_detail
