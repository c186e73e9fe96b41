// Loading an instrument track: the note engines with their schedule, or the
// built-in voices with their frames and pools.
#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "engine/instruments/synth/param.h"
#include "engine/instruments/track/instrument_track.h"

namespace zent::instruments {

namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// Rounds to the nearest frame, halves upward: 1.5 becomes 2 and -1.5 becomes -1.
int64_t nearestFrame(double seconds, double rate) { return static_cast<int64_t>(std::floor(seconds * rate + 0.5)); }

// The first multiple of 128 above frame.
int64_t blockAbove(int64_t frame) { return (frame / 128 + 1) * 128 - (frame < 0 && frame % 128 != 0 ? 128 : 0); }

bool isShortDrum(uint8_t kind) { return kind >= 1 && kind <= 3; }  // kick, snare, tom

// Seconds from a voice's start after which it counts as finished, unless it is stolen sooner. Only
// kind 0 depends on the note's duration.
double voiceTail(const engine::InstrumentVoice& v) {
  if (v.kind == 0) return v.duration + 0.4;
  if (isShortDrum(v.kind) || v.kind == 7) return 0.3;
  return 0.2;
}

bool hasPairs(const std::vector<double>& curve) { return curve.size() >= 2; }

void resetChannels(std::array<ChannelState, 16>& channels) { channels.fill(ChannelState{}); }

}  // namespace

// The settings are copied first because the lane bindings made later point into this copy.
// Resetting both engines matters for the built-in branch too, as render chooses its branch by
// engine. After a false return the members may be only partly set.
bool InstrumentTrack::load(const engine::InstrumentSettings& given, std::string& error, double sampleRate) {
  try {
    settings = given;
    rate = sampleRate;
    engine.reset();
    keysEngine.reset();
    if (!settings.engine.empty()) return loadNoteEngine(error);
    return loadVoices(error);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the instrument";
    // A vector asked for more than its maximum size throws length_error rather than bad_alloc, so
    // both end in the same message.
    return false;
  } catch (const std::length_error&) {
    error = "not enough memory for the instrument";
    return false;
  }
}

bool InstrumentTrack::loadVoices(std::string& error) {
  const std::vector<engine::InstrumentVoice>& voices = settings.voices;
  // One placed voice, or placed keys, makes the whole instrument placed; the next loop then
  // rejects any voice that differs. Stereo output follows from this one flag, so a mixture could
  // not be rendered.
  bool placed = settings.hasKeys && settings.keysPlaced;
  for (const engine::InstrumentVoice& v : voices) placed = placed || v.placed != 0;
  for (const engine::InstrumentVoice& v : voices) {
    if ((v.placed != 0) != placed) {
      error = "an instrument's voices (and keys) are all placed or none (voices Place)";
      return false;
    }
  }
  // Placed keys with unplaced voices have already failed above, so this catches placed voices
  // whose keys are not.
  if (settings.hasKeys && settings.keysPlaced != placed) {
    error = "an instrument's keys are placed as its voices are (voices Place)";
    return false;
  }
  stereo = placed;
  waves = getWaves(rate);
  noise = getNoise(rate);

  placedUntil = -1;
  for (const engine::InstrumentVoice& v : voices) {
    if (v.placed == 0) continue;
    // Only short drums have a bounded end; any other placed voice extends the placed range without
    // limit.
    int64_t until = kLargest;
    if (isShortDrum(v.kind)) {
      // A stolen voice still needs the 5 ms fade of its cut. A kick at 1 s ends at 1.3 s, which at
      // 48000 Hz is frame 62400 and gives 62464 as the block boundary; stolen at 1.1 s it ends at
      // 1.105 s instead.
      const double e = v.steal >= 0.0 ? std::min(v.steal + 0.005, v.time + 0.3) : v.time + 0.3;
      until = blockAbove(frameOf(e, rate));
    }
    placedUntil = std::max(placedUntil, until);
  }

  const size_t count = voices.size();
  startFrame.assign(count, 0);
  endFrame.assign(count, 0);
  offset.assign(count, 0);
  ringLength.assign(count, 0);
  stealFrame.assign(count, kLargest);
  for (size_t i = 0; i < count; ++i) {
    const engine::InstrumentVoice& v = voices[i];
    const double tail = voiceTail(v);
    const double e = v.steal >= 0.0 ? std::min(v.steal + 0.005, v.time + tail) : v.time + tail;
    startFrame[i] = frameOf(v.time, rate);
    // Counts the voice as sounding for eight more blocks of 128 frames, which makes the pool
    // estimate below generous.
    endFrame[i] = frameOf(e, rate) + 1024;
    offset[i] = nearestFrame(v.time, rate);
    ringLength[i] = nearestFrame(tail, rate);
    if (v.steal >= 0.0) stealFrame[i] = nearestFrame(v.steal, rate);
  }
  order.resize(count);
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<int32_t>(i);
  // Sorts indices, not voices, so the per-voice vectors keep the settings' numbering; voices on
  // one frame stay in their given order.
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return startFrame[static_cast<size_t>(a)] < startFrame[static_cast<size_t>(b)]; });

  // The most voices sounding at once: ends before starts at one frame.
  std::vector<std::pair<int64_t, int32_t>> sweep;
  sweep.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    sweep.emplace_back(startFrame[i], 1);
    sweep.emplace_back(endFrame[i], -1);
  }
  // Pairs compare by frame and then by step, so -1 comes before 1. Voices over 0-100, 50-150 and
  // 100-200 therefore peak at 2, not 3.
  std::sort(sweep.begin(), sweep.end());
  int64_t running = 0, most = 0;
  for (const auto& [frame, step] : sweep) {
    running += step;
    most = std::max(most, running);
  }
  sweep = {};
  // Twice the peak plus four spare voices: a peak of 2 gives 8, and an instrument without voices
  // still gets 4.
  const size_t n = static_cast<size_t>(2 * most + 4);
  pool.assign(n, Synth{});
  poolFree.resize(n);
  // Filled in descending order, so taking from the back hands out voice 0 first.
  for (size_t i = 0; i < n; ++i) poolFree[i] = static_cast<int32_t>(n - 1 - i);
  poolActive.clear();
  // A pool voice is active at most once, so n entries are enough for the list never to grow during
  // rendering.
  poolActive.reserve(n);
  poolSlots.assign(n, VoiceSlot{});
  voiceCursor = 0;
  clock = 0;
  lastEnd = -1;
  droppedNotes = 0;

  // Without keys the key pool and its lists stay empty.
  const size_t keys = settings.hasKeys ? kKeyVoices : 0;
  keyPool.assign(keys, Synth{});
  keySlots.assign(keys, KeySlot{});
  keyFree.resize(keys);
  for (size_t i = 0; i < keys; ++i) keyFree[i] = static_cast<int32_t>(keys - 1 - i);
  keyActive.clear();
  keyActive.reserve(keys);
  keyVoice.fill(-1);
  resetChannels(channels);
  keyVoiceBend.fill(0.0);
  keysBend = 0.0;
  keysMod = 0.0;
  bendModActive = hasPairs(settings.bend) || hasPairs(settings.mod);
  keyCounter = 0;
  queueCount = 0;
  droppedKeyNotes = 0;
  return true;
}

