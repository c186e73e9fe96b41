// The command reader's cost per line: lines read from a file, parsed,
// dispatched and answered with their error line (standard output goes to
// /dev/null while it runs), or pushed as a record onto a playing engine.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "engine/live/session/command_reader.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {
namespace {

constexpr int kLines = 20000;

void readLines(benchmark::State& state, const std::string& line, bool playing = false) {
  FILE* file = std::tmpfile();
  for (int i = 0; i < kLines; ++i) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
  }
  std::fflush(file);
  Session session;
  if (playing) {
    // A free-running one-track session: its device thread drains the
    // engine's ring at every block while the reader pushes.
    Graph graph;
    graph.rate = 48000;
    graph.tracks.resize(1);
    SessionOptions options;
    options.paced = false;
    options.realtime = false;
    options.midiOut = "none";
    std::string error;
    if (!session.start(std::move(graph), options, error, nullptr)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  std::atomic<uint8_t> quit{0};
  std::atomic<uint8_t> hung{0};
  std::atomic<int32_t> tracks{1};
  CommandReaderContext context;
  context.quit = &quit;
  context.hung = &hung;
  context.trackCount = &tracks;
  context.session = &session;
  context.input = fileno(file);
  std::fflush(stdout);
  const int savedOut = dup(1);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 1);
  for (auto _ : state) {
    lseek(context.input, 0, SEEK_SET);
    quit.store(0);
    readCommands(context);
  }
  std::fflush(stdout);
  dup2(savedOut, 1);
  close(savedOut);
  close(devNull);
  std::fclose(file);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["us_per_line"] =
      benchmark::Counter(static_cast<double>(kLines) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

void MalformedLine(benchmark::State& state) { readLines(state, "{\"cmd\":\"play\",\"at\":12.5,\"frame\":"); }
void UnknownCommand(benchmark::State& state) { readLines(state, "{\"cmd\":\"nope\",\"track\":3,\"value\":0.5}"); }
void NotAnObject(benchmark::State& state) { readLines(state, "[{\"cmd\":\"play\"},1,2,3]"); }
// From the line read to its record on the playing engine's ring.
void FaderPushed(benchmark::State& state) {
  readLines(state, "{\"cmd\":\"fader\",\"track\":0,\"value\":0.5}", true);
}

BENCHMARK(MalformedLine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UnknownCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NotAnObject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FaderPushed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine::live
