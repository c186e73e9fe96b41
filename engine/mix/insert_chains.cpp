/*
 * Turns a graph's tracks into the runtimes that the insert pass plays, allocating processors,
 * delay lines, rings and taps up front. buildInsertChains drops the old runtimes and hands each
 * track to TrackBuilder::build, which makes the desk, then the slots in insert order, then what
 * depends on finished slots: MIDI routing, meter counts and send taps. Work that crosses tracks
 * (key sources, leak filters, the latency plan) waits until the last track is built. One error
 * string serves the whole build, and the first step that fails ends it.
 */
#include "engine/mix/insert_chains.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "engine/foundations/maths/maths.h"
#include "engine/mix/latency_plan.h"
#include "engine/mix/make_processor.h"
#include "engine/stream/processor_tempo.h"

namespace zent::engine {

namespace {

constexpr double kShellFloorGain = 0.06309573444801933;  // -24 dB
constexpr size_t kPrintMidiRecords = 512;
constexpr size_t kMidiOutRecords = 1024;

double dbToGain(double db) { return maths::powEs(10.0, db / 20.0); }

// Plug-in trims: -24 to 24 dB; a value that is not a number counts as 0 dB.
double trimGain(double db) { return dbToGain(std::isnan(db) ? 0.0 : std::clamp(db, -24.0, 24.0)); }

// The value of the last parameter of that name, or 0.
double lastParam(const Stage& stage, const char* name) {
  double value = 0.0;
  for (const StageParam& param : stage.params) {
    if (param.name == name) value = param.value;
  }
  return value;
}

// A ceiling for frames from 0 up: 0 stays 0, 1 becomes 128, 128 stays 128 and 129 becomes 256.
// Callers must not pass negative frames, for which the division truncates the other way.
int64_t roundUpToGrid(int64_t frame) { return (frame + 127) / 128 * 128; }

// The largest clip end (at least 0), rounded up to the 128-frame grid.
int64_t clipsEnd(const Track& track) {
  int64_t end = 0;
  for (const Clip& clip : track.clips) end = std::max(end, clip.at + clip.length);
  return roundUpToGrid(end);
}

// The insert pass's keyBus reads these codes: 1 the key, 2 a silent bus, 0 no second bus. keyIn
// wins when both flags are set.
uint8_t keyUseOf(const Stage& stage) { return stage.keyIn ? 1 : (stage.keySilent ? 2 : 0); }

void keyLines(InsertSlot& slot, const Insert& insert, int32_t& feeds) {
  slot.key = insert.key;
  slot.fold = insert.fold;
  // A negative delay counts as 0. The lines start as zeros, so a delayed key opens with keyDelay
  // frames of silence.
  slot.keyDelay = std::max(insert.keyDelay, 0);
  slot.keyDelayLeft.assign(static_cast<size_t>(slot.keyDelay), 0.0);
  slot.keyDelayRight.assign(static_cast<size_t>(slot.keyDelay), 0.0);
  makeKeyMixFeeds(feeds, slot, insert);
}

// The leak filter: a first-order high-pass at min(0.45 rate, 20 kHz) with
// unit gain at min(10 kHz, 0.45 rate), so that it stays finite at every rate.
template <typename T>
void designLeak(TrackRuntime<T>& runtime, double rate) {
  const double pi = 3.14159265358979323846;
  // Both frequencies stay below half the rate, where the tangent would blow up: at 48000 Hz fc is
  // 20000, at 32000 Hz it is 14400, so the tangent's argument never exceeds 0.45 pi.
  const double fc = std::min(0.45 * rate, 20000.0);
  const double w = maths::tan(pi * fc / rate);
  const double a0 = 1.0 / (w + 1.0);
  const double pole = (w - 1.0) / (w + 1.0);
  const double omega = 2.0 * pi * std::min(10000.0, 0.45 * rate) / rate;
  // |1 - e^(-i omega)| and |1 + pole e^(-i omega)|
  const double zero = 2.0 * std::fabs(maths::sin(0.5 * omega));
  const double re = 1.0 + pole * maths::cos(omega);
  const double im = pole * maths::sin(omega);
  // The response of a0 (1 - z^-1) / (1 + pole z^-1) at omega. Dividing a0 by it brings the gain
  // there to 1, and g and -g are the numerator's two coefficients.
  const double magnitude = a0 * zero / std::sqrt(re * re + im * im);
  const double g = a0 / magnitude;
  runtime.leakPole = pole;
  runtime.leakGain[0] = g;
  runtime.leakGain[1] = -g;
  runtime.leakReady = true;
}

// Builds one runtime per call of build. The graph and the error string are held by reference and
// must outlive the builder. block_ sizes the processors, while B_ is never below 128, so that taps
// and oversamplers hold a full control period even when the engine's block is shorter.
template <typename T>
class TrackBuilder {
 public:
  TrackBuilder(const Graph& graph, int32_t block, std::string& error, const ExternalTable* external)
      : graph_(graph), block_(block), B_(std::max(block, 128)), rate_(static_cast<double>(graph.rate)),
        error_(error), external_(external) {}

