// A real zent-plugin-host with zent.test.gain on a lane: the time from
// publishing one 128-frame stereo chunk to `produced` covering it, for a
// live lane (the host's lane thread raised) and a render's lane. Reports
// the median and 99th percentile in us.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/shared/lane/lane_peers.h"
#include "tests/support/host_spawn.h"
#include "tests/support/round_trips.h"
#include "tests/support/run_program.h"

namespace {

constexpr uint32_t kFrames = 128;

void gainOnLane(benchmark::State& state, bool offline) {
  std::string error;
  auto lane = zent::engine::live::Lane::create({8, kFrames, 16, 1024, 16}, error);
  if (!lane) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string program = zent::test::programPath("zent-plugin-host");
  zent::test::SpawnedHost host(program);
  zent::test::HostFrame reply;
  if (!host.started() || !host.read(reply)) {
    state.SkipWithError("zent-plugin-host did not start");
    return;
  }
  const std::string plugin = program.substr(0, program.rfind('/')) + "/test-plugins/Zent Test Gain.clap";
  const std::string request = "{\"format\":\"CLAP\",\"path\":\"" + plugin +
                              "\",\"uid\":\"zent.test.gain\",\"sampleRate\":48000,\"maxFrames\":128,\"offline\":" +
                              (offline ? "true" : "false") + ",\"lane\":\"" + lane->name() + "\"}";
  if (!host.load(request, 1, reply) || reply.head.type != static_cast<uint16_t>(zent::host::FrameType::LOADED)) {
    state.SkipWithError("LOAD failed");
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

BENCHMARK(gainLive)->UseRealTime();
BENCHMARK(gainOffline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
