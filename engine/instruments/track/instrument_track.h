// The per-track instrument runtime that the mix engines own through a
// track's runtime record. A track either plays its notes through a note
// engine (with a second instance for the live keys) or plays its synth and
// drum voices and the live keys on pools of built-in voices.
//
// Times: the timeline frame (position) is where the transport is; the clock
// counts the frames rendered since the last rebuild and times the pending
// note-offs and the scheduled built-in voices; the keys clock stamps the
// queued MIDI messages.
//
// Threads: load runs on the thread that builds an engine and allocates
// everything; queueEvent and render run on the thread that processes the
// track and neither allocate nor lock.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/records.h"
#include "engine/instruments/synth/synth.h"
#include "engine/instruments/track/note_engine_table.h"

namespace zent::instruments {

using NoteEngineFactory = std::unique_ptr<NoteEngine> (*)(const char* name, size_t length);

struct NoteCurveState {
  int32_t note = 0;  // index into the schedule
  int32_t noteId = 0;
  double bend = 0.0;
  double press = 0.0;
  double timbre = 0.5;
};

struct LaneBinding {
  int32_t parameter = 0;
  const std::vector<double>* points = nullptr;  // the lane's (time, value) pairs, in settings
  double last = 0.0;
};

struct ScheduledNote {
  int64_t start = 0;
  int64_t length = 1;
  int32_t key = 0;
  double velocity = 0.0;
  double pitch = 0.0;
  bool slide = false;
  int32_t curveVoice = -1;  // the note's voice in the settings when it has curves
};

struct PendingNoteOff {
  int64_t frame = 0;
  int32_t noteId = 0;
};

struct ChannelState {
  int32_t note = -1;  // note id, or the key for built-in keys
  double bend = 0.0;
  double pressure = 0.0;
  double timbre = 0.5;
};

struct VoiceSlot {
  uint8_t group = 0;  // 0 synth, 1 any other kind
  int64_t start = 0;
  int64_t rank = 0;
  int64_t end = std::numeric_limits<int64_t>::max();
  int64_t cut = std::numeric_limits<int64_t>::max();
};

struct KeySlot : VoiceSlot {
  int32_t key = -1;  // the key that holds the voice
  bool live = true;  // not cut by the voice limit
};

class InstrumentTrack {
 public:
  static constexpr int32_t kMaxEvents = 4096;
  static constexpr int32_t kMaxNoteCurves = 512;
  static constexpr int32_t kQueueSize = 256;
  static constexpr int32_t kKeyVoices = 96;
  static constexpr int32_t kEngineFrames = 256;
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // Loads the instrument for `rate`; false with one sentence in error.
  bool load(const engine::InstrumentSettings& settings, std::string& error, double rate);
  // Queues one MIDI message on the keys clock; false when the instrument
  // takes no keys or 256 are queued.
  bool queueEvent(int32_t message, int64_t frame, int64_t length, double value);
  // Adds `frames` frames into left (and right when stereo), both cleared by
  // the caller; true when the instrument may have sounded.
  bool render(int64_t position, int32_t frames, bool rolling, int64_t loopStart, float* left, float* right,
              int64_t keysPosition);
  // At a live graph switch, before this track's first block: takes over
  // the live notes of the track it replaces so that they sound on. With a
  // keys engine of the same name on both sides, the engine's sounding
  // state, the held keys, the channels, the note ids and the pending
  // note-offs; with built-in key pools of the same size on both sides, the
  // sounding key voices and their lists, the channels, bend, modulation and
  // the live window. Then, in either case, the messages still queued on the
  // old track are queued here in order while there is room. Anything else
  // takes nothing. The old track is left as it was. Audio thread; no
  // allocation (the lists have their capacities from load).
  void adoptStateFrom(const InstrumentTrack& previous);
  // The 16 channel records.
  void copyChannelState(const InstrumentTrack& previous);

  const engine::SynthSettings& synth() const { return settings.synth; }
  int32_t queued() const { return queueCount; }

  // How engines are made; tests put their own here before load.
  NoteEngineFactory makeEngine = &createNoteEngine;

  // Note-engine branch.
  std::vector<NoteCurveState> noteCurves;
  std::vector<LaneBinding> laneBindings;
  bool resend = true;
  double lastMod = 0.0;
  double lastBend = 0.0;
  std::unique_ptr<NoteEngine> engine;
  std::unique_ptr<NoteEngine> keysEngine;
  std::vector<ScheduledNote> schedule;
  int64_t cursor = 0;
  std::vector<PendingNoteOff> pendingOffs;
  std::vector<PendingNoteOff> keysPendingOffs;
  std::vector<NoteEvent> events;  // kMaxEvents, eventCount used
  int32_t eventCount = 0;
  std::vector<float> prerollLeft;
  std::vector<float> prerollRight;
  std::array<int32_t, 128> keyNote{};
  int32_t nextNoteId = 0;
  std::array<ChannelState, 16> channels{};
  std::array<double, kKeyVoices> keyVoiceBend{};
  uint64_t droppedEvents = 0;

