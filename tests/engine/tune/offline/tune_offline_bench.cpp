// The offline tune core on a sung-like tone: pitch marks over ten minutes,
// the plan over them with corrections on half the time, the tuned render of
// a 60 s span per shifting core, and the first build of the tune tables.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/tune/kernel/tables.h"
#include "engine/tune/offline/marks.h"
#include "engine/tune/offline/plan.h"
#include "engine/tune/offline/render.h"
#include "tests/engine/tune/offline/voice_signal.h"

namespace {

constexpr double kRate = 48000;
constexpr double kHop = 256;
constexpr double kMinutes = 10;

// Built on the first call and then shared: 600 s at 48 kHz come to 28.8 million samples and
// 112,500 f0 values. The benchmarks reach it before their timed loops, so the cost of synthesising
// it stays out of their figures.
const zent::test::VoiceSignal& tone() {
  static const zent::test::VoiceSignal voice = zent::test::makeVoice(kRate, kMinutes * 60, kHop, zent::test::sungF0);
  return voice;
}

// Version 1 marks, built once, so the plan and render benchmarks all start from the same marks
// whichever of them are run.
const zent::tune::Marks& toneMarks() {
  static const zent::tune::Marks marks =
      zent::tune::buildMarks(tone().samples.data(), static_cast<long>(tone().samples.size()), tone().f0.data(),
                             static_cast<long>(tone().f0.size()), 1, kRate, kHop);
  return marks;
}

// Corrections on every other second: a varying fraction of a semitone.
const std::vector<double>& halfCorrected() {
  static const std::vector<double> ratio = [] {
    std::vector<double> r(tone().f0.size(), 1.0);
    for (size_t i = 0; i < r.size(); ++i) {
      const double t = static_cast<double>(i) * kHop / kRate;
      // The whole second decides: frame 188 lies at 1.003 s and keeps ratio 1, while frame 375
      // lies at exactly 2 s and gets 2^(0.3 * sin(2) / 12), about 1.016.
      if (static_cast<long>(t) % 2 == 0) r[i] = std::pow(2.0, 0.3 * std::sin(t) / 12);
    }
    return r;
  }();
  return ratio;
}

// Both curves go in as pointer and length, so `ratio` has to outlive the result; the callers pass
// vectors with static storage. It also needs one value per f0 frame, so that an index means the
// same frame in both curves.
zent::tune::TuneCurves curves(const std::vector<double>& ratio) {
  zent::tune::TuneCurves c;
  c.ratio = {ratio.data(), static_cast<long>(ratio.size())};
  c.f0 = {tone().f0.data(), static_cast<long>(tone().f0.size())};
  return c;
}

void BM_BuildMarks(benchmark::State& state) {
  const auto version = static_cast<int>(state.range(0));
  const auto& v = tone();
  size_t count = 0;
  for (auto _ : state) {
    const zent::tune::Marks marks = zent::tune::buildMarks(v.samples.data(), static_cast<long>(v.samples.size()),
                                                           v.f0.data(), static_cast<long>(v.f0.size()), version,
                                                           kRate, kHop);
    count = marks.pos.size();
    benchmark::DoNotOptimize(marks.pos.data());
  }
  state.counters["marks"] = static_cast<double>(count);
  // A rate counter is divided by the elapsed time, which UseRealTime makes wall time: a pass of
  // 0.5 s over the 600 s tone reads 1200.
  state.counters["xRealTime"] =
      benchmark::Counter(kMinutes * 60 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildMarks)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindChangedSpans(benchmark::State& state) {
  const auto core = static_cast<int>(state.range(0));
  const auto& marks = toneMarks();
  const zent::tune::TuneCurves c = curves(halfCorrected());
  size_t synthesis = 0;
  for (auto _ : state) {
    // A new plan for each pass keeps results from piling up, and puts its allocation and release
    // inside the measured time.
    zent::tune::TunePlan plan;
    zent::tune::findChangedSpans(plan, marks, c, core, kRate, kHop);
    // A synthesis mark takes five consecutive doubles in the plan.
    synthesis = plan.marks.size() / 5;
    benchmark::DoNotOptimize(plan.marks.data());
  }
  state.counters["synthesisMarks"] = static_cast<double>(synthesis);
}
BENCHMARK(BM_FindChangedSpans)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 60 s span from minute 2, with one second of input on each side as the
// job hands it over, all of it re-rendered a third of a semitone up.
void BM_RenderTune(benchmark::State& state) {
  const auto core = static_cast<int>(state.range(0));
  static const std::vector<double> ratio(tone().f0.size(), std::pow(2.0, 1 / 36.0));
  zent::tune::TunePlan plan;
  zent::tune::findChangedSpans(plan, toneMarks(), curves(ratio), core, kRate, kHop);
  // Positions count from the start of the tone: the span is [5760000, 8640000) and the input
  // starts at 5712000. ch0 therefore holds 62 s, and inputStart tells the renderer which tone
  // position ch0[0] has.
  const double from = 120 * kRate, to = 180 * kRate, inputStart = from - kRate;
  std::vector<float> ch0(tone().samples.begin() + static_cast<long>(inputStart),
                         tone().samples.begin() + static_cast<long>(to + kRate));
  std::vector<float> out0, out1;
  for (auto _ : state) {
    zent::tune::renderTune(ch0.data(), nullptr, static_cast<long>(ch0.size()), plan, nullptr, 0, inputStart, from, to,
                           kHop, kRate, out0, out1, core);
    benchmark::DoNotOptimize(out0.data());
  }
  state.counters["xRealTime"] =
      benchmark::Counter(60 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderTune)->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same span as the tune-render job renders it: chunks of 262144
// samples, each handed the input its grains and hops reach.
void BM_RenderTuneChunked(benchmark::State& state) {
  const auto core = static_cast<int>(state.range(0));
  static const std::vector<double> ratio(tone().f0.size(), std::pow(2.0, 1 / 36.0));
  zent::tune::TunePlan plan;
  zent::tune::findChangedSpans(plan, toneMarks(), curves(ratio), core, kRate, kHop);
  const double from = 120 * kRate, to = 180 * kRate;
  // Rounding the reach up keeps the margin a whole number, so the casts to sample indices below
  // lose nothing. A reach of 300.5 gives 4 * 301 + 2048 = 3252 samples on each side.
  const double margin = 4 * std::ceil(plan.reach) + 2048;
  const std::vector<float> input(tone().samples.begin(), tone().samples.end());
  std::vector<float> out(static_cast<size_t>(to - from)), out0, out1;
  for (auto _ : state) {
    for (double start = from; start < to; start += 262144) {
      // The 2880000 samples make eleven chunks; the last is cut to 258560.
      const double end = std::min(to, start + 262144);
      const double inputStart = start - margin;
      const auto count = static_cast<long>(end + margin - inputStart);
      // The pointer offset and the inputStart argument must name the same sample, or the plan's
      // positions would fall on the wrong input.
      zent::tune::renderTune(input.data() + static_cast<long>(inputStart), nullptr, count, plan, nullptr, 0,
                             inputStart, start, end, kHop, kRate, out0, out1, core);
      // Output chunks carry no margin, so they join end to end; this copy is part of the measured
      // time.
      std::copy(out0.begin(), out0.end(), out.begin() + static_cast<long>(start - from));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["xRealTime"] =
      benchmark::Counter(60 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderTuneChunked)->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MakeTuneTables(benchmark::State& state) {
  for (auto _ : state) {
    auto tables = zent::tune::makeTuneTables();
    benchmark::DoNotOptimize(tables.get());
  }
}
BENCHMARK(BM_MakeTuneTables)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), so it has to stay outside the anonymous namespace.
BENCHMARK_MAIN();