  bool build(size_t t, const Track& track, TrackRuntime<T>& r) {
    r.width = track.width != 0 ? track.width : (track.monoLaw ? 1 : 2);
    ends(track, r);
    if (track.hasDesk) {
      r.desk = makeProcessor(track.desk, block_, rate_, error_);
      if (!r.desk) return false;
      makeTimedState(track.desk.timed, *r.desk, r.deskTimed);
      for (const StageParam& param : track.desk.params) {
        if (param.name == "role") r.deskRole = param.value > 0.5;
      }
    }
    // Both counters run over the whole track: feeds numbers the key-mix feeds, and outboard
    // indexes this track's list in the external table.
    int32_t feeds = 0;
    size_t outboard = 0;
    r.slots.reserve(track.inserts.size());
    for (const Insert& insert : track.inserts) {
      InsertSlot slot;
      if (!buildSlot(t, insert, slot, feeds, outboard)) return false;
      r.slots.push_back(std::move(slot));
    }
    routeMidi(track, r);
    if (track.printMidi &&
        (!r.midiEffectSlots.empty() || (r.pluginInstrumentSlot >= 0 && anyMidiTo(r, r.pluginInstrumentSlot)))) {
      r.printMidiRing = std::make_unique<EventRing<MidiRecord>>(kPrintMidiRecords);
    }
    if (track.midiOut.on && !r.midiEffectSlots.empty()) {
      r.midiOutRing = std::make_unique<EventRing<MidiRecord>>(kMidiOutRecords);
    }
    const size_t meters = meteredProcessors(r.slots, 0);
    if (meters > 0) r.sides[0].meterRing = std::make_unique<EventRing<MeterRecord>>(meterQueueRecords(meters));
    for (size_t i = 0; i < track.inserts.size(); ++i) {
      if (track.inserts[i].stage.processor == "zent-tuner") {
        r.tunerSlot = static_cast<int32_t>(i);
        break;
      }
    }
    if (track.instrument.present) {
      r.instrument = std::make_unique<instruments::InstrumentTrack>();
      if (!r.instrument->load(track.instrument, error_, rate_)) return false;
      // An instrument can replace what ends() set: both ends become the later of placedUntil and
      // the narrow end or, without one, the clips' end. With placedUntil at 50000 and clips ending
      // at 48000, both become 50000.
      if (r.width == 2 && track.inputs.empty() && r.instrument->placedUntil >= 0) {
        const int64_t y = track.narrow >= 0 ? track.narrow : (track.clips.empty() ? 0 : clipsEnd(track));
        r.end = r.contentEnd = std::max(r.instrument->placedUntil, y);
      }
    }
    for (const Follower& follower : track.followers) {
      // Times in milliseconds become one-pole coefficients: 10 ms at 48000 Hz is 480 frames, so
      // exp(-1/480), about 0.9979. A time of 0 gives a coefficient of 0, and the envelope jumps
      // straight to its input.
      r.followers.push_back({std::exp(-1.0 / (follower.attack / 1000.0 * rate_)),
                             std::exp(-1.0 / (follower.release / 1000.0 * rate_)), follower.gain, follower.range, 0.0});
    }
    delayLines(track, r);
    sends(track, r);
    return true;
  }

