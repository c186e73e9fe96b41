// PROCESS -> PROCESSED round trips of silent stereo chunks to a spawned
// host, reported as the benchmark's p50_us and p99_us counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tests/support/host_spawn.h"
#include "tests/support/round_trips.h"

namespace zent::test {

inline void processRoundTrips(benchmark::State& state, SpawnedHost& host, uint32_t frames) {
  std::vector<uint8_t> payload(48 + 4 * size_t(frames) * 2, 0);
  const uint16_t two = 2;
  std::memcpy(payload.data() + 24, &frames, 4);
  std::memcpy(payload.data() + 28, &two, 2);
  std::memcpy(payload.data() + 30, &two, 2);
  RoundTrips trips(1 << 20);
  HostFrame reply;
  uint32_t id = 0;
  for (auto _ : state) {
    const auto start = RoundTrips::Clock::now();
    host.send(static_cast<uint16_t>(host::FrameType::PROCESS), ++id, payload.data(), payload.size());
    if (!host.read(reply) || reply.head.id != id || reply.head.type != static_cast<uint16_t>(host::FrameType::PROCESSED)) {
      state.SkipWithError("no PROCESSED");
      return;
    }
    trips.add(RoundTrips::Clock::now() - start);
  }
  trips.report(state);
}

}  // namespace zent::test
