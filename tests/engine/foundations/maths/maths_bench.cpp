// Time per call of the maths facade next to the platform library, over arrays
// of arguments such as DSP code passes, and of the FIR kernel variants, the
// half-band ends and the two-channel up stages.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/maths.h"

namespace {

// The maths benchmarks time one function pointer over a prepared array of kArguments values and
// report through perCall; the filter benchmarks run one kernel on buffers and report items per
// second. Inputs come from fixed seeds and are built before the timed loop, so paired variants see
// equal data and no setup is timed. main binds names, functions and shapes at run time, and
// everything has to be registered before RunSpecifiedBenchmarks.
constexpr int kArguments = 1024;

// The length is kArguments whatever the caller needs, so a user that reads by its own count has to
// stay within 1024. Equal seeds and bounds give equal arrays.
std::vector<double> draw(double lo, double hi, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> value(lo, hi);
  std::vector<double> v(kArguments);
  for (double& x : v) x = value(engine);
  return v;
}

// Per-call time as a counter: seconds per argument, shown in ns.
void perCall(benchmark::State& state) {
  // The rate flag multiplies by the iteration count and divides by the time, and kInvert flips
  // that into time per argument: an iteration of 4096 ns over 1024 arguments shows 4 ns.
  state.counters["per_call"] =
      benchmark::Counter(kArguments, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct Unary {
  const char* name;
  // Both sides share one signature, so each is timed through the same kind of indirect call and
  // that overhead falls on both.
  double (*ours)(double);
  double (*platform)(double);
  double lo, hi;
};

// The lambdas capture nothing, so they convert to plain function pointers, and they select the
// double overload of the std functions. The bounds keep log and log1p away from their poles.
const Unary kUnary[] = {
    {"sin", zent::maths::sin, [](double x) { return std::sin(x); }, -3.15, 3.15},
    {"cos", zent::maths::cos, [](double x) { return std::cos(x); }, 0.0, 6283.2},
    {"tan", zent::maths::tan, [](double x) { return std::tan(x); }, -1.5, 1.5},
    {"asin", zent::maths::asin, [](double x) { return std::asin(x); }, -1.0, 1.0},
    {"exp", zent::maths::exp, [](double x) { return std::exp(x); }, -20.0, 20.0},
    {"log", zent::maths::log, [](double x) { return std::log(x); }, 1e-6, 1e4},
    {"log2", zent::maths::log2, [](double x) { return std::log2(x); }, 1e-6, 1e4},
    {"log1p", zent::maths::log1p, [](double x) { return std::log1p(x); }, -0.9, 10.0},
    {"log10", zent::maths::log10, [](double x) { return std::log10(x); }, 1e-9, 1.0},
    {"tanh", zent::maths::tanh, [](double x) { return std::tanh(x); }, -3.0, 3.0},
};

void runUnary(benchmark::State& state, double (*f)(double), const std::vector<double>& args) {
  for (auto _ : state) {
    // Without DoNotOptimize the unused results could let the compiler drop the calls.
    for (const double x : args) benchmark::DoNotOptimize(f(x));
  }
  perCall(state);
}

// atan2 of FFT bins: Gaussian real and imaginary parts.
std::vector<double> gaussian(uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> value(0.0, 1.0);
  std::vector<double> v(kArguments);
  for (double& x : v) x = value(engine);
  return v;
}

void runAtan2(benchmark::State& state, double (*f)(double, double)) {
  // The seeds have to differ: equal ones would make re and im identical, and every angle would be
  // pi/4 or -3pi/4.
  const std::vector<double> re = gaussian(1);
  const std::vector<double> im = gaussian(2);
  for (auto _ : state) {
    // atan2 takes y first, so the imaginary part leads.
    for (int k = 0; k < kArguments; ++k) benchmark::DoNotOptimize(f(im[k], re[k]));
  }
  perCall(state);
}

// h has 1024 coefficients whatever taps is, which bounds the filter length. The 1024 extra samples
// in x leave room for windows reaching past n: 256 positions of 128 taps span 383 of 1280.
struct FirData {
  std::vector<double> h, x, out;
  FirData(int taps, int n) : h(draw(-0.5, 0.5, 3)), x(static_cast<size_t>(n) + 1024), out(2 * static_cast<size_t>(n)) {
    std::mt19937_64 engine(4);
    for (double& v : x) v = std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
    (void)taps;
  }
};

void runFir(benchmark::State& state, void (*kernel)(const double*, int, const double*, int, double*), int taps,
            int n) {
  FirData d(taps, n);
  for (auto _ : state) {
    kernel(d.h.data(), taps, d.x.data(), n, d.out.data());
    benchmark::ClobberMemory();
  }
  // Items are counted per n and not per tap, so a longer filter shows as a lower rate.
  state.SetItemsProcessed(state.iterations() * n);
}

// The half-band ends (filter and centre branch) at the compressor's shapes.
void runUp(benchmark::State& state, int taps, int n) {
  FirData d(taps, n);
  std::vector<double> scratch(static_cast<size_t>(n));
  for (auto _ : state) {
    zent::dsp::halfbandUp(d.h.data(), taps, d.x.data(), n, d.out.data(), scratch.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void runDown(benchmark::State& state, int taps, int n) {
  FirData d(taps, n);
  std::vector<double> scratch(static_cast<size_t>(n));
  // The centre branch reads from the same buffer as the filter, n samples in. With taps 80 and n
  // 128 its 40 samples end at 168, inside the 1152 that FirData allocates.
  const double* head = d.x.data() + n;
  for (auto _ : state) {
    zent::dsp::halfbandDown(d.h.data(), taps, d.x.data(), n, head, taps / 2, d.x.data(), d.out.data(),
                            scratch.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Both channels through the compressor's two up stages (80 then 18 taps)
// in one pass, interleaved and scaled, with or without the second factor;
// items are input frames.
void runUpTwiceBoth(benchmark::State& state, int n, bool withThen) {
  // These lengths also appear in the benchmark names in main, which have to change with them.
  const int tapsA = 80, tapsB = 18;
  const std::vector<double> hA = draw(-0.5, 0.5, 5), hB = draw(-0.5, 0.5, 6);
  std::vector<double> x0 = draw(-1.0, 1.0, 7), x1 = draw(-1.0, 1.0, 8);
  const std::vector<double> scale = draw(0.5, 2.0, 10), then = draw(0.5, 2.0, 11);
  // Each history holds tapsB - 1 = 17 samples, starts at zero and lives outside the loop, so its
  // contents carry over between iterations. y has room for two channels at four times the rate: 8
  // * 128 = 1024 values.
  std::vector<double> history0(tapsB - 1), history1(tapsB - 1), y(8 * static_cast<size_t>(n));
  const double* const x[2] = {x0.data(), x1.data()};
  double* const history[2] = {history0.data(), history1.data()};
  for (auto _ : state) {
    // A null last factor selects the form without it. A false return means the shape was refused,
    // and the loop has to be left by hand because SkipWithError does not end it.
    if (!zent::dsp::halfbandUpTwiceBoth(hA.data(), tapsA, x, hB.data(), tapsB, history, n, scale.data(),
                                        withThen ? then.data() : nullptr, y.data())) {
      state.SkipWithError("the kernels do not take this shape");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Unary& f : kUnary) {
    // Drawn once per function, so both registrations receive copies of the same arguments.
    const std::vector<double> args = draw(f.lo, f.hi, 9);
    benchmark::RegisterBenchmark((std::string(f.name) + "/zent").c_str(), runUnary, f.ours, args);
    benchmark::RegisterBenchmark((std::string(f.name) + "/platform").c_str(), runUnary, f.platform, args);
  }
  benchmark::RegisterBenchmark("atan2/zent", runAtan2, zent::maths::atan2);
  benchmark::RegisterBenchmark("atan2/platform", runAtan2, [](double y, double x) { return std::atan2(y, x); });
  // 32, 64, 128 taps over 256 outputs; 80 over 128 and 18 over 256 are the
  // compressor's two half-band stages.
  const std::pair<int, int> shapes[] = {{32, 256}, {64, 256}, {128, 256}, {80, 128}, {18, 256}};
  __builtin_cpu_init();
  // Running an AVX2 kernel on a processor without it would raise an illegal instruction, so those
  // variants are not even registered there.
  const bool avx2 = __builtin_cpu_supports("avx2");
  for (const auto& [taps, n] : shapes) {
    // The output count is left out when it is 256: {64, 256} becomes "64" and {80, 128} becomes
    // "80x128".
    const std::string shape = std::to_string(taps) + (n == 256 ? "" : "x" + std::to_string(n));
    benchmark::RegisterBenchmark(("firSymmetric/generic/" + shape).c_str(), runFir, zent::dsp::firSymmetricGeneric,
                                 taps, n);
    if (avx2) {
      benchmark::RegisterBenchmark(("firSymmetric/avx2/" + shape).c_str(), runFir, zent::dsp::firSymmetricAvx2, taps,
                                   n);
    }
  }
  for (const auto& [taps, n] : {std::pair{80, 128}, std::pair{18, 256}}) {
    const std::string shape = std::to_string(taps) + "x" + std::to_string(n);
    benchmark::RegisterBenchmark(("halfbandUp/" + shape).c_str(), runUp, taps, n);
    benchmark::RegisterBenchmark(("halfbandDown/" + shape).c_str(), runDown, taps, n);
  }
  for (const bool withThen : {false, true}) {
    benchmark::RegisterBenchmark(withThen ? "halfbandUpTwiceBoth/80x18x128/then" : "halfbandUpTwiceBoth/80x18x128",
                                 runUpTwiceBoth, 128, withThen);
  }
  // Initialize takes the library's own flags out of argv, such as the name filter, so it has to
  // run before the benchmarks do.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
