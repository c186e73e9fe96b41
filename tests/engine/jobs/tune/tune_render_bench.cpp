// The tune-render job over a ten-minute mono recording of a sung-like tone
// with corrections on every other second: the whole handler (marks from the
// blob) per shifting core, and the chunk search alone, with the index and
// with a scan of every grain per candidate for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/jobs/tune/tune_chunks.h"
#include "engine/tune/offline/marks.h"
#include "engine/tune/offline/plan.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/engine/tune/offline/voice_signal.h"

namespace zent::engine::jobs {
namespace {

constexpr int32_t kRate = 48000;
// Samples between two values of the f0 and ratio curves. The job's params spell out 256 and 48000
// as text, so a change here has to be made there too.
constexpr double kHop = 256;
constexpr double kSeconds = 600;

struct Recording {
  zent::test::VoiceSignal voice;
  zent::tune::Marks marks;
  std::vector<double> ratio;
  Audio audio;
};

// Built on the first call and kept, so both benchmarks work on the same ten minutes and the
// synthesis is paid for once.
const Recording& recording() {
  static const Recording r = [] {
    Recording made;
    made.voice = zent::test::makeVoice(kRate, kSeconds, kHop, zent::test::sungF0);
    // Rounded to float, as a float input file would hold them, before the marks are found, so
    // marks and audio agree.
    for (double& v : made.voice.samples) v = static_cast<float>(v);
    made.marks = zent::tune::buildMarks(made.voice.samples.data(), static_cast<long>(made.voice.samples.size()),
                                        made.voice.f0.data(), static_cast<long>(made.voice.f0.size()), 1, kRate,
                                        kHop);
    made.ratio.assign(made.voice.f0.size(), 1.0);
    for (size_t i = 0; i < made.ratio.size(); ++i) {
      const double t = static_cast<double>(i) * kHop / kRate;
      // Even seconds get a slow shift of at most 0.3 semitone, a ratio up to about 1.0175; odd
      // ones keep 1. Value 200 lies at 1.07 s and stays 1, value 400 at 2.13 s is shifted.
      if (static_cast<long>(t) % 2 == 0) made.ratio[i] = std::pow(2.0, 0.3 * std::sin(t) / 12);
    }
    made.audio.rate = kRate;
    made.audio.channels = {made.voice.samples};
    return made;
  }();
  return r;
}

constexpr double kFrom = 48000;
// One second is left out at either end, so 598 s are rendered.
const double kTo = kSeconds * kRate - 48000;

void BM_TuneRenderJob(benchmark::State& state) {
  const Recording& r = recording();
  const zent::tune::Marks& m = r.marks;
  const std::vector<test::TestArray> arrays = {
      {"pos", "f64", m.pos},   {"lag", "f64", m.lag},
      {"off", "f64", m.off},   {"run", "i32", {m.run.begin(), m.run.end()}},
      {"last", "u8", {m.last.begin(), m.last.end()}}, {"ratio", "f64", r.ratio},
      {"f0", "f64", r.voice.f0}};
  char params[256];
  // `count` has to equal the length of the mark arrays above.
  std::snprintf(params, sizeof params,
                R"({"base":0,"from":%.0f,"to":%.0f,"sampleRate":48000,"hop":256,"count":%zu,"core":%d})", kFrom, kTo,
                m.pos.size(), static_cast<int>(state.range(0)));
  const Job job = test::makeJob("tune-render", kRate, params, arrays, {{r.audio, ""}});
  // The output is new in each pass, so its allocation is part of the measured time, while the job
  // and its arrays are built beforehand.
  for (auto _ : state) {
    JobOutput out;
    std::string error;
    if (!test::runHandler(job, out, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.audio.channels.data());
  }
  // Seconds of audio rendered per second of wall clock: a pass of 2 s gives 598 / 2 = 299.
  state.counters["xRealTime"] =
      benchmark::Counter((kTo - kFrom) / kRate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TuneRenderJob)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

const zent::tune::TunePlan& plan() {
  static const zent::tune::TunePlan p = [] {
    const Recording& r = recording();
    zent::tune::TuneCurves curves;
    // The curves only point into the recording, which is static and so outlives them.
    curves.ratio = {r.ratio.data(), static_cast<long>(r.ratio.size())};
    curves.f0 = {r.voice.f0.data(), static_cast<long>(r.voice.f0.size())};
    zent::tune::TunePlan made;
    zent::tune::findChangedSpans(made, r.marks, curves, 1, kRate, kHop);
    return made;
  }();
  return p;
}

void BM_ChunkSearch(benchmark::State& state) {
  size_t chunks = 0;
  for (auto _ : state) {
    // Built inside the loop on purpose: the index is part of the price of the search it speeds up.
    const GrainIndex index(plan(), 0);
    chunks = tuneChunkStarts(index, true, kFrom, kTo).size();
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["grains"] = static_cast<double>(plan().marks.size() / 5);
  state.counters["reach"] = plan().reach;
}
BENCHMARK(BM_ChunkSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same search asking grainReadRange (a scan of every grain) per candidate.
bool scannedClean(double start, double end) {
  // Clean means that a grain touches [start, end), or that no group meets it. A group met without
  // a grain makes the cut unclean. low and high are required by the call but not used.
  double low = 0, high = 0;
  bool touched = false;
  grainReadRange(plan(), low, high, touched, 0, start, end);
  if (touched) return true;
  for (size_t g = 0; g + 4 <= plan().groups.size(); g += 4) {
    // Positions are narrowed to whole samples. A group from 10.2 to 10.8 becomes 11 to 10, holds
    // no sample, and b >= a leaves it out.
    const double a = std::ceil(plan().groups[g + 2]), b = std::floor(plan().groups[g + 3]);
    if (a < end && b >= start && b >= a) return false;
  }
  return true;
}

void BM_ChunkSearchByScan(benchmark::State& state) {
  size_t chunks = 0;
  for (auto _ : state) {
    std::vector<double> starts;
    double c = kFrom;
    do {
      double end = kTo;
      // Lengthens the chunk by kTuneChunk until its end is clean. The end kTo itself is not tried
      // as a cut; it is what remains when no cut is clean.
      for (double x = c + kTuneChunk; x < kTo; x += kTuneChunk) {
        if (scannedClean(c, x)) {
          end = x;
          break;
        }
      }
      // Only the last piece can fail this, since any earlier one ended at a clean cut. It then
      // joins the chunk before by adding no start. The first start is always kept.
      if (starts.empty() || scannedClean(c, end)) starts.push_back(c);
      c = end;
    } while (c < kTo);
    // Scans each final chunk once more, up to the next start or kTo; DoNotOptimize keeps that work
    // from being dropped.
    for (size_t i = 0; i < starts.size(); ++i) benchmark::DoNotOptimize(scannedClean(starts[i], i + 1 < starts.size() ? starts[i + 1] : kTo));
    chunks = starts.size();
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkSearchByScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine::jobs

BENCHMARK_MAIN();
