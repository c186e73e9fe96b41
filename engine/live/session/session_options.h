// What a live session is asked to run with. The live command fills one
// record from its command line and hands it to Session::start, which keeps a
// copy; nothing else writes that copy but the session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/live/devices/midi_out_backends.h"
#include "engine/live/engine/transport.h"

namespace zent::engine::live {

class CaptureSink;
class HardwareInsert;
class LiveEngine;
class Processor;

// The live-input settings of one graph track, and its mute.
struct TrackLiveSettings {
  bool live = false;   // the track plays a device input live
  int32_t input = -1;  // first device input channel, -1 none
  bool monitor = true;
  bool muted = false;  // muted by the "mute" command; a swap carries it to the same track
  std::vector<Processor*> processors;        // placed in the track's chain; not owned
  std::vector<Processor*> insertProcessors;  // the session's inserts, in chain order
  std::vector<HardwareInsert*> hardware;     // the hardware inserts alone
};

// Faults the null device injects (tests); at most one is set.
struct DeviceFaults {
  bool refuseStart = false;
  bool startMissing = false;
  bool startBusy = false;
  int32_t startBlock = 0;  // the device refuses blocks below this
  bool inputDenied = false;
  int32_t stallMs = -1;
  int32_t loseMs = -1;
  int32_t rateChangeMs = -1;
  int32_t rateChangeHz = 0;
  int32_t defaultChangeMs = -1;
  int32_t clockHz = 0;  // the clock's own rate; 0: the session's
};

struct SessionOptions {
  // Engine part: the fields through nodeCosts are what the engine is
  // prepared with.
  int32_t block = 64;
  int32_t threads = 1;
  int32_t ahead = 4;
  bool skipLate = true;
  bool realtime = false;  // the start clears it when the null device runs free (paced false)
  int32_t inputs = 0;
  TransportState transport;
  int32_t generation = 0;  // written by the session per engine
  int64_t firstBlock = 0;  // written by the session per engine
  uint8_t cut = 1;         // 0 off, 1 measured, 2 always
  std::vector<std::vector<float>> nodeCosts;

  std::vector<TrackLiveSettings> tracks;  // empty: one default per graph track

  // Device part.
  std::string backend = "null";
  std::string deviceName;
  std::string inputDeviceName;
  std::string mode;  // "exclusive", "shared" or empty
  bool fallback = true;
  bool paced = true;
  int32_t outputs = 2;
  DeviceFaults faults;

  // Files, capture and test signals.
  std::string telemetryPath;
  std::string tracePath;
  uint8_t traceLevel = 3;
  double captureSeconds = 0.0;
  bool captureHeard = false;
  int32_t captureChannels = 2;
  std::function<void()> previewThreadHook;
  bool counterInput = false;
  bool loopbackInput = false;
  int32_t undeclaredDelay = 0;
  CaptureSink* recorder = nullptr;  // not owned

  // Callables back into the live command; any may be empty.
  std::function<void(LiveEngine&)> onEngineRetired;
  std::function<void(LiveEngine& previous, LiveEngine& next)> onHandOver;
  std::function<void(const std::vector<std::pair<int64_t, std::string>>&)> onLanes;

  // Source loading.
  double hostWaitSeconds = 2.0;
  int64_t sourceMemory = -1;  // bytes; negative: none given
  double loaderWaitShort = 0.25;
  double loaderWaitLong = 2.0;
  std::function<void()> loaderThreadHook;

  // MIDI and swap hooks.
  std::string midiOut = "system";  // "system", "test" or "none"
  std::function<void(const MidiTestSend&)> onMidiTestSend;
  std::function<void(int32_t builds, int64_t block)> catchUpHook;
  // Tests: called on each hand-over attempt just before it is armed, with
  // the lead and the host period count at which the take-over is due.
  std::function<void(int64_t leadBlocks, int64_t targetPeriod)> armHook;
};

}  // namespace zent::engine::live
