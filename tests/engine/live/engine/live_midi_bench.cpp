// MIDI clock and time code generation per block at 48 kHz and block 64 on a
// playing transport (120 bpm, 25 and 29.97 frames per second), queued to a
// sender on the test system; the sender's own pass runs outside the timing.
#include <benchmark/benchmark.h>

#include "engine/live/devices/midi_out_backends.h"
#include "engine/live/engine/midi_out_sender.h"
#include "engine/live/engine/midi_sync.h"

namespace zent::engine::live {
namespace {

void clockAndTimeCode(benchmark::State& state) {
  Graph g;
  g.rate = 48000;
  g.sync.on = true;
  g.sync.clock = {"clock"};
  g.sync.mtc = {"time code"};
  g.sync.rate = state.range(0) == 2997 ? 29.97 : static_cast<double>(state.range(0));
  MidiSyncSetup setup;
  setUpMidiSync(setup, g);
  MidiSyncState sync;
  sync.clockPortCount = 1;
  sync.timeCodePortCount = 1;
  MidiOutSender sender;
  sender.prepare(makeTestMidiOut({}, true), 48000, 0, false);
  std::string error;
  sender.openOutput("Zent Test MIDI Out", error);
  TransportState transport;
  transport.playing = 1;
  constexpr int32_t n = 64;
  int64_t b = 0;
  for (auto _ : state) {
    TransportSegment segments[2];
    const int32_t count = splitBlockAtTransport(transport, b, n, segments);
    for (int32_t k = 0; k < count; ++k) runMidiSync(setup, sync, segments[k], b * n + segments[k].offset, transport, sender);
    if (++b % 1024 == 0) {
      state.PauseTiming();
      sender.pump(0);
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(sync.clockTick);
  state.counters["dropped"] = static_cast<double>(sender.dropped());
}
BENCHMARK(clockAndTimeCode)->Arg(25)->Arg(2997);

}  // namespace
}  // namespace zent::engine::live

BENCHMARK_MAIN();