 private:
  // Only a two-channel track with clips and no inputs has a clip end. r.end takes it when there is
  // a desk, and a narrow end of 0 or more replaces it. r.contentEnd follows r.end, or falls back
  // to the clip end when there is neither a desk nor a narrow end.
  void ends(const Track& track, TrackRuntime<T>& r) const {
    int64_t clipEnd = kNoEnd;
    if (r.width == 2) {
      if (!track.clips.empty() && track.inputs.empty()) clipEnd = clipsEnd(track);
      if (track.hasDesk) r.end = clipEnd;
      if (track.narrow >= 0) r.end = track.narrow;
    }
    r.contentEnd = r.end != kNoEnd ? r.end : (track.narrow < 0 ? clipEnd : kNoEnd);
  }

  bool oversampler(const Insert& insert, InsertSlot& slot, int32_t f) {
    if (insert.oversample < 2) return true;
    // The delay line runs at the high rate, so 100 declared samples at 4x need 400. The product is
    // taken in 64 bits so that a huge declared latency reaches the comparison without overflowing.
    const int64_t delay = static_cast<int64_t>(f) * std::max(insert.latency, 0);
    if (delay > dsp::Oversampler::kLargestExtraDelay) {
      error_ = "an insert oversampled " + std::to_string(f) + "x declares " + std::to_string(insert.latency) +
               " samples of latency, more than its delay line holds (" +
               std::to_string(dsp::Oversampler::kLargestExtraDelay / f) + ")";
      return false;
    }
    slot.oversampler = std::make_unique<dsp::Oversampler>();
    std::string reason;
    if (!configureInsertOversampler(*slot.oversampler, f, B_, static_cast<int32_t>(delay), reason)) {
      error_ = "an insert oversampled " + std::to_string(f) + "x: " + reason;
      return false;
    }
    const int32_t roundTrip = slot.oversampler->latency();
    // Delay can only be added on top of the filters' round trip, so a smaller declared latency
    // could not be met and the latency plan would be wrong for this slot.
    if (insert.latency < roundTrip) {
      error_ = "an insert oversampled " + std::to_string(f) + "x declares " + std::to_string(insert.latency) +
               " samples of latency, less than its filters' round trip of " + std::to_string(roundTrip);
      return false;
    }
    return true;
  }

