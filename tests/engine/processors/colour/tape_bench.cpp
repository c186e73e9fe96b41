// Cost of the tape processors at 48 kHz stereo in 128-frame blocks (time
// per sample and channel): Tape at rest and with wow, flutter and hiss, and
// Tape2 at 48 and 96 kHz.
#include <benchmark/benchmark.h>

#include "tests/engine/processors/bench_runner.h"

namespace {

void registerAll() {
  using zent::dsp::bench::registerCase;
  registerCase("zent-tape/rest", "zent-tape", {{"wow", 0}, {"flutter", 0}, {"hiss", 0}});
  registerCase("zent-tape/wow-flutter-hiss", "zent-tape", {{"wow", 0.5}, {"flutter", 0.5}, {"hiss", 0.5}});
  registerCase("zent-tape2/48k", "zent-tape2", {});
  registerCase("zent-tape2/96k", "zent-tape2", {}, 96000);
  registerCase("zent-tape2/48k-bias0-scrape-hiss", "zent-tape2", {{"bias", 0}, {"scrape", 0.5}, {"hiss", 0.5}});
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
