// The take recorder of a live session: records the engine's device inputs
// into crash-safe take files while the transport plays, and can make a
// take after the fact from a rolling input history.
//
// Three sides:
// - commands (command reader thread): beginTake ("record"), requestStop
//   ("record-stop"), captureFromHistory ("capture"); reportStall from the
//   main loop;
// - the audio thread: capture (once a block, before the node graph) and
//   dropped (a timing shift at a graph hand-over). No lock, no allocation,
//   no waiting for the disk: blocks go into a lock-free block ring, loop
//   passes into a pass ring, and every block into the input history;
// - the writer thread: drains the rings, writes half-second pieces, syncs
//   each file and then rewrites its header with the synced size only, keeps
//   the take journal current and finishes the take with one
//   "take-finished" line.
//
// A file left by a crash at any moment opens as a valid, shorter take; the
// journal (ProjectData/Recovery/takes/<session>.json) describes it. A
// session is one process's from its first take until the recorder is
// destroyed (session_lock.h); a take of a session another process holds is
// refused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundations/audio/output_target.h"
#include "engine/live/devices/record_command.h"
#include "engine/live/devices/session_lock.h"
#include "engine/live/devices/take_regions.h"
#include "engine/live/engine/capture_sink.h"
#include "engine/processors/processor.h"

namespace zent::engine::live {

struct RecorderOptions {
  int32_t rate = 48000;
  int32_t block = 64;
  int32_t inputs = 0;  // device inputs recorded into the ring
  double ringSeconds = 4.0;
  int32_t maxFiles = 64;
  int32_t writerPollMs = 5;
  std::function<void(const std::string&)> eventSink;  // one event line; empty drops it
  std::function<void()> writerStartHook;
  double stallSeconds = 20.0;
  double spaceCheckSeconds = 10.0;
  std::function<int64_t(const std::string&)> freeSpace;  // empty: the volume's free bytes
  std::function<void()> pieceHook;                       // once per piece written
  double historySeconds = 0.0;
  int32_t historyInputs = -1;  // negative: all inputs
  int64_t startBytes = 0;      // data a new take file counts as written (tests)
};

// The mapping of device frames to timeline frames from `frame` on.
struct PassMarker {
  int64_t frame = 0;
  int64_t position = 0;
  int64_t loopEnd = -1;
};

struct HistoryMarker {
  int64_t frame = 0;
  int64_t position = 0;
  int64_t loopEnd = -1;
  uint8_t kind = 0;  // 0 start, 1 jump, 2 stop
};

struct LostSpan {
  int64_t at = 0;  // frames from the take's first frame
  int64_t frames = 0;
};

struct TakeFile {
  RecordFile file;  // bits resolved
  std::string path;
  std::string relativePath;
  int32_t fd = -1;
  int32_t headerBytes = 0;
  int64_t dataBytes = 0;
  int64_t syncedBytes = 0;
  int64_t headerDataBytes = 0;
  int64_t headerTimeReference = 0;
  bool headerDirty = false;
  bool failed = false;
  bool unprotected = false;
  int32_t pieces = 0;
  uint64_t overs = 0;
  std::array<std::vector<float>, 2> stage;  // staged frames per channel
  int32_t staged = 0;
  std::vector<uint8_t> pcm;
  std::unique_ptr<dsp::Processor> printStage;
  int32_t stageSkip = 0;
  int32_t stageLatency = 0;
  std::array<std::vector<double>, 2> stageIn;
  std::array<std::vector<double>, 2> stageOut;
  bool isTake = false;
  float peakMax = 0.0f;
  int32_t peakCount = 0;
  int64_t peaksSent = 0;
  std::vector<float> peaks;
  int64_t peaksSentAt = 0;
  ~TakeFile();
  int frameBytes() const { return file.channels * file.bits / 8; }
  // Its name in the take's folder.
  std::string fileName() const { return file.name + ".wav"; }
};

enum RecorderState : int32_t { kIdle = 0, kArmed = 1, kRecording = 2, kEnding = 3, kCapture = 5 };

// Results of captureFromHistory.
enum CaptureResult : int { kCapturedPass = 0, kCapturedSound = 1, kNothingToCapture = 2, kCaptureFailed = 3 };

class alignas(64) Recorder final : public CaptureSink {
 public:
  Recorder() = default;
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Sizes the rings and the history and starts the writer thread.
  bool start(const RecorderOptions& options, std::string& error);
  // Validates the command, creates every take file with a synced header,
  // writes the first journal and arms the audio side.
  bool beginTake(const RecordCommand& command, int64_t commandFrame, std::string& error,
                 double defaultLatencySeconds);
  // The take start without arming (shared with captureFromHistory).
  bool openTake(const RecordCommand& command, int64_t commandFrame, std::string& error, double defaultLatencySeconds);
  void requestStop();
  // Main loop, every 20 ms: true once a stall was reported.
  bool reportStall();
  // A CaptureResult; error filled for kNothingToCapture and kCaptureFailed.
  int captureFromHistory(const RecordCommand& command, std::string& error, double defaultLatencySeconds);

  void capture(int64_t blockIndex, int frames, const TransportState& transport, const double* const* inputs,
               int inputCount) override;
  void dropped(int64_t frames) override;

