// The telemetry file: a live session's running state in one memory-mapped
// file of 10,916,928 bytes ("ZENTTEL1", version 6) that the controlling
// application maps and reads at its own pace.
//
// Sections sit at fixed offsets (see telemetry_layout.h). Each has one
// writer thread and a guard that readers check before and after a copy:
//   load + analyser block   sequence counter   device thread, every block
//   track profile           sequence counter   device thread, once a window
//   loudness block          sequence counter   device thread, with new meters
//   meter layout            sequence counter   device thread, once per engine
//   meter records           start/end stamps   device thread, every block
//   tuner and tap rings     written counts     device thread, every block
//   preview voices          sequence counter   device client, every period
//   heartbeat, loader info  count, flag        the session's main thread
// Writers never wait and never lock: only relaxed stores of data between
// the guard's release stores. A sequence counter is odd while its section
// is being written. Readers here follow the retry rule: at most 1000
// attempts, without pause.
//
// Publishing is real-time safe (no allocation, lock or system call) and
// copies only what is new since the engine's published counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zent::engine::live {

constexpr uint32_t kTelemetryFileBytes = 10916928;
constexpr int32_t kTelemetryThreads = 64;
constexpr int32_t kTelemetryAnalysers = 8192;
constexpr int32_t kTelemetryVoices = 7;
constexpr int32_t kMeterSources = 512;
constexpr int32_t kMeterValues = 32;
constexpr int32_t kMeterRecordsKept = 8;
constexpr int32_t kTunerTaps = 16;
constexpr int32_t kTunerRing = 16384;      // samples per tuner ring, in the engine and the file
constexpr int32_t kSignalTaps = 16;
constexpr int32_t kSignalTapChannels = 4;
constexpr int32_t kSignalTapRing = 8192;   // samples per channel in the engine
constexpr int32_t kSignalTapFileRing = 32768;  // samples per channel in the file
constexpr int32_t kProfileEntries = 1024;
constexpr int32_t kProfileValues = 18;
constexpr int32_t kLoudnessEntries = 1024;

// One thread's figures over the last load period.
struct ThreadLoad {
  double busy = 0.0;     // busy fraction
  double average = 0.0;  // running average, weight 0.2 per period
  double peak = 0.0;     // max(previous x 0.9, busy)
  uint64_t nodes = 0;    // graph nodes run since the engine started
};

// The engine's load record, refilled every block. The three optional blocks
// are published only when their pointer is set.
struct LoadSnapshot {
  int32_t threads = 0;
  uint64_t blocks = 0;
  uint64_t dropouts = 0;
  uint64_t late = 0;
  uint64_t misses = 0;
  uint64_t skipped = 0;
  double load = 0.0;
  double loadAvg = 0.0;
  double loadPeak = 0.0;
  double cpu = 0.0;
  int64_t position = 0;
  uint32_t playing = 0;
  uint32_t rate = 0;
  uint32_t block = 0;
  uint32_t ahead = 0;
  int64_t timeNs = 0;
  ThreadLoad threadLoads[kTelemetryThreads];

  // Analyser block: 8 floats per entry (the output taps' meter summary).
  const float* analysers = nullptr;
  int32_t analyserCount = 0;
  uint32_t analyserStep = 0;   // the first analyser's step in frames
  uint32_t generation = 0;
  uint32_t layout[4] = {};
  uint64_t analyserSteps = 0;  // running total of steps

  // Track profile: 18 floats per entry, entries 0 ... profileLast.
  const float* profile = nullptr;
  int32_t profileLast = 0;
  uint32_t profileBlocks = 0;    // blocks per load period
  uint32_t profilePeriodNs = 0;  // block period, 0xFFFFFFFF when larger
  uint64_t profileNumber = 0;

  // Loudness block: 3 floats per entry, entries 0 ... loudnessLast.
  const float* loudness = nullptr;
  int32_t loudnessLast = 0;
  uint32_t momentaryFrames = 0;
  uint32_t shortTermFrames = 0;
  uint32_t loudnessStep = 0;
  uint64_t loudnessSteps = 0;
};

// What the engine keeps for the meter section.
struct MeterSource {
  int32_t track = -1;
  int32_t insert = 0;
  int32_t sub = 0;     // 0 the insert's processor, k + 1 its k-th chain stage, -1 its shell
  uint64_t count = 0;  // records written; record n lives in slot n mod 8
  double slots[kMeterRecordsKept][kMeterValues] = {};
};

