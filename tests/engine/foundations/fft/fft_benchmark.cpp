// Our transforms beside FFTW's in one binary, at every power of two from 256
// to 16384: the complex forward transform in place, and the real forward
// transform and real inverse out of place with the input kept, as ours work.
//
// One benchmark per kind and size runs the contenders by turns, a short
// batch each, so that a busy or throttled machine slows them alike:
//   ours         on arrays made as the engine makes them (AlignedDoubles)
//   ours_vector  on plain std::vector arrays, wherever the heap puts them
//   fftw         FFTW (FFTW_PATIENT plans, its own allocator) on interleaved
//                complex values, in place for the complex transform
//   fftw_split   FFTW on separate real and imaginary arrays, as ours
//   fftw_out     (complex only) FFTW out of place, interleaved
// Each reports its median time per transform as a counter (the time column
// is our mean), the ratio of ours to the faster of fftw and fftw_split, and
// for the complex transform the ratio of ours to fftw_out; a table of the
// medians over all repetitions follows the runs.
//
// The placement benchmarks run ours alone with the caller's arrays at 32
// places modulo 4 KiB, by turns: the outputs (for the inverse, the input
// bins, for the complex transform the imaginary parts) 128 bytes further
// from the input at each, all else fixed. Their spread, the slowest place's
// best batch over the fastest's (a busy machine only adds time, so best
// batches scatter least), shows how much a transform's time depends on where
// the caller's arrays lie against each other and against the plan's own
// (cache sets; loads 4 KiB from a recent store); the table's last rows give
// it.
//
// Pin it to one idle core, for example:
//   taskset -c 3 fft_benchmark --benchmark_repetitions=3
// scripts/fft-peer.sh runs it in rounds of fresh processes.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundations/fft/fft.h"

namespace {

constexpr unsigned kPlanner = FFTW_PATIENT;
enum class Kind { Complex, Real, RealInverse };
const char* const kKindNames[] = {"complex", "real", "real_inverse"};
const char* const kContenders[] = {"ours", "ours_vector", "fftw", "fftw_split", "fftw_out"};
constexpr int kContenderCount = 5;

std::vector<double> signal(int n, int seed) {
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = std::sin(0.37 * i * (seed + 1)) + 0.25 * std::cos(1.9 * i);
  return x;
}

// FFTW's arrays, freed with it.
struct FftwArray {
  double* data;
  explicit FftwArray(int count) : data(fftw_alloc_real(static_cast<size_t>(count))) {}
  ~FftwArray() { fftw_free(data); }
  FftwArray(const FftwArray&) = delete;
  FftwArray& operator=(const FftwArray&) = delete;
};

// One contender: what it runs, and how to bring its input back to a fixed
// signal between batches (the complex transform works in place and grows).
struct Contender {
  std::function<void()> run;
  std::function<void()> refill;
};

template <typename Buffer>
struct Ours {
  Kind kind;
  int n;
  zent::dsp::Fft complex;
  zent::dsp::RealFft real;
  Buffer re, im, x, binsRe, binsIm;

  Ours(Kind k, int size)
      : kind(k), n(size), complex(k == Kind::Complex ? size : 0), real(k == Kind::Complex ? 0 : size),
        re(size), im(size), x(size), binsRe(size / 2 + 1), binsIm(size / 2 + 1) {
    refill();
  }

  void refill() {
    const std::vector<double> a = signal(n, 0), b = signal(n, 1);
    std::copy(a.begin(), a.end(), re.begin());
    std::copy(b.begin(), b.end(), im.begin());
    std::copy(a.begin(), a.end(), x.begin());
    if (kind == Kind::RealInverse) real.forward(x.data(), binsRe.data(), binsIm.data());
  }

  void run() {
    if (kind == Kind::Complex) complex.forward(re.data(), im.data());
    else if (kind == Kind::Real) real.forward(x.data(), binsRe.data(), binsIm.data());
    else real.inverse(binsRe.data(), binsIm.data(), x.data());
  }
};

// FFTW with complex values interleaved (split: false) or in two arrays, in
// place for the complex transform unless outOfPlace.
struct Fftw {
  Kind kind;
  int n;
  bool split;
  FftwArray in, out;
  fftw_plan plan = nullptr;