  engine::InstrumentSettings settings;
  double rate = 48000.0;
  bool stereo = false;
  int64_t placedUntil = -1;
  std::shared_ptr<const wa::Waves> waves;
  std::shared_ptr<const std::vector<float>> noise;
  std::vector<int64_t> startFrame;
  std::vector<int64_t> endFrame;
  const uint8_t* rebuildOnJump = nullptr;
  std::vector<int32_t> order;
  int64_t voiceCursor = 0;

  // Built-in branch.
  std::vector<Synth> pool;
  std::vector<int32_t> poolFree;
  std::vector<int32_t> poolActive;
  SynthScratch scratch{};
  int64_t clock = 0;
  int64_t lastEnd = -1;
  uint64_t droppedNotes = 0;
  const engine::Source* sources = nullptr;
  size_t sourceCount = 0;
  std::vector<int64_t> offset;
  std::vector<int64_t> ringLength;
  std::vector<int64_t> stealFrame;
  std::vector<VoiceSlot> poolSlots;
  int64_t keysOffset = 0;
  std::vector<Synth> keyPool;
  std::vector<KeySlot> keySlots;
  std::vector<int32_t> keyFree;
  std::vector<int32_t> keyActive;
  std::array<int32_t, 128> keyVoice{};
  double keysBend = 0.0;
  double keysMod = 0.0;
  bool bendModActive = false;
  int64_t keyCounter = 0;

  // MIDI queue.
  std::array<int32_t, kQueueSize> queueMessages{};
  std::array<int64_t, kQueueSize> queueFrames{};
  std::array<int64_t, kQueueSize> queueLengths{};
  std::array<double, kQueueSize> queueValues{};
  int32_t queueCount = 0;
  uint64_t droppedKeyNotes = 0;
  // Keys-clock frames in which placed live drum notes sound; empty.
  int64_t liveWindowStart = std::numeric_limits<int64_t>::max();
  int64_t liveWindowEnd = std::numeric_limits<int64_t>::min();

 private:
  bool loadVoices(std::string& error);
  bool loadNoteEngine(std::string& error);
  bool prepareEngine(std::unique_ptr<NoteEngine>& target, std::string& error);

  // Built-in branch.
  bool renderVoices(int64_t position, int32_t frames, bool rolling, int64_t loopStart, float* left, float* right,
                    int64_t keysPosition);
  void dropScheduled();
  void rebuildVoices(int64_t p, int64_t keysPosition);
  void setPoolSlot(int32_t voice, int32_t index, int64_t keysPosition, int64_t position);
  void startScheduled(int32_t index, int64_t position, int64_t keysPosition);
  void applyKeyMessages(int64_t k, int32_t n);
  void startKeyVoice(int32_t key, double velocity, int64_t f, bool drum, int64_t length, int32_t channel);
  void releaseKey(int32_t key, int64_t f);
  void bendKeyVoice(int32_t voice, int64_t f);
  bool renderKeyVoices(int64_t k, int32_t n, float* left, float* right);
  void voiceLimit(uint8_t group, int64_t a);

  // Note-engine branch.
  bool renderNotes(int64_t position, int32_t frames, bool rolling, int64_t loopStart, float* left, float* right,
                   int64_t keysPosition);
  void preroll(int64_t p);
  void renderSchedule(int64_t s, int32_t frames, float* left, float* right);
  bool addEvent(const NoteEvent& event);
  void controlCurves(int64_t s, int32_t n);
  void beginNoteCurves(int32_t note, int32_t frame);
  void followNoteCurves(int64_t s, int32_t n);
  bool renderKeysEngine(int64_t k, int32_t n, float* left, float* right);
  void keysMessage(int32_t message, int64_t frame, int64_t length, double value, int64_t k);
  void channelMessage(int32_t message, int32_t c);
  void renderEngine(NoteEngine& target, float* left, float* right, int32_t frames);

  // Hands every queued message stamped before `before` to take(index), in
  // order; later ones stay queued in their order.
  template <typename Take>
  void takeQueued(int64_t before, Take take) {
    int32_t kept = 0;
    for (int32_t q = 0; q < queueCount; ++q) {
      const size_t i = static_cast<size_t>(q);
      if (queueFrames[i] < before) {
        take(i);
        continue;
      }
      const size_t j = static_cast<size_t>(kept++);
      queueMessages[j] = queueMessages[i];
      queueFrames[j] = queueFrames[i];
      queueLengths[j] = queueLengths[i];
      queueValues[j] = queueValues[i];
    }
    queueCount = kept;
  }
};

// The value of a (time, value) curve at t: 0 when empty, held at its ends,
// linear between its points.
double curveValue(const std::vector<double>& points, double t);

// The normalised pitch bend of a packed MIDI message, -1 to 1.
double normalisedBend(int32_t message);

}  // namespace zent::instruments
