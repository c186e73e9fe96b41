// Session::Host: the session's device client. The device thread calls
// `process` once per period; in a fixed order it converts the inputs (or
// makes the counting test signal), takes a waiting engine over at its
// target block, runs the current engine (and the previous one while a
// hand-over crossfades), writes the device outputs, appends to the output
// capture, publishes the transport and answers a transport snapshot
// request.
//
// Real time: `process` and `dropout` never allocate, lock, wait or make a
// system call; every buffer is sized by `configure` on the main thread
// before the device starts.
//
// Meeting points with the command thread (the graph swap):
// - handOverState: 0 idle, 1 armed, 2 taken, 3 done, 4 missed. The command
//   thread writes pendingEngine, targetBlock and fadeFrames, then stores 1
//   (release). At or past the target the device thread swaps 1 -> 2; exactly
//   at the target it takes the engine over and stores 3, past it stores 4
//   and keeps the playing engine. The command thread reads 3 or 4 and
//   stores 0; it may withdraw an armed request with its own swap 1 -> 0.
// - snapshotState: 0 none, 1 asked (command thread), 2 answered. A request
//   seen at a period start is answered at its end unless the engine has a
//   transport plan pending; then a later period answers.
// - The published transport is sequence counted: odd while written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/live/devices/device.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/midi_out_sender.h"
#include "engine/live/engine/reference_ring.h"
#include "engine/live/engine/transport.h"
#include "engine/live/session/output_stage.h"
#include "engine/live/session/preview_mixer.h"
#include "engine/live/session/session.h"
#include "engine/render/binaural_renderer.h"

namespace zent::engine::live {

class Session::Host final : public DeviceClient {
 public:
  static constexpr int32_t kOutputBuffers = 16;
  static constexpr int32_t kMaxCaptureChannels = 16;

  Host();
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Main thread, before the device starts: the coefficients, the binaural
  // renderer, the stall limit and every buffer. captureFrames of 0 or less
  // means no capture; captureChannels is clamped to 2..16. False with
  // "not enough memory for the capture (--capture-seconds)" or "not enough
  // memory for the live session" when memory runs out.
  bool configure(int32_t block, int32_t inputs, int64_t captureFrames, int32_t rate, int32_t captureChannels,
                 std::string& error);
  // Seeds the published transport (before the device starts).
  void publishTransport(const TransportState& state);
  // The published transport; see Session::readTransport.
  bool readTransport(TransportPlan& plan) const;

  void process(const float* const* in, int inCount, float* const* out, int outCount, int frames) override;
  void dropout() override;

  // Configuration (main thread, before the device starts).
  bool counterInput = false;
  bool captureHeard = false;
  LiveEngine* engine = nullptr;          // the engine that plays; the hand-over replaces it
  MidiOutSender* midiOut = nullptr;      // receives a clock sample per period
  bool clockEveryPeriod = false;         // the device's period is the block
  int64_t clockGapNanos = 0;             // a quarter of a block period
  int64_t lastPeriodEnd = 0;             // device thread
  std::atomic<int64_t> stallNanos{500'000'000};
  ReferenceRing* reference = nullptr;
  PreviewMixer* previewMixer = nullptr;
  TelemetryFile* telemetry = nullptr;                 // the preview records' destination
  PreviewStats previewStats[kPreviewVoices + 1] = {};  // the voices, then the strip
  double fadeCoefficients[3] = {1.0, 1.0, 1.0};  // 20 ms, 10 ms and 8 ms one-pole coefficients

  // Hand-over (see the top of the file).
  std::atomic<int32_t> handOverState{0};
  LiveEngine* pendingEngine = nullptr;
  int64_t targetBlock = 0;
  int32_t fadeFrames = 0;
  std::atomic<int64_t> handOverBlock{-1};  // blocksDone at the last take-over
  LiveEngine* previousEngine = nullptr;    // device thread
  std::atomic<bool> fading{false};
  std::atomic<bool> faded{false};          // the last take-over crossfaded
  int32_t fadeLength = 0;
  int32_t fadeLeft = 0;
  std::atomic<bool> sameStripTrack{true};

  // The in-session measure's train, played after the output stage; set and
  // cleared by the command thread.
  std::atomic<ClickTrain*> measure{nullptr};

  // Transport snapshot on request.
  std::atomic<int32_t> snapshotState{0};
  TransportState snapshot;
  int64_t snapshotPeriod = 0;

  // Counters.
  std::atomic<int64_t> blocksDone{0};
  std::atomic<int64_t> dropouts{0};
  std::atomic<int64_t> silentInputFrames{0};
  std::atomic<int64_t> inputActivity{0};
  int64_t counterFrames = 0;  // device thread

  // The output stage's flags word (Session::setOutput).
  std::atomic<uint32_t> outputFlags{0};
  OutputStage stage;
  Talkback talkback;

  // Published for other threads.
  std::atomic<uint8_t> playing{0};
  std::atomic<uint32_t> transportSequence{0};
  std::atomic<int64_t> position{0};
  std::atomic<int64_t> loopStart{0};
  std::atomic<int64_t> loopEnd{0};
  std::atomic<int64_t> stopAt{-1};
  std::atomic<uint32_t> transportFlags{0};  // bit 0 playing, bit 1 looping

  // Buffers, sized by configure.
  int32_t block = 0;
  int32_t inputs = 0;
  std::vector<double> inputBuffer;            // inputs x block, channel after channel
  std::vector<double*> inputChannels;         // one per engine input
  std::vector<double> left, right;            // the engine's main pair
  std::vector<double> previousLeft, previousRight;  // the previous engine's during a crossfade
  std::vector<double> outputBuffer;           // kOutputBuffers x block
  double* outputChannels[kOutputBuffers] = {};
  std::vector<double> captureLeft, captureRight;
  std::vector<std::vector<double>> captureExtra;  // captureChannels - 2 more
  std::atomic<int64_t> captured{0};
  BinauralRenderer binaural;

 private:
  void takeOver(LiveEngine& next);
  void readInputs(const float* const* in, int inCount, int frames);
  void crossfade(int32_t count, int frames);
  void capture(float* const* out, int outCount, int32_t count, int frames);
  void playMeasure(ClickTrain& train, const float* const* in, int inCount, float* const* out, int outCount,
                   int frames);
  void publishTransportAt(const TransportState& state);
};

// A command-thread wait's guard against a device that stopped: true once the
// host's period count has not moved for its stall limit.
class DeviceProgress {
 public:
  explicit DeviceProgress(const Session::Host& host);
  bool stalled();

 private:
  const Session::Host& host_;
  int64_t seen_;
  int64_t seenAt_;
};

}  // namespace zent::engine::live
