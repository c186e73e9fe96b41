// A real zent-plugin-host with zent.test.gain on a lane: the time from
// publishing one 128-frame stereo chunk to `produced` covering it, for a
// live lane (the host's lane thread raised) and a render's lane; and the
// same gain as a CLAP plug-in and as a VST3 module through PROCESS ->
// PROCESSED on the host's pipes (the format's own cost side by side).
// Reports the median and 99th percentile in us.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/external/host_process.h"
#include "tests/shared/lane/lane_peers.h"
#include "tests/support/host_round_trips.h"
#include "tests/support/host_spawn.h"
#include "tests/support/round_trips.h"
#include "tests/support/run_program.h"

namespace {

constexpr uint32_t kFrames = 128;

// Reads the host's HELLO and loads a test plug-in at 48 kHz, 128 frames, with
// `extra` members; false (the benchmark skipped) when either fails.
bool loadInto(benchmark::State& state, zent::test::SpawnedHost& host, const std::string& format,
              const std::string& file, const std::string& uid, const std::string& extra) {
  zent::test::HostFrame reply;
  if (!host.started() || !host.read(reply)) {
    state.SkipWithError("zent-plugin-host did not start");
    return false;
  }
  const std::string program = zent::test::programPath("zent-plugin-host");
  const std::string plugin = program.substr(0, program.rfind('/')) + "/test-plugins/" + file;
  const std::string request = "{\"format\":\"" + format + "\",\"path\":\"" + plugin + "\",\"uid\":\"" + uid +
                              "\",\"sampleRate\":48000,\"maxFrames\":128" + extra + "}";
  if (!host.load(request, 1, reply) || reply.head.type != static_cast<uint16_t>(zent::host::FrameType::LOADED)) {
    state.SkipWithError("LOAD failed");
    return false;
  }
  return true;
}

void gainOnLane(benchmark::State& state, bool offline) {
  std::string error;
  auto lane = zent::engine::live::Lane::create({8, kFrames, 16, 1024, 16}, error);
  if (!lane) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string program = zent::test::programPath("zent-plugin-host");
  zent::engine::live::HostLaunchOptions launch;
  launch.hostPath = program;
  launch.format = "CLAP";
  launch.path = program.substr(0, program.rfind('/')) + "/test-plugins/Zent Test Gain.clap";
  launch.uid = "zent.test.gain";
  launch.maxFrames = kFrames;
  launch.offline = offline;
  launch.lane = lane->name();
  auto host = zent::engine::live::HostProcess::launch(launch, error);
  if (host == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto& h = lane->header();
  zent::test::RoundTrips trips(1 << 20);
  uint64_t n = 0;
  for (auto _ : state) {
    const auto start = zent::test::RoundTrips::Clock::now();
    zent::test::publishChunk(*lane, n, kFrames);
    const uint64_t want = (n + 1) * kFrames;
    while (zent::test::laneWord(h.produced).load(std::memory_order_acquire) < want) {
      zent::test::awaitHost(*lane, 1000000, [&] {
        return zent::test::laneWord(h.produced).load(std::memory_order_acquire) < want;
      });
    }
    trips.add(zent::test::RoundTrips::Clock::now() - start);
    ++n;
  }
  lane->close();
  trips.report(state);
}

void gainLive(benchmark::State& state) { gainOnLane(state, false); }
void gainOffline(benchmark::State& state) { gainOnLane(state, true); }

// PROCESS -> PROCESSED of 128 stereo frames through the gain of one format.
void gainProcess(benchmark::State& state, const std::string& format, const std::string& file, const std::string& uid) {
  zent::test::SpawnedHost host(zent::test::programPath("zent-plugin-host"));
  if (!loadInto(state, host, format, file, uid, "")) return;
  zent::test::processRoundTrips(state, host, kFrames);
}

void clapGainProcess(benchmark::State& state) {
  gainProcess(state, "CLAP", "Zent Test Gain.clap", "zent.test.gain");
}
void vst3GainProcess(benchmark::State& state) {
  gainProcess(state, "VST3", "Zent Test Gain.vst3", "5A454E54544553544741494E56535433");
}

BENCHMARK(gainLive)->UseRealTime();
BENCHMARK(gainOffline)->UseRealTime();
BENCHMARK(clapGainProcess)->UseRealTime();
BENCHMARK(vst3GainProcess)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
