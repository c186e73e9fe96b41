// The command reader's cost per line: lines read from a file, parsed,
// dispatched and answered with their error line (standard output goes to
// /dev/null while it runs).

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

void readLines(benchmark::State& state, const std::string& line) {
  FILE* file = std::tmpfile();
  for (int i = 0; i < kLines; ++i) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
  }
  std::fflush(file);
  Session session;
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

BENCHMARK(MalformedLine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UnknownCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NotAnObject)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine::live