struct TunerTap {
  int32_t track = -1;
  int32_t insert = -1;
  uint64_t written = 0;  // samples; sample n lives at n mod 16384
  float ring[kTunerRing] = {};
};

struct SignalTap {
  bool on = false;
  int32_t track = -1;
  int32_t insert = -1;
  uint32_t configuration = 0;  // changes whenever the tap is moved
  uint64_t written = 0;        // samples per channel; sample n lives at n mod 8192
  int64_t startBlock = 0;
  float rings[kSignalTapChannels][kSignalTapRing] = {};
};

struct MeterLayout {
  const MeterSource* sources = nullptr;
  int32_t sourceCount = 0;
  const TunerTap* tuners = nullptr;
  int32_t tunerCount = 0;
  const SignalTap* taps = nullptr;
  int32_t tapCount = 0;
};

// One preview voice as the session's device client reports it.
struct PreviewVoiceStatus {
  uint32_t id = 0;
  uint32_t state = 0;  // 0 never started, 1 playing, 2 playing after a loop wrap, 3 or 4 ended
  double position = 0.0;
  uint64_t periods = 0;
  float peak = 0.0f;
};

// The source loader's statistics.
struct SourceLoaderStats {
  uint64_t missingFrames = 0;
  uint64_t misses = 0;
  int64_t wholeBytes = 0;
  int64_t chunkBytes = 0;
  int64_t budgetBytes = 0;
  uint32_t wholeSources = 0;
  uint32_t streamedSources = 0;
  uint32_t chunksWaiting = 0;
  uint64_t chunksLoaded = 0;
  uint64_t bytesRead = 0;
  uint64_t readNs = 0;
};

struct MeterSourceInfo {
  uint32_t generation = 0;
  uint32_t sources = 0;
  uint32_t key[3] = {};
  uint64_t written = 0;
};

class TelemetryFile {
 public:
  TelemetryFile() = default;
  ~TelemetryFile();
  TelemetryFile(const TelemetryFile&) = delete;
  TelemetryFile& operator=(const TelemetryFile&) = delete;

  // Makes, sizes, maps and zero-fills the file (mode 0600), closing any
  // earlier mapping first. Errors: "cannot make the telemetry file " PATH,
  // "cannot size the telemetry file " PATH, "cannot map the telemetry file "
  // PATH.
  bool create(const std::string& path, std::string& error);
  // Unmaps and closes; safe when closed. No writer may run at the same time.
  void close();
  bool isOpen() const { return map_.load(std::memory_order_acquire) != nullptr; }

  // Device thread, after each block. Writers return at once when closed.
  void publishLoad(const LoadSnapshot& snapshot);
  // Device thread, after publishLoad. `layout` is true on an engine's first
  // publish. The two signal-tap arrays may be null (signal taps skipped).
  void publishMeters(const MeterLayout& meters, uint32_t generation, bool layout, uint64_t* sourcesPublished,
                     uint64_t* tunersPublished, uint64_t* tapsPublished, uint32_t* tapConfigurations);
  // Device thread, every period; count clamped to 0 ... 7.
  void publishPreviewVoices(const PreviewVoiceStatus* voices, int32_t count);
  // Main thread.
  void publishSessionValue(int64_t timeNs);
  void publishSessionInfo(const SourceLoaderStats& stats);

  // Readers: false when closed, when no stable copy came within 1000
  // attempts, or when the entry asked for is not there.
  bool readLoad(LoadSnapshot& out) const;  // no analyser entries (pointer null)
  bool readAnalyserEntry(int32_t i, uint32_t& generation, float values[8]) const;
  bool readPreviewVoice(int32_t i, PreviewVoiceStatus& out) const;
  bool readSessionInfo(SourceLoaderStats& out) const;
  uint64_t heartbeatCount() const;
  bool readMeterSource(int32_t i, MeterSourceInfo& out) const;
  bool readMeterRecord(int32_t i, uint64_t n, double values[kMeterValues]) const;
  bool readTunerSample(int32_t j, uint64_t n, float& value) const;
  bool readTapInfo(int32_t k, uint32_t& configuration, bool& on) const;
  bool readTapSample(int32_t k, int32_t channel, uint64_t n, uint32_t configuration, float& value) const;
  bool readProfileEntry(int32_t i, uint32_t& last, uint64_t& number, float values[kProfileValues]) const;
  bool readLoudnessEntry(int32_t i, uint32_t& last, uint64_t& steps, float values[3]) const;

 private:
  std::atomic<uint8_t*> map_{nullptr};
  int fd_ = -1;
};

}  // namespace zent::engine::live