  // Fills the slot along one of two paths: an outboard insert borrows a live processor and adds
  // trims, shell and key, while a built-in one owns its processor and chain stages. The factor f
  // scales block and rate for what runs inside the oversampler; the shell is made at the base rate
  // because it runs after downsampling.
  bool buildSlot(size_t t, const Insert& insert, InsertSlot& s, int32_t& feeds, size_t& outboard) {
    const int32_t f = std::max(1, insert.oversample);
    if (!oversampler(insert, s, f)) return false;
    s.latency = insert.latency;
    const int32_t fBlock = f * block_;
    const double fRate = f * rate_;
    if (insert.outboard) {
      live::Processor* processor = nullptr;
      if (external_ != nullptr && t < external_->size() && outboard < (*external_)[t].size()) {
        processor = (*external_)[t][outboard];
      }
      if (processor == nullptr) {
        error_ = insert.hardware ? "a hardware insert plays only in the live engine, through the device"
                                 : "a third-party plug-in has no host here (only the live engine plays one)";
        return false;
      }
      s.external = processor;
      // A bypassed plug-in keeps its default gains and gets no shell, but it is still prepared and
      // still takes its place in the external list.
      if (!insert.plugin.bypass) {
        s.inGain = trimGain(insert.plugin.inTrim);
        s.outGain = trimGain(insert.plugin.outTrim);
        if (insert.hasShell) {
          s.shell = makeProcessor(insert.shell, block_, rate_, error_);
          if (!s.shell) return false;
          makeTimedState(insert.shell.timed, *s.shell, s.shellTimed);
        }
      }
      processor->prepare(fBlock, 2, fRate);
      sendTempoMap(graph_, *processor);
      keyLines(s, insert, feeds);
      ++outboard;
      return true;
    }
    s.processor = makeProcessor(insert.stage, fBlock, fRate, error_);
    if (!s.processor) return false;
    makeTimedState(insert.stage.timed, *s.processor, s.timed);
    makeFollowStates(insert.stage.follow, *s.processor, s.follow);
    s.stageTimed.resize(insert.chain.size());
    s.stageFollow.resize(insert.chain.size());
    for (size_t j = 0; j < insert.chain.size(); ++j) {
      s.stages.push_back(makeProcessor(insert.chain[j], fBlock, fRate, error_));
      if (!s.stages.back()) return false;
      makeTimedState(insert.chain[j].timed, *s.stages.back(), s.stageTimed[j]);
      makeFollowStates(insert.chain[j].follow, *s.stages.back(), s.stageFollow[j]);
    }
    if (insert.hasShell) {
      s.shell = makeProcessor(insert.shell, block_, rate_, error_);
      if (!s.shell) return false;
      makeTimedState(insert.shell.timed, *s.shell, s.shellTimed);
      // Rounds the mode to a whole number from 0 to 3: 1.6 becomes 2, 7 becomes 3 and -1 becomes
      // 0. A value that is not a number fails m > 0 and also gives 0, so it never reaches the
      // integer cast.
      const double m = std::min(std::floor(lastParam(insert.shell, "mode") + 0.5), 3.0);
      const double x = std::min(lastParam(insert.shell, "inTrim"), 24.0);
      // A trim at or below -24 dB, or one that is not a number, fails the comparison and gets the
      // floor gain.
      s.inGain = x > -24.0 ? dbToGain(x) : kShellFloorGain;
      s.shellMode = m > 0.0 ? static_cast<int32_t>(m) : 0;
    }
    keyLines(s, insert, feeds);
    s.keyUse = keyUseOf(insert.stage);
    for (const Stage& stage : insert.chain) s.stageKeyUse.push_back(keyUseOf(stage));
    return true;
  }

  static bool anyMidiTo(const TrackRuntime<T>& r, int32_t target) {
    for (const InsertSlot& slot : r.slots) {
      if (slot.midiTo == target) return true;
    }
    return false;
  }

  // Links each MIDI plug-in to the next active plug-in that takes MIDI, stepping over built-in
  // inserts: an effect at 0, a built-in insert at 1 and an instrument at 2 give slot 0 a midiTo of
  // 2. If the track has the engine's own instrument and no plug-in instrument, these links are
  // dropped, and the active MIDI plug-ins are listed in midiEffectSlots and marked midiIn instead.
  static void routeMidi(const Track& track, TrackRuntime<T>& r) {
    const size_t n = std::min(track.inserts.size(), r.slots.size());
    auto insertAt = [&](size_t i) -> const Insert& { return track.inserts[i]; };
    for (size_t i = 0; i < n; ++i) {
      if (!insertAt(i).outboard || !insertAt(i).plugin.midi) continue;
      r.slots[i].midiTo = -1;
      for (size_t j = i + 1; j < n; ++j) {
        const Insert& next = insertAt(j);
        if (next.outboard && !next.plugin.bypass && (next.plugin.midi || next.plugin.instrument)) {
          r.slots[i].midiTo = static_cast<int32_t>(j);
          break;
        }
      }
    }
    bool outboardInstrument = false;
    for (size_t i = 0; i < n; ++i) {
      if (!insertAt(i).outboard || !insertAt(i).plugin.instrument) continue;
      outboardInstrument = true;
      if (r.slots[i].external != nullptr) r.pluginInstrumentSlot = static_cast<int32_t>(i);
    }
    if (!track.instrument.present || outboardInstrument || track.inserts.empty()) return;
    for (size_t i = 0; i < n; ++i) {
      InsertSlot& slot = r.slots[i];
      slot.midiTo = -1;
      const Insert& insert = insertAt(i);
      if (insert.outboard && insert.plugin.midi && !insert.plugin.bypass && slot.external != nullptr) {
        slot.midiIn = true;
        r.midiEffectSlots.push_back(static_cast<int32_t>(i));
      }
    }
  }

