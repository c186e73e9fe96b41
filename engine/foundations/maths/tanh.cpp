// Correctly rounded tanh: the double-double core (tanhCore) settles all but
// about one argument in 2^15; the others take the fixed-point path.
#include <cmath>

#include "engine/foundations/maths/exp_log_core.h"
#include "engine/foundations/maths/fma_forms.h"
#include "engine/foundations/maths/kernel_choice.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/tanh_accurate.h"

namespace zent::maths {

namespace {

using Ops = core::ScalarOps;

// a in [2^-27, 19.0625]; false when the rounding is not certain. Compiled
// twice, with and without hardware fma; the kernel choice picks.
[[gnu::always_inline]] inline bool fastTanh(double a, double& result) {
  const core::DD<Ops> t = core::tanhCore<Ops>(a);
  const core::Rounded<Ops> r = core::nearestIfCertain<Ops>(t, t.hi * core::kTanhError);
  result = r.value;
  return r.value == r.other;
}

bool fastTanhPlain(double a, double& result) { return fastTanh(a, result); }
ZENT_TARGET_FMA bool fastTanhFma(double a, double& result) { return fastTanh(a, result); }

template <bool (*Fast)(double, double&)>
double tanhWith(double x) {
  const double a = std::fabs(x);
  // Below 2^-27, x^3 / 3 is under half an ulp of x (zeros and subnormals too).
  if (a < 0x1p-27) return x;
  // Above atanh(1 - 2^-54), about 19.0615, tanh rounds to 1.
  if (!(a <= 0x1.31p4)) return std::isnan(x) ? x + x : std::copysign(1.0, x);
  double magnitude;
  if (!Fast(a, magnitude)) magnitude = accurate::tanhMagnitude(a).value;
  return std::copysign(magnitude, x);
}

}  // namespace

double tanhPortable(double x) { return tanhWith<fastTanhPlain>(x); }
double tanhFma(double x) { return tanhWith<fastTanhFma>(x); }

double tanh(double x) { return dsp::kernelsUse(dsp::kFeatureFma) ? tanhFma(x) : tanhPortable(x); }

}  // namespace zent::maths
