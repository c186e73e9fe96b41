/*
 * Turns the state of a running session into event lines, returned as strings for the caller to
 * print. The load line prefers the telemetry snapshot and falls back to the engine's own counters;
 * the MIDI-out line is built from a copy of the routes. Both take a session lock only around
 * shared state. The external lines depend on what was last reported, so one ExternalReporter must
 * live across calls: a fresh one has an empty table and would report known instances again.
 */
#include "engine/live/session/session_lines.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "engine/live/engine/telemetry_file.h"
#include "engine/live/session/session.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {

BlockCounts countsOf(const LiveEngine& engine) {
  BlockCounts counts;
  counts.blocks = static_cast<uint64_t>(engine.blocksDone.load(std::memory_order_relaxed));
  counts.dropouts = engine.dropouts.load(std::memory_order_relaxed);
  counts.late = engine.lateBlocks();
  counts.misses = engine.aheadWaits();
  counts.skipped = engine.skippedBlocks();
  return counts;
}

std::string loadEventLine(Session& session) {
  LoadSnapshot snapshot;
  if (session.telemetry.readLoad(snapshot)) {
    double threadLoads[kTelemetryThreads];
    LoadFigures f;
    f.counts = {snapshot.blocks, snapshot.dropouts, snapshot.late, snapshot.misses, snapshot.skipped};
    f.load = snapshot.load;
    f.loadAvg = snapshot.loadAvg;
    f.loadPeak = snapshot.loadPeak;
    f.cpu = snapshot.cpu;
    f.position = snapshot.position;
    f.playing = snapshot.playing != 0;
    // The count comes from the snapshot and indexes two arrays, so it is held to
    // 0..kTelemetryThreads before the loop uses it.
    f.threads = std::clamp<int32_t>(snapshot.threads, 0, kTelemetryThreads);
    for (int32_t i = 0; i < f.threads; ++i) threadLoads[i] = snapshot.threadLoads[i].busy;
    f.threadLoads = threadLoads;
    return loadLine(f);
  }
  // The lock lasts until the return expression has been evaluated, so the counters are read while
  // the mutex is still held.
  std::lock_guard<std::mutex> lock(session.mutex);
  const LiveEngine* engine = session.currentEngine();
  return engine ? shortLoadLine(countsOf(*engine)) : std::string();
}

std::string midiOutEventLine(Session& session) {
  std::vector<SessionMidiRoute> routes;
  {
    std::lock_guard<std::mutex> lock(session.midiRoutesMutex);
    routes = session.midiRoutes;
  }
  if (routes.empty()) return {};
  const std::string& kind = session.options.midiOut;
  // The quotes are part of the value, so with neither backend the line carries a bare JSON null,
  // not the string "null".
  const std::string backend = kind == "test" ? "\"test\"" : kind == "system" ? "\"alsa\"" : "null";
  std::string line = "{\"event\":\"midi-out\",\"generation\":" + std::to_string(session.generation()) +
                     ",\"backend\":" + backend + ",\"tracks\":[";
  for (size_t i = 0; i < routes.size(); ++i) {
    const SessionMidiRoute& r = routes[i];
    line += (i ? ",{\"track\":" : "{\"track\":") + jsonQuote(r.track);
    if (!r.sync.empty()) line += ",\"sync\":" + jsonQuote(r.sync);
    line += ",\"port\":" + jsonQuote(r.port) + ",\"ok\":" + (r.output >= 0 ? "true" : "false");
    if (r.output < 0) line += ",\"error\":" + jsonQuote(r.error);
    line += "}";
  }
  return line + "]}";
}

std::vector<std::string> ExternalReporter::lines(Session& session, int64_t nowNs) {
  std::vector<std::string> out;
  for (const BridgeStatus& b : session.bridgeStats()) {
    // A new entry starts at state 0 with zero counters and a very old print time, so nonzero
    // counters on first sight are reported at once.
    auto [at, added] = table.try_emplace(b.instance);
    Entry& e = at->second;
    const ExternalInsertStats& s = b.stats;
    const bool counters = s.lateFrames != e.underruns || s.missedChunks != e.skipped || s.nonFiniteSamples != e.invalid;
    // A counter change that comes too early leaves the entry untouched, so it stays pending. With
    // 5 underruns printed at 0 ms, 7 seen at 100 ms is held back and goes out with the first call
    // at 250 ms or later.
    if (!((added && s.state != 0) || s.state != e.state || (counters && nowNs - e.printed >= 250'000'000))) continue;
    e = {s.state, s.lateFrames, s.missedChunks, s.nonFiniteSamples, nowNs};
    char line[320];
    std::snprintf(line, sizeof line,
                  "{\"event\":\"external\",\"instance\":%lld,\"state\":\"%s\",\"underruns\":%llu,\"skipped\":%llu,"
                  "\"invalid\":%llu,\"latency\":%u,\"bridge\":%d,\"precision\":%u}",
                  static_cast<long long>(b.instance), externalStateName(s.state),
                  static_cast<unsigned long long>(s.lateFrames), static_cast<unsigned long long>(s.missedChunks),
                  static_cast<unsigned long long>(s.nonFiniteSamples), s.hostLatency,
                  static_cast<int32_t>(b.bridgeLatency), s.hostPrecision);
    out.emplace_back(line);
  }
  return out;
}

}  // namespace zent::engine::live
