// The block forms of the facade's functions beside the scalar facade and
// glibc's vector library (libmvec, AVX2 entry points: not correctly rounded,
// a speed reference only), per value over blocks of arguments such as DSP
// code passes. "fallback" is the share of values the AVX2 form handed to the
// scalar facade.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/vector_maths.h"

extern "C" {
// Declared by hand under their vector ABI names, four doubles a call. The target attribute lets
// these signatures pass 256-bit vectors even when the file itself is built without AVX2.
__attribute__((target("avx2"))) __m256d _ZGVdN4v_sin(__m256d);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_cos(__m256d);
// Takes its outputs as two vectors of addresses, one pointer per lane, rather than two plain
// pointers.
__attribute__((target("avx2"))) void _ZGVdN4vvv_sincos(__m256d, __m256i, __m256i);
}

namespace {

// Must stay a multiple of 4: mvec steps four values at a time and has no tail loop.
constexpr int kBlock = 1024;
constexpr double kHalfPi = 1.5707963267948966;

struct Arguments {
  const char* name;
  std::vector<double> (*make)();
};

// The fixed seed gives each form the same values for a given range, so their timings compare like
// with like.
std::vector<double> uniform(double lo, double hi) {
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> value(lo, hi);
  std::vector<double> v(kBlock);
  for (double& x : v) x = value(engine);
  return v;
}

// A pan sweep's angles: float positions stepping across [-1, 1], as the
// balance law takes them.
std::vector<double> panSweep() {
  // Position 0 falls at i = 512 and takes the first branch, giving pi / 2; the next, 0.0015625,
  // takes the second and gives about 0.00245. The angle thus climbs from 0.2 pi / 2, drops near 0
  // and climbs again.
  std::vector<double> v(kBlock);
  for (int i = 0; i < kBlock; ++i) {
    const float p = static_cast<float>(-0.8 + 1.6 * i / kBlock);
    const double d = static_cast<double>(p);
    v[static_cast<size_t>(i)] = p <= 0.0f ? (d + 1.0) * kHalfPi : d * kHalfPi;
  }
  return v;
}

const Arguments kArguments[] = {
    {"pan", panSweep},
    {"pi", [] { return uniform(-3.15, 3.15); }},
    {"wide", [] { return uniform(-1e5, 1e5); }},
};

void perValue(benchmark::State& state) {
  // The rate is values per second over all iterations; inverting it gives seconds per value. A
  // pass of 2.048 us over 1024 values reads as 2 ns.
  state.counters["per_value"] =
      benchmark::Counter(kBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

enum class Form { kBlock, kScalar, kMvec };
enum class Function { kSinCos, kSin, kCos };

__attribute__((target("avx2"))) void mvec(Function f, const double* x, double* s, double* c) {
  for (int i = 0; i < kBlock; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    if (f == Function::kSinCos) {
      // Lane k gets the address s + i + k, hence the byte offsets 0, 8, 16 and 24.
      const __m256i sp = _mm256_add_epi64(_mm256_set1_epi64x(reinterpret_cast<int64_t>(s + i)),
                                          _mm256_setr_epi64x(0, 8, 16, 24));
      const __m256i cp = _mm256_add_epi64(_mm256_set1_epi64x(reinterpret_cast<int64_t>(c + i)),
                                          _mm256_setr_epi64x(0, 8, 16, 24));
      _ZGVdN4vvv_sincos(v, sp, cp);
    } else {
      // Either single function writes to s and leaves c alone. The unaligned store suits a
      // std::vector's buffer, which need not start on a 32-byte boundary.
      _mm256_storeu_pd(s + i, f == Function::kSin ? _ZGVdN4v_sin(v) : _ZGVdN4v_cos(v));
    }
  }
}

void run(benchmark::State& state, Function f, Form form, const Arguments& args) {
  const std::vector<double> x = args.make();
  std::vector<double> s(kBlock), c(kBlock);
  // Comes before any AVX2 code runs; the scalar form needs no such check and still reports.
  if ((form == Form::kBlock || form == Form::kMvec) && !zent::maths::vectorMathsAvx2()) {
    state.SkipWithError("no AVX2 and FMA");
    return;
  }
  int64_t fallbacks = 0;
  for (auto _ : state) {
    switch (form) {
      case Form::kBlock:
        // Each call returns how many values it handed to the scalar facade, summed here over all
        // iterations.
        fallbacks += f == Function::kSinCos ? zent::maths::sinCosBlockAvx2(x.data(), kBlock, s.data(), c.data())
                     : f == Function::kSin  ? zent::maths::sinBlockAvx2(x.data(), kBlock, s.data())
                                            : zent::maths::cosBlockAvx2(x.data(), kBlock, s.data());
        break;
      case Form::kScalar:
        for (int i = 0; i < kBlock; ++i) {
          if (f == Function::kSinCos) {
            zent::maths::sincos(x[i], &s[i], &c[i]);
          } else {
            s[i] = f == Function::kSin ? zent::maths::sin(x[i]) : zent::maths::cos(x[i]);
          }
        }
        break;
      case Form::kMvec:
        mvec(f, x.data(), s.data(), c.data());
        break;
    }
    // Nothing reads the results, so these keep the compiler from dropping the work.
    benchmark::DoNotOptimize(s.data());
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  perValue(state);
  if (form == Form::kBlock) {
    // With 512 fallbacks over 10 iterations this is 512 / 10240 = 0.05.
    state.counters["fallback"] =
        static_cast<double>(fallbacks) / (static_cast<double>(state.iterations()) * kBlock);
  }
}

const struct {
  const char* name;
  Function f;
} kFunctions[] = {{"sincos", Function::kSinCos}, {"sin", Function::kSin}, {"cos", Function::kCos}};

const struct {
  const char* name;
  Form form;
} kForms[] = {{"block", Form::kBlock}, {"facade", Form::kScalar}, {"libmvec", Form::kMvec}};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& f : kFunctions) {
    for (const Arguments& a : kArguments) {
      for (const auto& form : kForms) {
        // Names read like sincos/pan/block, with the three forms of one case registered next to
        // each other.
        benchmark::RegisterBenchmark((std::string(f.name) + "/" + a.name + "/" + form.name).c_str(), run, f.f,
                                     form.form, a);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