  Fftw(Kind k, int size, bool splitArrays, bool outOfPlace)
      : kind(k), n(size), split(splitArrays), in(2 * size + 2), out(2 * size + 2) {
    const fftw_iodim dim{n, 1, 1};
    const int bins = n / 2 + 1;
    double* binsRe = out.data;
    double* binsIm = split ? out.data + bins : out.data + 1;
    if (kind == Kind::Complex) {
      double* to = outOfPlace ? out.data : in.data;
      if (split) plan = fftw_plan_guru_split_dft(1, &dim, 0, nullptr, in.data, in.data + n, to, to + n, kPlanner);
      else
        plan = fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in.data), reinterpret_cast<fftw_complex*>(to),
                                FFTW_FORWARD, kPlanner);
    } else if (kind == Kind::Real) {
      if (split) plan = fftw_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, in.data, binsRe, binsIm, kPlanner);
      else plan = fftw_plan_dft_r2c_1d(n, in.data, reinterpret_cast<fftw_complex*>(out.data), kPlanner);
    } else {
      const unsigned flags = kPlanner | FFTW_PRESERVE_INPUT;
      if (split) plan = fftw_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, binsRe, binsIm, in.data, flags);
      else plan = fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(out.data), in.data, flags);
    }
    refill();
  }
  ~Fftw() {
    if (plan != nullptr) fftw_destroy_plan(plan);
  }

  // After planning, which may overwrite the arrays.
  void refill() {
    const std::vector<double> a = signal(n, 0), b = signal(n, 1);
    const int bins = n / 2 + 1;
    if (kind == Kind::Complex) {
      for (int k = 0; k < n; ++k) {
        in.data[split ? k : 2 * k] = a[k];
        in.data[split ? n + k : 2 * k + 1] = b[k];
      }
    } else if (kind == Kind::Real) {
      std::copy(a.begin(), a.end(), in.data);
    } else {
      for (int k = 0; k < bins; ++k) {
        out.data[split ? k : 2 * k] = a[k];
        out.data[split ? bins + k : 2 * k + 1] = k == 0 || k == n / 2 ? 0.0 : a[n - 1 - k];
      }
    }
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Every batch's time per transform, by "kind/size" and contender, over all
// runs and repetitions, for the table.
std::map<std::string, std::vector<double>> gTimes[kContenderCount];

std::string keyOf(Kind kind, int n) { return std::string(kKindNames[static_cast<int>(kind)]) + "/" + std::to_string(n); }

// Runs the contenders by turns, a short batch each, for every iteration of
// the benchmark: a different one leads each turn, and each one's first run,
// not timed, brings its arrays back into the caches. Gives each contender's
// batch times per transform in ns; the first one's are the benchmark's time.
std::vector<std::vector<double>> byTurns(benchmark::State& state, std::vector<Contender>& contenders, int n) {
  const int count = static_cast<int>(contenders.size());
  const int batch = std::max(2, 400000 / (n * 14));
  std::vector<std::vector<double>> times(contenders.size());
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < count; ++k) {
      const int c = (turn + k) % count;
      Contender& who = contenders[c];
      who.refill();
      who.run();
      const auto start = std::chrono::steady_clock::now();
      for (int r = 0; r < batch; ++r) who.run();
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      times[c].push_back(elapsed.count() * 1e9 / batch);
      if (c == 0) state.SetIterationTime(elapsed.count() / batch);
    }
    benchmark::ClobberMemory();
    ++turn;
  }
  return times;
}

void compare(benchmark::State& state, Kind kind, int n) {
  Ours<zent::dsp::AlignedDoubles> ours(kind, n);
  Ours<std::vector<double>> vector(kind, n);
  Fftw fftw(kind, n, false, false), split(kind, n, true, false);
  const bool complex = kind == Kind::Complex;
  const std::unique_ptr<Fftw> out = complex ? std::make_unique<Fftw>(kind, n, false, true) : nullptr;
  if (fftw.plan == nullptr || split.plan == nullptr || (out && out->plan == nullptr)) {
    state.SkipWithError("FFTW made no plan");
    return;
  }
  std::vector<Contender> contenders = {
      {[&] { ours.run(); }, [&] { ours.refill(); }},
      {[&] { vector.run(); }, [&] { vector.refill(); }},
      {[&] { fftw_execute(fftw.plan); }, [&] { fftw.refill(); }},
      {[&] { fftw_execute(split.plan); }, [&] { split.refill(); }},
  };
  if (out) contenders.push_back({[&] { fftw_execute(out->plan); }, [&] { out->refill(); }});
  const int count = static_cast<int>(contenders.size());
  const std::vector<std::vector<double>> times = byTurns(state, contenders, n);
  double medians[kContenderCount] = {};
  for (int c = 0; c < count; ++c) {
    medians[c] = median(times[c]);
    state.counters[std::string(kContenders[c]) + "_ns"] = medians[c];
    std::vector<double>& all = gTimes[c][keyOf(kind, n)];
    all.insert(all.end(), times[c].begin(), times[c].end());
  }
  state.counters["ratio"] = medians[0] / std::min(medians[2], medians[3]);
  if (out) state.counters["ratio_out"] = medians[0] / medians[4];
}

// The placements' times by "kind/size", over all runs and repetitions.
constexpr int kPlaces = 32;
constexpr int kPlaceStep = 128;  // bytes
std::map<std::string, std::vector<double>> gPlacementTimes[kPlaces];

// Ours on arrays carved from one block: the input first, then the outputs
// (the bins, or the imaginary parts of the complex transform) `shift` bytes
// past a whole number of 4 KiB from it, the imaginary bins 2 KiB after the
// real ones modulo 4 KiB.
struct PlacedOurs {
  Kind kind;
  int n;
  zent::dsp::Fft complex;
  zent::dsp::RealFft real;
  zent::dsp::AlignedDoubles block;
  double* in;
  double* binsRe;
  double* binsIm;

