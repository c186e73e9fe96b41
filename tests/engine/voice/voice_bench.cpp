// Reading and binding a full-size Voxolve weights file (8.5 MB, written once
// by voxolve_files.py), and the work pool's cost per call at 512 items for
// 1, 2 and 8 threads with a body that does almost nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/voice/voxolve_model.h"
#include "engine/voice/voxolve_pool.h"
#include "tests/support/run_program.h"

namespace zent::engine::jobs::voxolve {
namespace {

// Writes the weights file for one run of a benchmark; removed when it ends.
class WeightsFile {
 public:
  WeightsFile() : path_(std::filesystem::temp_directory_path().string() + "/zent-voxolve-bench.bin") {
    const test::ProgramResult done = test::runProgram(
        "/usr/bin/python3", {std::string(ZENT_VOICE_SCRIPTS) + "/voxolve_files.py", "write", path_, "3"});
    if (done.exitStatus != 0) std::abort();
  }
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
    VoxolveModel model;
    std::string error;
    if (!readVoxolveModel(file.path(), model, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(model.dfOut.weights.data());
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(file.path())) / 1e6;
}
BENCHMARK(BM_ReadVoxolveModel)->Unit(benchmark::kMillisecond);

void BM_PoolCall(benchmark::State& state) {
  const Pool pool = makePool(static_cast<int>(state.range(0)));
  std::vector<float> rows(512);
  const PoolBody body = [&rows](int begin, int end) {
    for (int i = begin; i < end; ++i) rows[i] += 1.0f;
  };
  for (auto _ : state) {
    pool(512, body);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PoolCall)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine::jobs::voxolve

BENCHMARK_MAIN();
