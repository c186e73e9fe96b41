// The lines the live command prints about its session: failures, "started",
// the periodic events of its main loop and "stopped". Each builder returns
// one JSON object without the newline, members in their fixed order; texts
// are quoted with jsonQuote, so any bytes in a name or message still make
// valid JSON. print* write one line with one call and flush, so lines of
// different threads never mix.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/live/devices/device.h"
#include "engine/live/devices/midi_out_backends.h"
#include "engine/live/engine/command_ring.h"

namespace zent::engine::live {

// {"ok":false,"error":...}
void printError(const std::string& message);
// {"ok":false,"error":...,"code":...}
void printErrorWithCode(const std::string& message, const std::string& code);

// The engine facts of the "started" line beside the device's description.
struct StartedFacts {
  int32_t threads = 0;
  int32_t ahead = 0;
  int32_t precision = 64;
  int32_t liveJobs = 0;
  int32_t aheadJobs = 0;
  std::string workerThreads;  // "no workers" below 2 threads
  uint32_t generation = 0;
  int32_t previewVoices = 6;
  int32_t pid = 0;
};
std::string startedLine(const DeviceDescription& device, const StartedFacts& facts);

// The engine's counters as the short "load" and the "stopped" lines give them.
struct BlockCounts {
  uint64_t blocks = 0;
  uint64_t dropouts = 0;
  uint64_t late = 0;
  uint64_t misses = 0;
  uint64_t skipped = 0;
};
std::string shortLoadLine(const BlockCounts& counts);

// The long "load" line, from the telemetry file's load section. `threadLoads`
// holds `threads` busy fractions; at most 64 are printed.
struct LoadFigures {
  BlockCounts counts;
  double load = 0.0;
  double loadAvg = 0.0;
  double loadPeak = 0.0;
  double cpu = 0.0;
  int64_t position = 0;
  bool playing = false;
  int32_t threads = 0;
  const double* threadLoads = nullptr;
};
std::string loadLine(const LoadFigures& figures);

// The last line: "ok" false when the device was lost or `error` (what the
// run lost, such as its capture) is not empty, which then ends the line.
std::string stoppedLine(bool lost, const BlockCounts& counts, uint64_t midiSent, uint64_t midiDropped,
                        const std::string& error);

// "device": a new device report; `graphRate` is the rate the session plays.
std::string deviceLine(const DeviceStatus& status, int32_t graphRate);
// "latency": the description's latencies or period changed.
std::string latencyLine(const DeviceDescription& device);
std::string inputSilentLine(const std::string& backend);
std::string invalidOutputLine(uint64_t samples);
std::string stopAtLine(int64_t frame);
std::string captureFailureLine(const std::string& error);
// A preview load's outcome: "op" "loaded" or "failed", the key, the id of the
// start that waited for it (when not 0) and, when failed, the error.
std::string previewLine(bool ok, const std::string& key, uint32_t id, const std::string& error);

// A record of the engine's event ring: "transport" for a negative track,
// else "midi" with the track's label.
std::string engineEventLine(const MidiReport& report, const std::string& label);
// "lanes": the shared-memory lanes made for external plug-in instances.
std::string lanesLine(const std::vector<std::pair<int64_t, std::string>>& lanes);
// "midi-sent": what the test MIDI out system sent.
std::string midiSentLine(const MidiTestSend& send);

}  // namespace zent::engine::live
