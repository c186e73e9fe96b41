// Round trips of one 128-frame stereo chunk: through a lane between two
// threads of one process (publish and doorbell, consume, `produced` and
// wake), on the futex path and on the polling path; beside them a plain
// futex ping-pong between two threads, and a PROCESS -> PROCESSED round trip
// through the pipes of a running zent-plugin-host (before LOAD). Each
// reports the median and 99th percentile of the round trips in us.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/shared/lane/lane_peers.h"
#include "tests/support/host_round_trips.h"
#include "tests/support/host_spawn.h"
#include "tests/support/round_trips.h"
#include "tests/support/run_program.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kFrames = 128;

using zent::test::RoundTrips;

void laneRoundTrip(benchmark::State& state, bool futex) {
  zent::engine::live::setLaneAddressWaits(futex);
  std::string error;
  auto lane = zent::engine::live::Lane::create({8, kFrames, 16, 1024, 16}, error);
  if (!lane) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::thread host([&] { zent::test::serveLane(*lane); });
  auto& h = lane->header();
  RoundTrips trips(1 << 20);
  uint64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    zent::test::publishChunk(*lane, n, kFrames);
    const uint64_t want = (n + 1) * kFrames;
    while (zent::engine::live::laneWord(h.produced).load(std::memory_order_acquire) < want) {
      zent::test::awaitHost(*lane, 1000000, [&] {
        return zent::engine::live::laneWord(h.produced).load(std::memory_order_acquire) < want;
      });
    }
    trips.add(Clock::now() - start);
    ++n;
  }
  lane->close();
  host.join();
  zent::engine::live::setLaneAddressWaits(true);
  trips.report(state);
}

void laneFutex(benchmark::State& state) { laneRoundTrip(state, true); }
void lanePolling(benchmark::State& state) { laneRoundTrip(state, false); }

long futexCall(std::atomic<uint32_t>& word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

// Two threads hand one word back and forth: the floor of a wake and a wait.
void futexPingPong(benchmark::State& state) {
  std::atomic<uint32_t> ping{0}, pong{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    uint32_t seen = 0;
    for (;;) {
      while (ping.load(std::memory_order_acquire) == seen) {
        if (stop.load()) return;
        futexCall(ping, FUTEX_WAIT, seen);
      }
      seen = ping.load(std::memory_order_acquire);
      pong.store(seen, std::memory_order_release);
      futexCall(pong, FUTEX_WAKE, 1);
    }
  });
  RoundTrips trips(1 << 20);
  uint32_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    ping.store(++n, std::memory_order_release);
    futexCall(ping, FUTEX_WAKE, 1);
    while (pong.load(std::memory_order_acquire) != n) futexCall(pong, FUTEX_WAIT, n - 1);
    trips.add(Clock::now() - start);
  }
  stop = true;
  ping.fetch_add(1);
  futexCall(ping, FUTEX_WAKE, 1);
  other.join();
  trips.report(state);
}

// PROCESS of 128 stereo frames to a running host, before LOAD (silence back).
void hostProcess(benchmark::State& state) {
  zent::test::SpawnedHost host(zent::test::programPath("zent-plugin-host"));
  zent::test::HostFrame reply;
  if (!host.started() || !host.read(reply)) {
    state.SkipWithError("zent-plugin-host did not start");
    return;
  }
  zent::test::processRoundTrips(state, host, kFrames);
}

BENCHMARK(laneFutex)->UseRealTime();
BENCHMARK(lanePolling)->UseRealTime();
BENCHMARK(futexPingPong)->UseRealTime();
BENCHMARK(hostProcess)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
