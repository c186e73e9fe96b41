// The run-time state of one track that the Graph's Track does not hold: its
// processors, insert slots with their oversamplers, key lines and automation
// state, its delay lines, send taps and halos, followers, instrument, and
// the rings through which meters and MIDI leave the audio thread.
//
// buildInsertChains (insert_chains.h) is the only place that allocates this
// state (apart from the members the live engine adds, marked below); the
// per-block code only reads and updates it. Records are templates over the
// mix sample type T (float or double) where they hold mix samples; key
// lines, key-mix feeds, halos and oversamplers are double in both.
//
// A TrackRuntime is moved, never copied; it is used by one thread at a time
// (each side of a split track by the thread that runs that side).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "engine/foundations/oversampler/oversampler.h"
#include "engine/instruments/track/instrument_track.h"
#include "engine/mix/event_ring.h"
#include "engine/processors/processor.h"
#include "engine/stream/processor.h"

namespace zent::engine {

constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

// A stage's timed rows resolved against its processor.
struct TimedState {
  std::vector<int64_t> frames;    // each row's frame
  std::vector<int32_t> rowParam;  // each row's parameter index, -1 when unknown
  std::vector<double> values;     // each row's value
  std::vector<uint8_t> touched;   // per parameter index: 1 when some row sets it
  int64_t touchedCount = 0;
  uint64_t next = 0;              // next row to apply
  int64_t resumeFrame = std::numeric_limits<int64_t>::min();
};

// A followed parameter resolved against its processor.
struct FollowState {
  int32_t param = 0;
  std::vector<double> table;
  bool step = false;
  double lo = 0.0;
  double hi = 1.0;
  std::vector<int64_t> baseFrames;
  std::vector<double> baseValues;
  double base = 0.0;
  uint64_t cursor = 0;
  int64_t lastFrame = std::numeric_limits<int64_t>::min();
  std::vector<int32_t> followerIndices;
  std::vector<double> depths;
  double lastSent = std::numeric_limits<double>::quiet_NaN();
};

// One of the track's envelope followers.
struct FollowerState {
  double attackCoef = 0.0;
  double releaseCoef = 0.0;
  double gain = 0.0;   // dB
  double range = 0.0;  // dB
  double envelope = 0.0;
};

// One further key feed of an insert, with its delay line.
struct KeyMixFeed {
  int32_t feed = 0;  // running number of the feed within the track
  double gain = 0.0;
  int32_t delay = 0;
  int32_t pos = 0;
  std::vector<double> left, right;  // delay zeros each
};

template <typename T>
struct DelayLine {
  int32_t length = 0;
  int32_t position = 0;
  std::vector<T> left, right;  // length zeros each

  // Sets the length and zeroes both channels (allocates).
  void reset(int32_t frames) {
    length = frames > 0 ? frames : 0;
    position = 0;
    left.assign(static_cast<size_t>(length), T(0));
    right.assign(static_cast<size_t>(length), T(0));
  }
};

// A capture point that pickoff sends read.
template <typename T>
struct SendTap {
  int32_t pickoff = 0;  // -1 the head, 0 before the first insert, k after insert k
  std::vector<T> left, right;
  int32_t channels = 2;
  int64_t latency = 0;  // chain latency at this point
};

// The state of one send's halo (a widening strongest at the centre).
struct Halo {
  std::vector<double> buffer;
  int32_t size = 0;  // a power of two
  int32_t position = 0;
  double rate = 0.0;
  double phases[2] = {0.0, 0.25};
  double increments[2] = {0.0, 0.0};
  double lowCoef = 0.0;  // one-pole high-pass at 180 Hz
  double state[6] = {};  // x1, x2, x3, y1, y2, y3 of the three high-pass stages
  double smoothCoef = 0.0;
  double depth = 0.0;
  bool fresh = true;