  // Copies history frames [from, to) channel-major into out; false when the
  // range is not (or no longer) held whole.
  bool readHistory(int64_t from, int64_t to, std::vector<float>& out) const;

  // The take journal's text for the current take.
  std::string journalText() const;

  int32_t takeState() const { return state.load(std::memory_order_acquire); }
  bool isAnnouncing() const { return announcing.load(std::memory_order_acquire); }
  uint64_t overflowBlockCount() const { return overflowBlocks.load(std::memory_order_acquire); }

 private:
  void writeHistory(int64_t blockStart, int frames, int64_t droppedNow, const TransportState& transport,
                    const double* const* inputs, int inputCount);
  void pushHistoryMarker(const HistoryMarker& marker);
  void pushPass(int64_t frame, int64_t position, int64_t loopEnd);
  void spaceEvent(const char* phase, double seconds, double planned);
  void startSpaceCheck();
  int64_t freeSpaceNow() const;
  void emit(const std::string& line) const;
  bool writeJournalNow(std::string& error);
  // An unfinished take's journal of the same session is renamed to
  // <session>.recovered-<its startedAt>.json before a new take writes its own
  // (its take is not running: this process holds the session's lock).
  void keepCrashedJournal();
  void closeTakeFiles(bool remove);

  // Writer thread.
  void writerLoop();
  void drainRings();
  void pumpCapture();
  void fillGap(int64_t blockStart);
  void writeBlock(const float* samples, int frames);
  void printBlock(TakeFile& file, const float* const* in, int frames);
  void accumulatePeaks(TakeFile& file, const float* const* channels, int frames);
  void writePiece(TakeFile& file, int frames);
  void writerHousekeeping();
  void protectFiles();
  void failFile(TakeFile& file, const std::string& message);
  void sendPeaks(TakeFile& file);
  void flushPeaks(bool final);
  void sendDuePeaks();
  void endTake();
  std::string finishTake();
  void resetTake();
  void finishOpenFilesAtTeardown();

  RecorderOptions options;
  // Block ring: the audio thread writes, the writer reads.
  int32_t ringBlocks = 0;
  int32_t ringChannels = 1;
  std::vector<int64_t> blockStarts;
  std::vector<float> blockSamples;
  alignas(64) std::atomic<uint64_t> blocksRead{0};
  alignas(64) std::atomic<uint64_t> blocksWritten{0};
  std::atomic<uint64_t> overflowBlocks{0};
  std::atomic<uint64_t> overflowFrames{0};
  std::atomic<int64_t> overflowEnd{-1};
  // Pass ring.
  std::vector<PassMarker> passes;
  alignas(64) std::atomic<uint64_t> passesRead{0};
  alignas(64) std::atomic<uint64_t> passesWritten{0};
  // Take state of the audio thread.
  alignas(64) int64_t nextPosition = INT64_MIN;
  bool wasPlaying = false;
  int64_t endFrame = INT64_MIN;
  int64_t droppedSinceBlock = 0;
  std::atomic<int32_t> state{kIdle};
  std::atomic<bool> announcing{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<int64_t> firstBlockFrame{-1};
  std::atomic<int64_t> stopFrame{-1};
  std::atomic<int64_t> lastBlockFrame{-1};
  std::atomic<int64_t> droppedTotal{0};
  int64_t droppedAtArm = 0;

  RecordCommand command;
  std::vector<std::unique_ptr<TakeFile>> takeFiles;
  std::vector<CapturePass> takePasses;
  std::vector<LostSpan> lostSpans;
  int32_t nextPassNumber = 1;
  int64_t commandFrame = -1;
  double latencySeconds = 0.0;
  int64_t tailFrames = 0;
  int64_t takeFirstFrame = -1;
  int64_t timeReference = -1;
  int64_t nextFrame = -1;
  int64_t writtenEnd = -1;
  int32_t halfSecondFrames = 1;
  bool journalDirty = false;
  int64_t stopWaitSince = 0;
  int64_t stopWaitFrame = -1;
  bool takeFinished = false;
  std::string journalPath;
  // Resolved at take start, for the take's life: the journal's place (its
  // folder held open) and the take's folder, Recordings/, held open, where
  // its files are made and removed by name.
  OutputTarget journal;
  int takeFolder = -1;
  double bytesPerSecond = 0.0;
  int64_t spaceCheckedFrames = 0;
  bool lowWarned = false;
  bool urgentWarned = false;
  std::atomic<int64_t> writerBusySince{0};
  std::atomic<bool> stallReported{false};

  // Input history: written by the audio thread only.
  int32_t historyFrames = 0;
  int32_t historyChannels = 0;
  std::vector<float> history;
  std::vector<HistoryMarker> historyMarkers;
  std::atomic<uint64_t> historyMarkersWritten{0};
  std::atomic<int64_t> historyEnd{-1};
  bool historyPlaying = false;
  int64_t historyNextPosition = 0;

  // Capture hand-over to the writer.
  std::vector<float> captured;
  int64_t capturedFrames = 0;
  int64_t capturedStart = 0;
  int64_t capturedPassEnd = -1;
  std::vector<CapturePass> capturePasses;

  std::thread writer;
  std::atomic<bool> closing{false};
  // The sessions this recorder has taken, held until it is destroyed.
  SessionLocks sessionLocks;
};

}  // namespace zent::engine::live
