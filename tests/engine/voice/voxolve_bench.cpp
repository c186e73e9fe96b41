// Reading and binding a full-size Voxolve weights file (8.5 MB, written by
// voxolve_files.py); the work pool's cost per call at 512 items for 1, 2 and
// 8 threads with a body that does almost nothing; and, on a seeded model
// held in memory, one channel of 60 s at 48 kHz ("x_real_time" = 60 s over
// the time taken) at 1, 2, 4 and 8 threads, one GRU layer per frame, the
// encoder per frame and the 960-point FFT.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <cmath>
#include <complex>
#include <random>

#include "engine/voice/voxolve_channel.h"
#include "engine/voice/voxolve_encoder.h"
#include "engine/voice/voxolve_fft.h"
#include "engine/voice/voxolve_gru.h"
#include "engine/voice/voxolve_model.h"
#include "engine/voice/voxolve_pool.h"
#include "tests/engine/voice/voxolve_test_model.h"
#include "tests/support/run_program.h"

namespace zent::engine::jobs::voxolve {
namespace {

// Writes the weights file for one run of a benchmark; removed when it ends.
class WeightsFile {
 public:
  // path_ is set before the body runs, so the script can be given it. The constructor returns only
  // after the script has exited, which keeps the writing out of the timed loops.
  WeightsFile() : path_(std::filesystem::temp_directory_path().string() + "/zent-voxolve-bench.bin") {
    const test::ProgramResult done = test::runProgram(
        "/usr/bin/python3", {std::string(ZENT_VOICE_SCRIPTS) + "/voxolve_files.py", "write", path_, "3"});
    // There is no benchmark state here to report an error to, and going on would time reads of a
    // file that is absent or incomplete.
    if (done.exitStatus != 0) std::abort();
  }
  // The destructor deletes the file, so a copy going out of scope would take it away from the
  // object still using it.
  WeightsFile(const WeightsFile&) = delete;
  WeightsFile& operator=(const WeightsFile&) = delete;
  ~WeightsFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_ReadVoxolveModel(benchmark::State& state) {
  const WeightsFile file;
  for (auto _ : state) {
    // A new record each pass makes the loader allocate and fill its vectors from nothing. Freeing
    // them falls inside the timed loop as well.
    VoxolveModel model;
    std::string error;
    if (!readVoxolveModel(file.path(), model, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(model.dfOut.weights.data());
  }
  // The size is taken while file is still in scope, since its destructor removes the file.
  // Dividing by 1e6 gives decimal megabytes.
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(file.path())) / 1e6;
}
BENCHMARK(BM_ReadVoxolveModel)->Unit(benchmark::kMillisecond);

void BM_PoolCall(benchmark::State& state) {
  // The pool is made once, outside the loop, so only the calls to it are timed.
  const Pool pool = makePool(static_cast<int>(state.range(0)));
  std::vector<float> rows(512);
  // The body touches just the rows of its own range and takes no lock, so it relies on the pool
  // handing out ranges that do not overlap.
  const PoolBody body = [&rows](int begin, int end) {
    for (int i = begin; i < end; ++i) rows[i] += 1.0f;
  };
  for (auto _ : state) {
    pool(512, body);
    // Nothing reads rows afterwards. The clobber makes the compiler treat its contents as used, so
    // the additions are not dropped.
    benchmark::ClobberMemory();
  }
}
// Wall time is what counts here: the CPU time of the calling thread would leave out work done on
// the others.
BENCHMARK(BM_PoolCall)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Built at the first call and then shared by the benchmarks that follow, which can only read it.
const VoxolveModel& model() {
  static const VoxolveModel m = seededModel(1);
  return m;
}

// Uniform noise within 0.3 plus a sine of amplitude 0.3 keeps samples within about 0.6 of zero.
// The fixed seed gives the same signal on each call, a shorter one being the start of a longer
// one.
std::vector<float> noise(size_t count) {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> value(-0.3f, 0.3f);
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = value(random) + 0.3f * std::sin(0.03f * static_cast<float>(i));
  return samples;
}

void BM_IsolateChannel(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::vector<float> samples = noise(60 * 48000);
  std::vector<float> voice(samples.size());
  const Twiddles twiddles = makeTwiddles();
  // The requested count is not used as it stands: one function derives the job pool's size from it
  // and another the decoder's. The null last member means no replacement for the way threads are
  // started.
  const ChannelThreads pools{makePool(jobPoolThreads(threads)), decoderPoolThreads(threads), nullptr};
  for (auto _ : state) {
    // A channel carries state from segment to segment, so each pass builds a new one and starts
    // from the same point. Twiddles and pools are reused.
    Channel channel(model(), twiddles, pools);
    channel.isolate(samples.data(), samples.size(), voice.data(), nullptr, 0.0f, 0.0, 1.0);
    benchmark::DoNotOptimize(voice.data());
  }
  // A rate counter is divided by the elapsed time, wall time here because of UseRealTime. Three
  // passes in 9 s give 180 / 9 = 20 times real time.
  state.counters["x_real_time"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsolateChannel)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime();

// Per frame: one call over a segment of 512 frames.
void BM_GruFrame(benchmark::State& state) {
  // hidden is not reset between passes: each continues from the state the last one left, with the
  // same amount of work.
  const std::vector<float> input = noise(512 * 256);
  std::vector<float> output(512 * 256), hidden(256);
  const Pool pool = makePool(1);
  for (auto _ : state) {
    gru(input.data(), 512, model().embGru, hidden, output.data(), pool);
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["frames_per_s"] = benchmark::Counter(512.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GruFrame)->Unit(benchmark::kMillisecond);

void BM_EncoderFrame(benchmark::State& state) {
  const int frames = 64;
  // Row t reads feature frames t to t + 2, so the last of 64 rows, 63, needs frame 65 and the
  // inputs hold 66 frames. A frame has 32 ERB values and 192 floats for 96 complex bins.
  const std::vector<float> erb = noise((frames + 2) * 32), complexFeatures = noise((frames + 2) * 192);
  EncoderMaps maps;
  maps.resize(frames);
  // The maps must have their size before the body runs, because it writes rows into them. Calling
  // the body directly below leaves the pool's cost out of the figure.
  const PoolBody body = encoderRows(model(), {0, frames + 2, &erb, &complexFeatures}, maps);
  for (auto _ : state) {
    body(0, frames);
    benchmark::DoNotOptimize(maps.emb.data());
  }
  state.counters["frames_per_s"] = benchmark::Counter(frames * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncoderFrame)->Unit(benchmark::kMillisecond);

void BM_Fft960(benchmark::State& state) {
  const Twiddles twiddles = makeTwiddles();
  std::vector<std::complex<double>> in(kFftSize), out(kFftSize);
  const std::vector<float> values = noise(kFftSize);
  // The samples are real, so the imaginary parts stay zero. The input is filled once, outside the
  // timed loop.
  for (int i = 0; i < kFftSize; ++i) in[i] = values[i];
  for (auto _ : state) {
    mixedRadixFft(twiddles, in.data(), out.data(), kFftSize, 1, 0);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Fft960)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace zent::engine::jobs::voxolve

BENCHMARK_MAIN();