// Makes one engine instance, gives it the samples and then prepares it for blocks of up to
// kEngineFrames. Used for the scheduled notes and again for the live keys, so both get the same
// samples and parameters.
bool InstrumentTrack::prepareEngine(std::unique_ptr<NoteEngine>& target, std::string& error) {
  target = makeEngine(settings.engine.data(), settings.engine.size());
  if (!target) {
    error = "no note engine is called " + settings.engine;
    return false;
  }
  if (!target->setSamples(settings.samples, error)) return false;
  return target->prepare(kEngineFrames, settings.params, error, rate);
}

bool InstrumentTrack::loadNoteEngine(std::string& error) {
  if (!prepareEngine(engine, error)) return false;
  laneBindings.clear();
  for (const engine::EngineLane& lane : settings.lanes) {
    const int index = engine->parameterIndex(lane.name.data(), lane.name.size());
    // A lane the engine has no parameter for, or one without a full (time, value) pair, is skipped
    // without an error.
    if (index < 0 || lane.points.size() < 2) continue;
    // Keeps a pointer to the points inside settings, so the lanes must not be changed while
    // bindings exist.
    laneBindings.push_back({index, &lane.points, 0.0});
  }
  resend = true;
  stereo = true;
  // An engine's notes have no end known in advance, so the whole timeline counts as placed; with
  // keys, the live window likewise covers every frame.
  placedUntil = kLargest;
  if (settings.hasKeys) {
    if (!prepareEngine(keysEngine, error)) return false;
    liveWindowStart = std::numeric_limits<int64_t>::min();
    liveWindowEnd = kLargest;
  }

  schedule.clear();
  schedule.reserve(settings.voices.size());
  for (size_t i = 0; i < settings.voices.size(); ++i) {
    const engine::InstrumentVoice& v = settings.voices[i];
    if (v.kind != 7 || v.key < 0 || v.key > 127) {
      error = "a note engine's voices are notes of keys 0 to 127";
      return false;
    }
    const bool curves = hasPairs(v.bendCurve) || hasPairs(v.pressCurve) || hasPairs(v.timbreCurve);
    // A length of at least one frame keeps the note-off after its note-on, even for a duration
    // that rounds to 0. The last field is the index in settings.voices, which still finds the
    // curves after the sort below moves the entries.
    schedule.push_back({nearestFrame(v.time, rate), std::max<int64_t>(1, nearestFrame(v.duration, rate)), v.key,
                        v.velocity, v.pitch, v.slide != 0, curves ? static_cast<int32_t>(i) : -1});
  }
  std::stable_sort(schedule.begin(), schedule.end(),
                   [](const ScheduledNote& a, const ScheduledNote& b) { return a.start < b.start; });

  pendingOffs.clear();
  // Reserved here because rendering must not allocate; the room covers a note-off for each
  // scheduled note.
  pendingOffs.reserve(schedule.size() + 1);
  noteCurves.clear();
  noteCurves.reserve(kMaxNoteCurves);
  keysPendingOffs.clear();
  // This capacity also limits how many pending note-offs a hand-over can copy.
  keysPendingOffs.reserve(kQueueSize);
  events.assign(kMaxEvents, NoteEvent{});
  eventCount = 0;
  prerollLeft.assign(kEngineFrames, 0.0f);
  prerollRight.assign(kEngineFrames, 0.0f);
  keyNote.fill(-1);
  resetChannels(channels);
  nextNoteId = 0;
  cursor = 0;
  clock = 0;
  lastEnd = -1;
  queueCount = 0;
  droppedEvents = 0;
  return true;
}

}  // namespace zent::instruments