  void delayLines(const Track& track, TrackRuntime<T>& r) const {
    r.keyAlignLine.reset(track.keyAlign);
    r.delayLine.reset(track.delay);
    resetListenLines(track, r, track.listenDelay);
  }

  // Delay lines and halos are made for every send, taps only when there is a desk or a slot.
  // Pickoff -1 reads ahead of the desk, 0 just before the first slot, and p the output of slot p -
  // 1. A pickoff out of range leaves the send's tap at -1.
  void sends(const Track& track, TrackRuntime<T>& r) const {
    const size_t count = track.sends.size();
    r.sendDelays.resize(count);
    r.halos.resize(count);
    r.sendTaps.assign(count, -1);
    for (size_t b = 0; b < count; ++b) {
      r.sendDelays[b].reset(track.sends[b].delay);
      r.halos[b].prepare(rate_);
    }
    if (!track.hasDesk && r.slots.empty()) return;
    const int64_t slotCount = static_cast<int64_t>(r.slots.size());
    for (size_t b = 0; b < count; ++b) {
      const int32_t p = track.sends[b].pickoff;
      if (p < -1 || p > slotCount) continue;
      int32_t found = -1;
      // Sends with the same pickoff share a tap: pickoffs 2, 0, 2 make two taps and sendTaps {0,
      // 1, 0}, with slots[1].tap at 0 and preInsertTap at 1.
      for (size_t k = 0; k < r.taps.size(); ++k) {
        if (r.taps[k].pickoff == p) found = static_cast<int32_t>(k);
      }
      if (found < 0) {
        SendTap<T> tap;
        tap.pickoff = p;
        tap.left.assign(static_cast<size_t>(B_), T(0));
        tap.right.assign(static_cast<size_t>(B_), T(0));
        tap.channels = 2;
        r.taps.push_back(std::move(tap));
        found = static_cast<int32_t>(r.taps.size() - 1);
        if (p == -1) {
          r.headTap = found;
        } else if (p == 0) {
          r.preInsertTap = found;
        } else {
          r.slots[static_cast<size_t>(p - 1)].tap = found;
        }
      }
      r.sendTaps[b] = found;
    }
  }

