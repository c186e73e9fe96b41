// The take recorder's costs: capture per block on the audio thread (while
// the writer drains, with the input history on), and the writer's
// sustained rate for 64 stereo 24-bit files on this machine's disk (MB/s,
// pieces and syncs per second), ten seconds of audio fed as fast as the
// ring takes it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/live/devices/durable_file.h"
#include "engine/live/devices/recorder.h"

namespace zent::engine::live {
namespace {

// Both benchmarks take the same path: an emptied project folder, a started Recorder, a take begun
// from commandFor, constant sample planes handed to capture, then a requested stop. Blocks are
// numbered upwards from zero without gaps, and feeding goes on after the stop, because the take
// ends on later blocks. The first lets the library time the capture calls alone; the second takes
// its own time, from the first block until the finish event is seen.
constexpr int kBlock = 64;
constexpr int kRate = 48000;

std::atomic<int64_t> syncs{0};
// Passes fsync's result through unchanged, so a failed sync still reaches the caller.
int countedSync(int fd) {
  syncs.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}

std::string freshProject(const char* name) {
  // The folder lies under the working directory, so where the program is started decides which
  // disk is measured.
  const std::string folder = std::filesystem::current_path().string() + "/" + name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

RecordCommand commandFor(const std::string& project, int files) {
  RecordCommand c;
  c.project = project;
  c.session = "bench-session";
  c.bits = 24;
  c.latency = 0;
  c.at = 0;
  for (int i = 0; i < files; ++i) {
    RecordFile f;
    f.id = "file-" + std::to_string(1000 + i);
    f.name = "Track " + std::to_string(i);
    f.trackId = f.id;
    f.trackName = f.name;
    f.description = "bench";
    f.channels = 2;
    // Every file reads from input 0 on, so 64 stereo files need just two inputs.
    f.input = 0;
    c.files.push_back(f);
  }
  return c;
}

// Arg: inputs. One recording take of one file, 30 s of history; fewer
// blocks than the 4 s ring holds, so none takes the overflow path.
void RecorderCapturePerBlock(benchmark::State& state) {
  const int inputs = static_cast<int>(state.range(0));
  const std::string project = freshProject("recorder-bench-capture");
  Recorder recorder;
  RecorderOptions o;
  o.rate = kRate;
  o.block = kBlock;
  o.inputs = inputs;
  o.historySeconds = 30;
  std::string error;
  if (!recorder.start(o, error) || !recorder.beginTake(commandFor(project, 1), 0, error, 0.0)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::vector<double>> planes(static_cast<size_t>(inputs), std::vector<double>(kBlock, 0.25));
  std::vector<const double*> pointers;
  for (const auto& p : planes) pointers.push_back(p.data());
  TransportState transport;
  transport.playing = 1;
  int64_t block = 0;
  for (auto _ : state) {
    recorder.capture(block++, kBlock, transport, pointers.data(), inputs);
  }
  state.counters["lost blocks"] = static_cast<double>(recorder.overflowBlockCount());
  recorder.requestStop();
  // Gives the take at most 100 rounds of 20 ms, about 2 s, to end, so a stuck writer cannot hang
  // the run.
  for (int i = 0; i < 100 && recorder.takeState() != kIdle; ++i) {
    recorder.capture(block++, kBlock, transport, pointers.data(), inputs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::filesystem::remove_all(project);
}
// The count is fixed because the library would otherwise choose its own: 2500 blocks of 64 frames
// are 3.33 s, and 4 s of ring is 3000 blocks.
BENCHMARK(RecorderCapturePerBlock)->Arg(2)->Arg(64)->Iterations(2500)->Repetitions(9)->ReportAggregatesOnly(true);

void RecorderWriterSixtyFourStereoFiles(benchmark::State& state) {
  constexpr int kFiles = 64;
  constexpr int64_t kBlocks = 10 * kRate / kBlock;
  for (auto _ : state) {
    const std::string project = freshProject("recorder-bench-writer");
    // Declared before the recorder, so both atomics outlive it and the sink's references hold
    // through its destructor.
    std::atomic<int64_t> pieces{0};
    std::atomic<bool> finished{false};
    Recorder recorder;
    RecorderOptions o;
    o.rate = kRate;
    o.block = kBlock;
    o.inputs = 2;
    // The feed loop has no pauses; its 7500 blocks fill half of these 20 s even if nothing drains.
    o.ringSeconds = 20;
    o.maxFiles = kFiles;
    o.writerPollMs = 1;
    o.eventSink = [&](const std::string& line) {
      // 21 and 24 are the exact prefix lengths, closing quote included.
      if (line.compare(0, 21, "{\"event\":\"take-piece\"") == 0) pieces.fetch_add(1, std::memory_order_relaxed);
      if (line.compare(0, 24, "{\"event\":\"take-finished\"") == 0) finished.store(true, std::memory_order_release);
    };
    std::string error;
    if (!recorder.start(o, error) || !recorder.beginTake(commandFor(project, kFiles), 0, error, 0.0)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const FileSyncCall previous = setFileSyncCall(countedSync);
    syncs = 0;
    std::vector<double> plane(kBlock, 0.25);
    const double* pointers[2] = {plane.data(), plane.data()};
    const auto begin = std::chrono::steady_clock::now();
    int64_t block = 0;
    for (; block < kBlocks; ++block) recorder.capture(block, kBlock, {}, pointers, 2);
    recorder.requestStop();
    // The acquire pairs with the sink's release, so pieces counted before the finish line are
    // visible below.
    while (!finished.load(std::memory_order_acquire)) {
      recorder.capture(block++, kBlock, {}, pointers, 2);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    setFileSyncCall(previous);
    state.SetIterationTime(seconds);
    // A stereo 24-bit frame is 2 x 3 = 6 bytes; 7500 blocks into 64 files make 184.32 MB.
    const double bytes = static_cast<double>(block) * kBlock * 6 * kFiles;
    state.counters["MB/s"] = bytes / 1e6 / seconds;
    state.counters["pieces/s"] = static_cast<double>(pieces.load()) / seconds;
    state.counters["syncs/s"] = static_cast<double>(syncs.load()) / seconds;
    state.counters["lost blocks"] = static_cast<double>(recorder.overflowBlockCount());
    std::filesystem::remove_all(project);
  }
}
BENCHMARK(RecorderWriterSixtyFourStereoFiles)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::live

BENCHMARK_MAIN();
