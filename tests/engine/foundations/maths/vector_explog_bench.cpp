// exp, log and tanh over blocks: the scalar facade per value, the block
// forms (portable and AVX2) and glibc's libmvec (AVX2 entry points, not
// correctly rounded: a speed reference only), on arguments over the whole
// range and over the ranges the compressor passes. "fallback" is the share of
// values the AVX2 form handed to the scalar facade.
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
// Times four ways of computing the same function over one block of kBlock values, with main
// registering a run for each function, range and form. These declarations use the x86 vector ABI
// names, in which d means AVX2, N unmasked and 4v four lanes in one vector argument, so the
// program has to link libmvec. The AVX2 and libmvec forms are registered only after hasAvx2AndFma
// agrees, since nothing later checks the processor.
__attribute__((target("avx2"))) __m256d _ZGVdN4v_exp(__m256d);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_log(__m256d);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_tanh(__m256d);
}

namespace {

// Has to stay a multiple of 4: mvec steps by whole registers and has no tail loop, so another size
// would read and write past the arrays.
constexpr int kBlock = 1024;

// A logarithmic range needs both bounds above zero, because draw takes their logarithms.
struct Range {
  const char* name;
  double lo, hi;
  bool logarithmic;  // uniform in log |x| rather than in x
};

struct Function {
  const char* name;
  double (*facade)(double);
  void (*generic)(const double*, int, double*);
  // Unlike the generic form this returns a count, which run turns into the fallback share.
  int (*avx2)(const double*, int, double*);
  __m256d (*mvec)(__m256d);
  std::vector<Range> ranges;
};

const Function kFunctions[] = {
    {"exp", zent::maths::exp, zent::maths::expBlockGeneric, zent::maths::expBlockAvx2, _ZGVdN4v_exp,
     {{"wide", -700.0, 700.0, false}, {"gains", -2.0, 0.0, false}}},
    {"log", zent::maths::log, zent::maths::logBlockGeneric, zent::maths::logBlockAvx2, _ZGVdN4v_log,
     {{"wide", 1e-300, 1e300, true}, {"levels", 1e-6, 2.0, true}}},
    {"tanh", zent::maths::tanh, zent::maths::tanhBlockGeneric, zent::maths::tanhBlockAvx2, _ZGVdN4v_tanh,
     {{"wide", -20.0, 20.0, false}, {"drives", -3.0, 3.0, false}, {"shaped", -0.125, 0.125, false}}},
};

std::vector<double> draw(const Range& range) {
  std::mt19937_64 engine(17);
  std::vector<double> v(kBlock);
  if (range.logarithmic) {
    // For 1e-300 to 1e300 the exponent is uniform over about -690.8 to 690.8, so half the values
    // fall below 1. Drawing x itself uniformly would leave nearly all of them close to the upper
    // bound.
    std::uniform_real_distribution<double> e(std::log(range.lo), std::log(range.hi));
    for (double& x : v) x = std::exp(e(engine));
  } else {
    std::uniform_real_distribution<double> value(range.lo, range.hi);
    for (double& x : v) x = value(engine);
  }
  return v;
}

void perValue(benchmark::State& state) {
  state.counters["per_value"] =
      benchmark::Counter(kBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

enum class Form { kFacade, kGeneric, kAvx2, kMvec };

// The target attribute lets this one function use AVX2 without building the whole file for it.
// Loads and stores are unaligned because a vector of doubles does not promise 32-byte alignment.
__attribute__((target("avx2"))) void mvec(__m256d (*f)(__m256d), const double* x, double* out) {
  for (int i = 0; i < kBlock; i += 4) _mm256_storeu_pd(out + i, f(_mm256_loadu_pd(x + i)));
}

void run(benchmark::State& state, const Function& f, Form form, const std::vector<double>& args) {
  std::vector<double> out(kBlock);
  for (auto _ : state) {
    // The branch is taken once per 1024 values, so its cost hardly shows in the per-value time.
    switch (form) {
      case Form::kFacade:
        for (int i = 0; i < kBlock; ++i) out[static_cast<size_t>(i)] = f.facade(args[static_cast<size_t>(i)]);
        break;
      case Form::kGeneric:
        f.generic(args.data(), kBlock, out.data());
        break;
      case Form::kAvx2:
        f.avx2(args.data(), kBlock, out.data());
        break;
      case Form::kMvec:
        mvec(f.mvec, args.data(), out.data());
        break;
    }
    // Exposing the pointer and then clobbering memory makes the compiler keep the stores to out.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  perValue(state);
  // The timed loop drops the count, so one more untimed call on the same arguments fetches it. The
  // cast avoids integer division: 16 of 1024 gives 0.015625, not 0.
  if (form == Form::kAvx2) state.counters["fallback"] = f.avx2(args.data(), kBlock, out.data()) / double(kBlock);
}

bool hasAvx2AndFma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    Form form;
  } forms[] = {{"facade", Form::kFacade}, {"generic", Form::kGeneric}, {"avx2", Form::kAvx2}, {"libmvec", Form::kMvec}};
  for (const Function& f : kFunctions) {
    for (const Range& range : f.ranges) {
      // Drawn outside the loop over forms, so all forms of a range are timed on the same values.
      const std::vector<double> args = draw(range);
      for (const auto& form : forms) {
        if ((form.form == Form::kAvx2 || form.form == Form::kMvec) && !hasAvx2AndFma()) continue;
        const std::string name = std::string(f.name) + "/" + range.name + "/" + form.name;
        // Registration copies the name, f and args, so the locals here may go out of scope before
        // the benchmarks run.
        benchmark::RegisterBenchmark(name.c_str(), run, f, form.form, args);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