  // Sizes and sets the halo for a sample rate (allocates).
  void prepare(double sampleRate);
};

// Queued live parameter changes (produced by the live engine only).
struct PendingParamChange {
  int32_t target = -1;  // -1 the desk, 2n slot n's insert, 2n + 1 slot n's shell
  int32_t stage = 0;    // 0 the insert's processor, k chain stage k (1-based)
  int32_t param = 0;
  double value = 0.0;
  double from = 0.0;
  int32_t steps = 0;  // ramp length in 128-frame periods; 0 or less sets at once
};

struct ParamRamp {
  int32_t target = -1;
  int32_t stage = 0;
  int32_t param = 0;
  double from = 0.0;
  double to = 0.0;
  double current = 0.0;
  int32_t step = 0;
  int32_t steps = 0;
};

struct ParamQueue {
  std::array<PendingParamChange, 64> pending{};
  int32_t pendingCount = 0;
  int64_t pendingOverflows = 0;
  std::array<ParamRamp, 32> ramps{};
  int32_t rampCount = 0;
};

// One side of a track's insert pass: side 0 the head and the slots before
// splitSlot, side 1 the rest.
struct InsertPassSide {
  int32_t gridPhase = 0;  // frames run in the current 128-frame control period
  int64_t meterFrame = 0;
  std::unique_ptr<EventRing<MeterRecord>> meterRing;
  ParamQueue queue;
};

// One insert of the track.
struct InsertSlot {
  live::Processor* external = nullptr;  // plays an outboard insert; not owned
  int32_t key = -2;
  uint8_t keyUse = 0;  // 1 the key, 2 a silent key, 0 neither
  std::vector<uint8_t> stageKeyUse;
  std::unique_ptr<dsp::Processor> processor;
  std::unique_ptr<dsp::Processor> shell;  // runs at the base rate
  TimedState timed;
  TimedState shellTimed;
  std::vector<std::unique_ptr<dsp::Processor>> stages;
  std::vector<TimedState> stageTimed;
  double inGain = 1.0;
  double outGain = 1.0;
  int32_t shellMode = 0;
  bool fold = false;
  int32_t keyDelay = 0;
  int32_t keyDelayPos = 0;
  std::vector<double> keyDelayLeft, keyDelayRight;
  double keyGain = 1.0;
  std::vector<KeyMixFeed> keyMix;
  std::unique_ptr<dsp::Oversampler> oversampler;
  int32_t latency = 0;         // declared, base-rate samples
  int64_t timelineOffset = 0;  // frames this slot's input lags the timeline
  int32_t tap = -1;            // index in taps of the point after this slot
  int32_t midiTo = -1;
  bool midiIn = false;
  std::vector<FollowState> follow;
  std::vector<std::vector<FollowState>> stageFollow;

  InsertSlot() = default;
  InsertSlot(InsertSlot&&) noexcept = default;
  InsertSlot& operator=(InsertSlot&&) noexcept = default;
  ~InsertSlot();  // the chain stages last first; never external
};

template <typename T>
struct TrackRuntime {
  int32_t width = 2;
  int64_t end = kNoEnd;
  int64_t contentEnd = kNoEnd;
  int64_t stereoFrom = kNoEnd;                                // live engine
  int64_t stereoUntil = std::numeric_limits<int64_t>::min();  // live engine
  std::unique_ptr<dsp::Processor> desk;
  TimedState deskTimed;
  bool deskRole = false;
  int64_t deskOffset = 0;
  int64_t chainLatency = 0;
  std::vector<InsertSlot> slots;
  std::vector<FollowerState> followers;
  double followerValues[4] = {};
  // Live engine: ns spent in each insert slot, written by the thread that
  // runs the slot (addSlotTime), read by the device thread.
  std::unique_ptr<std::atomic<int64_t>[]> slotTimes;
  DelayLine<T> keyAlignLine;
  DelayLine<T> delayLine;
  DelayLine<T> listenLine;
  DelayLine<T> listenGainLine;
  int64_t listenTail = 0;
  std::vector<DelayLine<T>> sendDelays;
  std::vector<Halo> halos;
  std::vector<SendTap<T>> taps;
  std::vector<int32_t> sendTaps;
  int32_t headTap = -1;
  int32_t preInsertTap = -1;
  InsertPassSide sides[2];
  int32_t splitSlot = -1;  // live engine
  bool keySource = false;
  std::vector<int32_t> leakSources;
  bool leakReady = false;
  double leakGain[2] = {};
  double leakPole = 0.0;
  double leakState[2] = {};
  std::unique_ptr<instruments::InstrumentTrack> instrument;
  std::vector<int32_t> midiEffectSlots;
  std::unique_ptr<EventRing<MidiRecord>> printMidiRing;
  int64_t printMidiOffset = 0;
  std::unique_ptr<EventRing<MidiRecord>> midiOutRing;
  int32_t pluginInstrumentSlot = -1;
  int32_t tunerSlot = -1;
  int64_t lostInstrumentEvents = 0;  // events the instrument queue refused

  TrackRuntime() = default;
  TrackRuntime(TrackRuntime&&) noexcept = default;
  TrackRuntime& operator=(TrackRuntime&&) noexcept = default;
  TrackRuntime(const TrackRuntime&) = delete;
  TrackRuntime& operator=(const TrackRuntime&) = delete;
  ~TrackRuntime() {
    while (!slots.empty()) slots.pop_back();
  }
};

// Adds ns to slot s's timer; each slot has one writer at a time.
template <typename T>
inline void addSlotTime(TrackRuntime<T>& runtime, int32_t s, int64_t ns) {
  if (ns <= 0) return;
  std::atomic<int64_t>& timer = runtime.slotTimes[static_cast<size_t>(s)];
  timer.store(timer.load(std::memory_order_relaxed) + ns, std::memory_order_relaxed);
}

}  // namespace zent::engine