  const Graph& graph_;
  const int32_t block_;
  const int32_t B_;
  const double rate_;
  std::string& error_;
  const ExternalTable* external_;
};

std::string memoryMessage(size_t t) { return "not enough memory for the runtime of track " + std::to_string(t); }

}  // namespace

void Halo::prepare(double sampleRate) {
  // Room for 16.7 ms plus 4 frames, rounded up to a power of two: at 48000 Hz 802 + 4 = 806
  // becomes 1024, at 96000 Hz 1608 becomes 2048.
  const int64_t needed = static_cast<int64_t>(std::ceil(sampleRate * 0.0167)) + 4;
  int64_t power = 1;
  while (power < needed) power <<= 1;
  size = static_cast<int32_t>(power);
  buffer.assign(static_cast<size_t>(size), 0.0);
  position = 0;
  rate = sampleRate;
  phases[0] = 0.0;
  phases[1] = 0.25;
  increments[0] = 0.23 / sampleRate;
  increments[1] = 0.37 / sampleRate;
  lowCoef = std::exp(-1130.9733552923256 / sampleRate);
  std::fill(std::begin(state), std::end(state), 0.0);
  smoothCoef = 1.0 - std::exp(-1.0 / (sampleRate * 0.01));
  depth = 0.0;
  fresh = true;
}

// Destroys the stages from last to first, an order that the vector's own destructor does not
// promise.
InsertSlot::~InsertSlot() {
  while (!stages.empty()) stages.pop_back();
}

// Names are looked up once here, so that rows carry indices. Names resolving to {3, -1, 0} give
// touched 4 entries, and rows with slots 0, 1, 0 then yield rowParam {3, -1, 3} and a touchedCount
// of 1.
void makeTimedState(const TimedRows& rows, const dsp::Processor& processor, TimedState& out) {
  out = TimedState{};
  if (rows.frames.empty()) return;
  std::vector<int32_t> resolved;
  resolved.reserve(rows.names.size());
  int32_t m = 0;
  for (const std::string& name : rows.names) {
    const int32_t index = processor.parameterIndex(name.data(), name.size());
    resolved.push_back(index);
    m = std::max(m, index + 1);
  }
  // Surplus entries in the longer arrays are dropped, so that a kept row has a frame, a value and
  // a slot.
  const size_t n = std::min({rows.frames.size(), rows.values.size(), rows.slots.size()});
  out.frames.assign(rows.frames.begin(), rows.frames.begin() + static_cast<std::ptrdiff_t>(n));
  out.values.assign(rows.values.begin(), rows.values.begin() + static_cast<std::ptrdiff_t>(n));
  out.rowParam.resize(n);
  out.touched.assign(static_cast<size_t>(m), 0);
  for (size_t r = 0; r < n; ++r) {
    const int32_t slot = rows.slots[r];
    const int32_t param = slot >= 0 && static_cast<size_t>(slot) < resolved.size() ? resolved[static_cast<size_t>(slot)] : -1;
    out.rowParam[r] = param;
    if (param >= 0 && out.touched[static_cast<size_t>(param)] == 0) {
      out.touched[static_cast<size_t>(param)] = 1;
      ++out.touchedCount;
    }
  }
}

void makeFollowStates(const std::vector<FollowedParameter>& list, const dsp::Processor& processor,
                      std::vector<FollowState>& out) {
  out.clear();
  for (const FollowedParameter& followed : list) {
    const int32_t param = processor.parameterIndex(followed.name.data(), followed.name.size());
    if (param < 0 || followed.table.size() < 2 || followed.followerIndices.size() != followed.depths.size()) continue;
    FollowState state;
    state.param = param;
    state.table = followed.table;
    state.step = followed.step;
    state.lo = followed.lo;
    state.hi = followed.hi;
    state.base = followed.base;
    state.baseFrames = followed.baseFrames;
    state.baseValues = followed.baseValues;
    state.followerIndices = followed.followerIndices;
    state.depths = followed.depths;
    out.push_back(std::move(state));
  }
}

void makeKeyMixFeeds(int32_t& counter, InsertSlot& slot, const Insert& insert) {
  slot.keyGain = insert.keyGain;
  for (const KeyMixEntry& entry : insert.keyMix) {
    KeyMixFeed feed;
    // The counter is shared by the track's inserts: two entries on the first insert take feeds 0
    // and 1, and the next insert starts at 2. The insert pass uses the number to index keyMixLeft
    // and keyMixRight.
    feed.feed = counter++;
    feed.gain = entry.gain;
    feed.delay = std::max(entry.delay, 0);
    feed.left.assign(static_cast<size_t>(feed.delay), 0.0);
    feed.right.assign(static_cast<size_t>(feed.delay), 0.0);
    slot.keyMix.push_back(std::move(feed));
  }
}

bool configureInsertOversampler(dsp::Oversampler& oversampler, int32_t factor, int32_t maxBlock, int32_t delayFrames,
                                std::string& error) {
  return oversampler.prepare(factor, maxBlock, delayFrames, error);
}

size_t meteredProcessors(const std::vector<InsertSlot>& slots, size_t from) {
  size_t count = 0;
  auto add = [&count](const std::unique_ptr<dsp::Processor>& p) {
    if (p && p->hasMeters()) ++count;
  };
  for (size_t i = from; i < slots.size(); ++i) {
    const InsertSlot& slot = slots[i];
    add(slot.shell);
    // An external slot counts only its shell, since the insert pass reads no meters from a live
    // processor.
    if (slot.external != nullptr) continue;
    add(slot.processor);
    for (const std::unique_ptr<dsp::Processor>& stage : slot.stages) add(stage);
  }
  return count;
}

template <typename T>
bool buildInsertChains(const Graph& graph, int32_t block, std::vector<TrackRuntime<T>>& runtimes, std::string& error,
                       const ExternalTable* external) {
  while (!runtimes.empty()) runtimes.pop_back();
  const size_t tracks = graph.tracks.size();
  // Declared outside the try block so that the handlers can name the track being built.
  size_t t = 0;
  try {
    runtimes.resize(tracks);
    TrackBuilder<T> builder(graph, std::max(block, 1), error, external);
    for (; t < tracks; ++t) {
      if (!builder.build(t, graph.tracks[t], runtimes[t])) return false;
    }
  } catch (const std::bad_alloc&) {
    error = memoryMessage(t);
    return false;
  } catch (const std::length_error&) {
    error = memoryMessage(t);
    return false;
  }
  auto runtimeOf = [&](int32_t track) -> TrackRuntime<T>* {
    return track >= 0 && static_cast<size_t>(track) < tracks ? &runtimes[static_cast<size_t>(track)] : nullptr;
  };
  // Runs after the build loop because a key may name a later track. runtimeOf turns an index out
  // of range into null, so an insert without a key marks nothing.
  for (const Track& track : graph.tracks) {
    for (const Insert& insert : track.inserts) {
      if (TrackRuntime<T>* source = runtimeOf(insert.key)) source->keySource = true;
      for (const KeyMixEntry& entry : insert.keyMix) {
        if (TrackRuntime<T>* source = runtimeOf(entry.track)) source->keySource = true;
      }
    }
  }
  const double rate = static_cast<double>(graph.rate);
  try {
    for (const LeakRoute& route : graph.leakRoutes) {
      TrackRuntime<T>* from = runtimeOf(route.from);
      TrackRuntime<T>* to = runtimeOf(route.to);
      if (from == nullptr || to == nullptr) continue;
      if (!from->leakReady) designLeak(*from, rate);
      // Entry k here pairs with leakFeeds[k] in the insert pass, so the order of the routes
      // carries through.
      to->leakSources.push_back(route.from);
    }
    planTrackLatency(graph, runtimes);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the latency plan";
    return false;
  }
  return true;
}

// Sound and gain share one length so that they stay in step. The ones are written after the reset,
// which would otherwise wipe them out.
template <typename T>
void resetListenLines(const Track& track, TrackRuntime<T>& runtime, int64_t frames) {
  const auto length = static_cast<int32_t>(track.listen != 0 && frames > 0 ? frames : 0);
  runtime.listenLine.reset(length);
  runtime.listenGainLine.reset(length);
  if (track.listen != 0 && track.listening != 0.0) {
    std::fill(runtime.listenGainLine.left.begin(), runtime.listenGainLine.left.end(), T(1));
    std::fill(runtime.listenGainLine.right.begin(), runtime.listenGainLine.right.end(), T(1));
  }
  runtime.listenTail = 0;
}

// The template bodies live in this source, so other sources can link only the float and double
// versions named here.
template void resetListenLines<float>(const Track&, TrackRuntime<float>&, int64_t);
template void resetListenLines<double>(const Track&, TrackRuntime<double>&, int64_t);

template bool buildInsertChains<float>(const Graph&, int32_t, std::vector<TrackRuntime<float>>&, std::string&,
                                       const ExternalTable*);
template bool buildInsertChains<double>(const Graph&, int32_t, std::vector<TrackRuntime<double>>&, std::string&,
                                        const ExternalTable*);

}  // namespace zent::engine
