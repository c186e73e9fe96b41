// MPFR as the reference for the maths facade: the double nearest to the exact
// value, with double's exponent range and subnormal rounding, and helpers to
// compare results bit for bit and to draw random arguments.
#pragma once

#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace zent::maths::test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using MpfrUnary = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
using MpfrBinary = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);

// Double's exponent range for the MPFR calls of one scope.
class DoubleRange {
 public:
  DoubleRange() : emin_(mpfr_get_emin()), emax_(mpfr_get_emax()) {
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
  }
  ~DoubleRange() {
    mpfr_set_emin(emin_);
    mpfr_set_emax(emax_);
  }
  DoubleRange(const DoubleRange&) = delete;
  DoubleRange& operator=(const DoubleRange&) = delete;

 private:
  mpfr_exp_t emin_;
  mpfr_exp_t emax_;
};

inline double roundToDouble(mpfr_t r, int inexact) {
  inexact = mpfr_check_range(r, inexact, MPFR_RNDN);
  mpfr_subnormalize(r, inexact, MPFR_RNDN);
  return mpfr_get_d(r, MPFR_RNDN);
}

inline double reference(MpfrUnary f, double x) {
  DoubleRange range;
  mpfr_t a, r;
  mpfr_inits2(53, a, r, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(a, x, MPFR_RNDN);
  const double result = roundToDouble(r, f(r, a, MPFR_RNDN));
  mpfr_clears(a, r, static_cast<mpfr_ptr>(nullptr));
  return result;
}

inline double reference(MpfrBinary f, double y, double x) {
  DoubleRange range;
  mpfr_t a, b, r;
  mpfr_inits2(53, a, b, r, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(a, y, MPFR_RNDN);
  mpfr_set_d(b, x, MPFR_RNDN);
  const double result = roundToDouble(r, f(r, a, b, MPFR_RNDN));
  mpfr_clears(a, b, r, static_cast<mpfr_ptr>(nullptr));
  return result;
}

inline uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double fromBits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Equal bits, or both NaN.
inline bool sameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

inline std::string show(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", x);
  return text;
}

// Random arguments. Every draw comes from one seeded engine, so a failure
// repeats.
class Draw {
 public:
  explicit Draw(uint64_t seed) : engine_(seed) {}

  uint64_t word() { return engine_(); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine_); }
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
  double sign() { return (engine_() & 1) ? -1.0 : 1.0; }

  // Any finite double: random sign and significand, biased exponent uniform in
  // [0, maxBiased], so every binade and the subnormals are equally likely.
  double anyFinite(int maxBiased = 2046) {
    const uint64_t exponent = static_cast<uint64_t>(integer(0, maxBiased));
    return fromBits((word() & 0x800fffffffffffffull) | (exponent << 52));
  }

  // A positive double with a uniformly drawn binade between 2^lo and 2^hi.
  double binades(int lo, int hi) {
    const uint64_t exponent = static_cast<uint64_t>(integer(lo, hi) + 1023);
    return fromBits((word() & 0x000fffffffffffffull) | (exponent << 52));
  }

 private:
  std::mt19937_64 engine_;
};

// Counts and reports the first few mismatches of a function against MPFR.
class Mismatches {
 public:
  explicit Mismatches(std::string name) : name_(std::move(name)) {}
  ~Mismatches() { EXPECT_EQ(count_, 0u) << name_ << ": " << count_ << " mismatches of " << checked_; }
  Mismatches(const Mismatches&) = delete;
  Mismatches& operator=(const Mismatches&) = delete;

  void check(double got, double want, const std::string& arguments) {
    ++checked_;
    if (sameDouble(got, want)) return;
    if (++count_ <= 5) ADD_FAILURE() << name_ << "(" << arguments << ") gave " << show(got) << ", want " << show(want);
  }
  // The argument is written out only for a mismatch.
  void check(double got, double want, double argument) {
    if (sameDouble(got, want)) {
      ++checked_;
    } else {
      check(got, want, show(argument));
    }
  }

 private:
  std::string name_;
  uint64_t count_ = 0;
  uint64_t checked_ = 0;
};

// Fewer random arguments under AddressSanitizer, where every call is slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerDivisor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kSanitizerDivisor = 4;
#else
constexpr int kSanitizerDivisor = 1;
#endif
#else
constexpr int kSanitizerDivisor = 1;
#endif

}  // namespace zent::maths::test