  PlacedOurs(Kind k, int size, int shift)
      : kind(k), n(size), complex(k == Kind::Complex ? size : 0), real(k == Kind::Complex ? 0 : size) {
    const size_t page = 512, span = (static_cast<size_t>(size) / page + 1) * page;  // in doubles
    block.resize(3 * span + 2 * page);
    in = block.data();
    binsRe = in + span + static_cast<size_t>(shift) / sizeof(double);
    binsIm = binsRe + span + page / 2;
    refill();
  }

  void refill() {
    const std::vector<double> a = signal(n, 0), b = signal(n, 1);
    std::copy(a.begin(), a.end(), in);
    if (kind == Kind::Complex) std::copy(b.begin(), b.end(), binsRe);
    if (kind == Kind::RealInverse) real.forward(in, binsRe, binsIm);
  }

  void run() {
    if (kind == Kind::Complex) complex.forward(in, binsRe);
    else if (kind == Kind::Real) real.forward(in, binsRe, binsIm);
    else real.inverse(binsRe, binsIm, in);
  }
};

void placement(benchmark::State& state, Kind kind, int n) {
  std::vector<std::unique_ptr<PlacedOurs>> places;
  std::vector<Contender> contenders;
  for (int p = 0; p < kPlaces; ++p) {
    places.push_back(std::make_unique<PlacedOurs>(kind, n, kPlaceStep * p));
    PlacedOurs* who = places.back().get();
    contenders.push_back({[who] { who->run(); }, [who] { who->refill(); }});
  }
  const std::vector<std::vector<double>> times = byTurns(state, contenders, n);
  double fastest = 0.0, slowest = 0.0;
  for (int p = 0; p < kPlaces; ++p) {
    const double m = *std::min_element(times[p].begin(), times[p].end());
    fastest = p == 0 ? m : std::min(fastest, m);
    slowest = std::max(slowest, m);
    std::vector<double>& all = gPlacementTimes[p][keyOf(kind, n)];
    all.insert(all.end(), times[p].begin(), times[p].end());
  }
  state.counters["fastest_ns"] = fastest;
  state.counters["slowest_ns"] = slowest;
  state.counters["spread"] = slowest / fastest;
}

void printTable() {
  std::printf("\n%-13s %6s %10s %10s %10s %10s %10s %8s %8s %8s\n", "kind", "size", "ours", "vector", "fftw", "split",
              "fftw out", "ours/F", "vector/F", "ours/out");
  for (const char* kind : kKindNames) {
    for (int n = 256; n <= 16384; n *= 2) {
      const std::string key = std::string(kind) + "/" + std::to_string(n);
      double t[kContenderCount];
      for (int c = 0; c < kContenderCount; ++c) t[c] = median(gTimes[c][key]);
      if (t[0] == 0.0) continue;
      const double peer = std::min(t[2], t[3]);
      char out[16] = "-", overOut[16] = "-";
      if (t[4] > 0.0) {
        std::snprintf(out, sizeof out, "%.1f", t[4]);
        std::snprintf(overOut, sizeof overOut, "%.3f", t[0] / t[4]);
      }
      std::printf("%-13s %6d %10.1f %10.1f %10.1f %10.1f %10s %8.3f %8.3f %8s\n", kind, n, t[0], t[1], t[2], t[3], out,
                  t[0] / peer, t[1] / peer, overOut);
    }
  }
  std::printf(
      "(median ns per transform; F is the faster of fftw and split; fftw out: out of place; ours/out: ours over "
      "fftw out)\n");
  std::printf("\n%-13s %6s %10s %10s %8s\n", "placement", "size", "fastest", "slowest", "spread");
  for (const char* kind : kKindNames) {
    for (int n = 256; n <= 16384; n *= 2) {
      const std::string key = std::string(kind) + "/" + std::to_string(n);
      double fastest = 0.0, slowest = 0.0;
      for (int p = 0; p < kPlaces; ++p) {
        const std::vector<double>& all = gPlacementTimes[p][key];
        const double m = all.empty() ? 0.0 : *std::min_element(all.begin(), all.end());
        fastest = p == 0 ? m : std::min(fastest, m);
        slowest = std::max(slowest, m);
      }
      if (fastest > 0.0) std::printf("%-13s %6d %10.1f %10.1f %8.3f\n", kind, n, fastest, slowest, slowest / fastest);
    }
  }
  std::printf("(ours with the outputs at %d places %d bytes apart modulo 4 KiB: best batch, ns)\n", kPlaces, kPlaceStep);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Kind kind : {Kind::Complex, Kind::Real, Kind::RealInverse}) {
    for (int n = 256; n <= 16384; n *= 2)
      benchmark::RegisterBenchmark(keyOf(kind, n).c_str(), compare, kind, n)->Iterations(41)->UseManualTime();
  }
  for (const Kind kind : {Kind::Complex, Kind::Real, Kind::RealInverse}) {
    for (int n = 1024; n <= 8192; n *= 2)
      benchmark::RegisterBenchmark(("placement/" + keyOf(kind, n)).c_str(), placement, kind, n)
          ->Iterations(41)
          ->UseManualTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printTable();
  return 0;
}
