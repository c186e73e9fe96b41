// Our transforms next to FFTW (FFTW_MEASURE plans, FFTW's own interleaved
// layout, out of place) from 256 to 16384 points. Run with
// --benchmark_enable_random_interleaving=true and repetitions on a busy
// machine, and compare the fastest runs.
//
// Ours run twice: on std::vector arrays, wherever the heap puts them, and
// ("Aligned") on arrays that start on a cache line, as FFTW's own allocator
// gives FFTW.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <vector>

#include "engine/foundations/fft/fft.h"

namespace {

std::vector<double> signal(int n, int seed) {
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = std::sin(0.37 * i * (seed + 1)) + 0.25 * std::cos(1.9 * i);
  return x;
}

template <typename Buffer>
Buffer copyOf(const std::vector<double>& x) {
  return Buffer(x.begin(), x.end());
}

template <typename Buffer>
void complexForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  zent::dsp::Fft plan(n);
  Buffer re = copyOf<Buffer>(signal(n, 0)), im = copyOf<Buffer>(signal(n, 1));
  for (auto _ : state) {
    plan.forward(re.data(), im.data());
    benchmark::DoNotOptimize(re.data());
    benchmark::DoNotOptimize(im.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Times an FFTW plan whose input is already filled, then frees it.
void timePlan(benchmark::State& state, fftw_plan plan, int n) {
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  fftw_destroy_plan(plan);
}

void fftwComplex(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fftw_complex* in = fftw_alloc_complex(n);
  fftw_complex* out = fftw_alloc_complex(n);
  fftw_plan plan = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
  const std::vector<double> re = signal(n, 0), im = signal(n, 1);
  for (int i = 0; i < n; ++i) {
    in[i][0] = re[i];
    in[i][1] = im[i];
  }
  timePlan(state, plan, n);
  fftw_free(in);
  fftw_free(out);
}

template <typename Buffer>
void realForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  zent::dsp::RealFft plan(n);
  const Buffer x = copyOf<Buffer>(signal(n, 0));
  Buffer re(n / 2 + 1), im(n / 2 + 1);
  for (auto _ : state) {
    plan.forward(x.data(), re.data(), im.data());
    benchmark::DoNotOptimize(re.data());
    benchmark::DoNotOptimize(im.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void fftwReal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  const std::vector<double> x = signal(n, 0);
  for (int i = 0; i < n; ++i) in[i] = x[i];
  timePlan(state, plan, n);
  fftw_free(in);
  fftw_free(out);
}

// The inverse real transform, keeping its input as ours does.
void fftwRealInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double* x = fftw_alloc_real(n);
  fftw_complex* bins = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_c2r_1d(n, bins, x, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
  const std::vector<double> s = signal(n, 0);
  for (int i = 0; i <= n / 2; ++i) {
    bins[i][0] = s[i];
    bins[i][1] = i == 0 || i == n / 2 ? 0.0 : s[n - 1 - i];
  }
  timePlan(state, plan, n);
  fftw_free(x);
  fftw_free(bins);
}

template <typename Buffer>
void realInverseOf(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  zent::dsp::RealFft plan(n);
  Buffer x = copyOf<Buffer>(signal(n, 0));
  Buffer re(n / 2 + 1), im(n / 2 + 1);
  plan.forward(x.data(), re.data(), im.data());
  for (auto _ : state) {
    plan.inverse(re.data(), im.data(), x.data());
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

using Vector = std::vector<double>;
using Aligned = zent::dsp::AlignedDoubles;
void fftComplex(benchmark::State& state) { complexForward<Vector>(state); }
void fftComplexAligned(benchmark::State& state) { complexForward<Aligned>(state); }
void fftReal(benchmark::State& state) { realForward<Vector>(state); }
void fftRealAligned(benchmark::State& state) { realForward<Aligned>(state); }
void realInverse(benchmark::State& state) { realInverseOf<Vector>(state); }
void realInverseAligned(benchmark::State& state) { realInverseOf<Aligned>(state); }

BENCHMARK(fftComplex)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(fftComplexAligned)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(fftwComplex)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(fftReal)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(fftRealAligned)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(fftwReal)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(realInverse)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(realInverseAligned)->RangeMultiplier(2)->Range(256, 16384);
BENCHMARK(fftwRealInverse)->RangeMultiplier(2)->Range(256, 16384);

}  // namespace

BENCHMARK_MAIN();
