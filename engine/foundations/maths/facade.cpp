#include "engine/foundations/maths/maths.h"

#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

// LLVM libc's correctly rounded functions, reached through its versioned
// namespace in the private copy of its archive.
namespace ZENT_LLVMLIBC_NAMESPACE {
double sin(double);
double cos(double);
void sincos(double, double*, double*);
double tan(double);
double exp(double);
double log(double);
double log2(double);
double log1p(double);
double log10(double);
}  // namespace ZENT_LLVMLIBC_NAMESPACE

namespace zent::maths {

namespace libc = ::ZENT_LLVMLIBC_NAMESPACE;

double sin(double x) { return libc::sin(x); }
double cos(double x) { return libc::cos(x); }
void sincos(double x, double* s, double* c) { libc::sincos(x, s, c); }
double tan(double x) { return libc::tan(x); }
double exp(double x) { return libc::exp(x); }
double log(double x) { return libc::log(x); }
double log2(double x) { return libc::log2(x); }
// LLVM libc's log1p reads outside its tables (wrong results, or a crash) for
// arguments of 2^1023 and above when flush-to-zero or denormals-are-zero is
// on, as on the audio threads; those arguments run with both modes off.
double log1p(double x) {
#if defined(__x86_64__)
  if (x >= 0x1p1023) {
    constexpr unsigned kFlushModes = 0x8040;  // MXCSR flush-to-zero, denormals-are-zero
    const unsigned modes = _mm_getcsr();
    _mm_setcsr(modes & ~kFlushModes);
    const double result = libc::log1p(x);
    _mm_setcsr(modes);
    return result;
  }
#endif
  return libc::log1p(x);
}
double log10(double x) { return libc::log10(x); }

double powEs(double x, double y) {
  if (std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(y) && (x == 1.0 || x == -1.0)) return std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();
  if (y == 2.0) return x * x;
  if (y == 0.5) {
    if (std::isinf(x)) return std::numeric_limits<double>::infinity();
    return std::sqrt(x + 0.0);
  }
  return std::pow(x, y);
}

double hypotEs(double a, double b) {
  if (std::isinf(a) || std::isinf(b)) return std::numeric_limits<double>::infinity();
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  const double ma = std::fabs(a);
  const double mb = std::fabs(b);
  const double m = ma > mb ? ma : mb;
  if (m == 0.0) return 0.0;
  const double ra = ma / m;
  const double rb = mb / m;
  return m * std::sqrt(ra * ra + rb * rb);
}

uint32_t toUint32(double x) {
  if (!std::isfinite(x)) return 0;
  double r = std::fmod(std::trunc(x), 4294967296.0);
  if (r < 0) r += 4294967296.0;
  return static_cast<uint32_t>(r);
}

}  // namespace zent::maths
