// PreviewMixer: the device thread's side of previews. Six preview voices
// are mixed into the session's main pair after the engine has run, never
// ducked themselves; the strip slot renders, before the engine runs, the
// audition feed that the engine's audition track takes as its input, with
// a crossfade between a new strip play and the one it replaces. The
// programme output is ducked (to exactly 0 after 80 ms, 8 ms time constant)
// while a preview asks for it or the duck switch is on.
//
// Commands come from PreviewQueue through a 64-record single-producer ring
// and apply at the first frame of the period that drains them; buffers a
// play stops reading go back through a 256-number release ring (a number is
// dropped when that ring is full).
//
// Real time: renderStrip, mix and resetStrip neither allocate, lock nor make
// system calls. setRate and setBlock run before the device starts.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/live/engine/command_ring.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/telemetry_file.h"

namespace zent::engine::live {

enum PreviewCommandType : uint8_t {
  kPreviewStart = 0,
  kPreviewHold = 1,
  kPreviewStop = 2,
  kPreviewSeek = 3,
  kPreviewDuck = 4,
};

constexpr int32_t kPreviewVoices = 6;
constexpr int32_t kStripVoice = 6;

struct PreviewCommand {
  uint8_t type = kPreviewStart;
  int32_t voice = 0;         // 0..5 a voice, 6 the strip
  uint32_t id = 0;           // 0 in a stop: whatever plays
  int32_t buffer = -1;
  const float* left = nullptr;
  const float* right = nullptr;
  int64_t frames = 0;
  int32_t channels = 0;
  int64_t from = 0;
  int64_t end = 0;
  int64_t loopFrom = 0;
  bool loop = false;
  float gain = 1.0f;
  int64_t fade = 0;
  int64_t delay = 0;
  double speed = 1.0;
  bool duck = false;
  bool continuePlay = false;  // take over the replaced play's position
  bool duckOn = false;
  int64_t seekTo = 0;
  uint8_t side = 0;           // strip: 0 both, 1 sum, 2 left, 3 right
  double fadeSeconds = 0.0;   // strip: above 0 overrides fade / rate
};

// One period's report of a voice or the strip (the telemetry record).
using PreviewStats = PreviewVoiceStatus;

class PreviewMixer {
 public:
  enum State : int32_t { kIdle = 0, kScheduled = 1, kSounding = 2, kEnded = 3, kStopped = 4 };

  PreviewMixer();

  void setRate(int32_t rate);
  void setBlock(int32_t frames);

  // Device thread, before the engine: drains the ring, renders the strip
  // into the feed and reports it.
  void renderStrip(int32_t frames, int64_t stamp, PreviewStats* strip);
  // Device thread, after the engine: drains the ring unless renderStrip
  // did, ducks the programme (left, right and the extra outputs), adds the
  // voices, reports them and advances the clock.
  void mix(double* left, double* right, int32_t frames, int64_t stamp, PreviewStats* voices);
  // Device thread, at a hand-over to a graph whose audition track differs.
  void resetStrip();

  // Extra device outputs ducked with the pair during the next mix.
  double* const* extraOutputs = nullptr;
  int32_t extraCount = 0;

  // The command side's ends of the rings (PreviewQueue).
  CommandRing<PreviewCommand> commands;  // 64 records
  CommandRing<int32_t> releases;         // 256 buffer numbers

  StripFeed feed;

  // For tests: the programme gain after the last mix, the mixer clock.
  double programmeGain() const { return gain_; }
  int64_t clock() const { return clock_; }

 private:
  struct Voice {
    uint32_t id = 0;
    int32_t state = kIdle;
    int32_t buffer = -1;
    const float* left = nullptr;
    const float* right = nullptr;
    int64_t frames = 0;
    bool waiting = false;
    int64_t startTime = 0;
    double startPos = 0.0;
    int64_t anchor = 0;
    double speed = 1.0;
    int64_t end = 0;
    int64_t loopFrom = 0;
    bool loop = false;
    float gain = 1.0f;
    int64_t fade = 0;
    bool stopping = false;
    int64_t stopTime = 0;
    int64_t stopFade = 0;
    bool duck = false;
    double position = 0.0;
    float peak = 0.0f;
  };
  struct StripPlay {
    bool active = false;
    uint32_t id = 0;
    int32_t buffer = -1;
    const float* left = nullptr;
    const float* right = nullptr;
    int64_t frames = 0;
    int32_t channels = 0;
    uint8_t side = 0;
    int64_t startTime = 0;
    int64_t startPos = 0;
    int64_t loopFrom = 0;
    int64_t end = 0;
    bool loop = false;
    float gainBefore = 1.0f, gainFrom = 0.0f, gainTo = 1.0f;
    int64_t fadeStart = 0;
    double fadeSeconds = 0.0;
    float gain = 0.0f;
    bool fadingOut = false;
    int64_t fadeEnd = std::numeric_limits<int64_t>::max();
    int64_t releaseAt = std::numeric_limits<int64_t>::max();
  };

  void drain();
  void apply(const PreviewCommand& c);
  void release(int32_t buffer);
  void startVoice(Voice& v, const PreviewCommand& c);
  void stopVoice(Voice& v, const PreviewCommand& c);
  void renderVoice(Voice& v, double* left, double* right, int32_t frames);
  bool positionAt(const Voice& v, int64_t t, double& p) const;  // false once over
  void duck(double* left, double* right, int32_t frames);
  void startStrip(const PreviewCommand& c);
  void stopStrip(const PreviewCommand& c);
  void fadeOut(StripPlay& play, double seconds);
  int64_t stripPosition(const StripPlay& play, int64_t t) const;
  void renderPlay(StripPlay& play, int32_t frames);

  double rate_ = 48000.0;
  double coefficient_ = 0.0;
  int64_t settle_ = 3840;
  int64_t clock_ = 0;
  bool duckOn_ = false;
  double gain_ = 1.0;
  double target_ = 1.0;
  int64_t snapAt_ = 0;
  bool drained_ = false;
  Voice voices_[kPreviewVoices];
  StripPlay plays_[2];
  int32_t current_ = -1;
  uint32_t stripId_ = 0;
  int32_t stripState_ = kIdle;
  bool pending_ = false;
  double stripPos_ = 0.0;
  float stripPeak_ = 0.0f;
  std::vector<float> stripLeft_, stripRight_;
};

}  // namespace zent::engine::live
