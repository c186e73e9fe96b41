// zent-origin: four layers of samples or built-in tones, played as regions,
// loops, key-mapped slices, stepped pulse patterns or granular clouds, shaped
// by two LFOs, two envelopes and eight modulation routes, morphed between four
// scenes, stepped by a scene sequencer and played with twelve performance
// keys, finished by "zent-motion", "zent-echo" and "zent-verb".
//
// Timing: events apply at their exact frames. A render call is cut into
// chunks of at most 16 frames that end at event frames and at multiples of 16
// of the engine's frame counter; the control tick runs at every multiple of
// 16 and the effect settings change at every multiple of 128, so the output
// does not depend on how calls are split.
//
// Threads: prepare allocates (buffers, voices, processors, the shared tones
// on first use) on the loading thread; render, reset, the queries and
// adoptStateFrom run on the render thread without locks or allocation.
//
// prepare fails with "zent-origin: a rate from 8000 to 768000 and a block of
// one frame or more", "zent-origin: no <processor key>", "zent-origin: not
// enough memory for its tones" or "zent-origin: not enough memory".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/effect_chain.h"
#include "engine/instruments/note_engine.h"
#include "engine/instruments/origin/origin_layer.h"
#include "engine/instruments/origin/origin_parameters.h"
#include "engine/instruments/origin/origin_pulse.h"
#include "engine/instruments/origin/voice_chain.h"
#include "engine/instruments/sample_voice.h"
#include "engine/processors/processor.h"

namespace zent::engine {
class Source;
}

namespace zent::instruments {

// A modulation envelope advanced once per control tick.
struct OriginModEnvelope {
  enum Stage : uint8_t { Attack = 0, Decay = 1, Release = 2, Off = 3 };
  uint8_t stage = Attack;
  double level = 0.0;
};

struct OriginVoice {
  bool active = false, gate = false, released = false, held = false;
  int32_t layer = 0, key = 0;
  int32_t noteId = 0;
  uint32_t serial = 0;
  int64_t order = 0;  // start order
  int32_t slice = -1;
  double velocity = 0.0, velocityGain = 1.0;
  double notePitch = 0.0, pitchModulation = 0.0, perNotePitch = 0.0;  // semitones
  double pressure = 0.0, timbre = 0.5, noteRandom = 0.0;
  origin::AmpEnvelope amp;
  double fadeGain = 1.0, fadeStep = 0.0;
  origin::VoiceDrive drive;
  origin::VoiceFilter filter;
  bool filterOn = false;
  SampleVoice players[2];
  int32_t current = 0;
  double panLeft = 1.0, panRight = 1.0;
  double ampPrevious = 1.0, ampCurrent = 1.0;
  double positionOffset = 0.0, sprayOffset = 0.0, densityFactor = 1.0, lengthFactor = 1.0;
  OriginModEnvelope envelopes[2];
  double lfoPhase[2] = {0.0, 0.0}, sampleHold[2] = {0.0, 0.0};
  double age = 0.0;  // seconds, for the LFO delays
  uint32_t random = 1, lfoRandom = 1;
  origin::PulseClock pulse;
  double gateLevel = 1.0;
  double grainCountdown = 0.0;
  double scanPhase = 0.0;
  int64_t position = 0;  // frames rendered since the start
};

struct OriginGrain {
  bool active = false;
  SampleVoice player;
  int32_t voice = 0;
  double panLeft = 0.0, panRight = 0.0;
};

// The settings derived from the global values.
struct OriginGlobals {
  double bpm = 120.0, outputGain = 1.0;
  int32_t polyphony = 12;
  double bendRange = 2.0;
  uint32_t seed = 1;
  struct Lfo {
    int32_t shape = 0, sync = 0;
    bool retrig = false;
    double rate = 1.0, delay = 0.0;  // Hz, s
  } lfos[2];
  struct Envelope {
    double attack = 0.0, decayCoefficient = 0.0, sustain = 0.0, releaseCoefficient = 0.0;
  } envelopes[2];
  struct Route {
    int32_t source = 0, destination = 0, layer = 0;
    double amount = 0.0;
  } routes[8];
  int32_t routeCount = 0;
  bool perfKeys = false;
  int32_t perfBase = 24;
  double perfGlide = 0.12;  // s
  bool hold = false;
};

// What the control tick gives a layer.
struct OriginLayerMix {
  double targetGain = 0.0, panLeft = 1.0, panRight = 1.0, cutoff = 20000.0, pan = 0.0;
  bool filterNeeded = false;
  double gain = 0.0, previousGain = 0.0;  // smoothed
};

// The output stage's repeat of the last half or quarter beat.
struct OriginStutter {
  std::vector<float> ring[2];  // capacity + 512 frames each
  int64_t capacity = 0;
  int64_t length = 0, recorded = 0, crossfade = 0;
  bool on = false;
  int32_t slot = -1;
  double wet = 0.0;
  float tail[2][512] = {};
  int32_t tailCount = 0, tailLength = 0;
  double tailGain = 0.0;
};

class ZentOrigin final : public NoteEngine {
 public:
  static constexpr int kVoices = 80;
  static constexpr int kGrains = 96;
  static constexpr int kSlots = 12;
  static constexpr int kEffectBlock = 128;

  static std::string parameterName(int index) { return origin::parameterName(index); }
  // Every parameter with its default at prepare, range and rounding.
  static std::vector<NoteEngineParameter> listParameters();

  ZentOrigin();
  ~ZentOrigin() override;

  bool prepare(int maxFrames, const std::vector<EngineParameter>& parameters, std::string& error,
               double sampleRate) override;
  size_t preparedBytes(int maxFrames, const std::vector<EngineParameter>& parameters, double sampleRate) const override;
  void render(const NoteEvent* events, int eventCount, float* left, float* right, int frames) override;
  void reset() override;
  bool isActive() const override;
  double tailSeconds() const override { return tailTime; }
  void adoptStateFrom(const NoteEngine& previous) override;
  uint64_t voiceOverflows() const override { return overflowCount; }
  int parameterIndex(const char* name, size_t length) const override {
    return origin::parameterIndex(name, length);
  }
  bool setSamples(const std::vector<EngineSample>& samples, std::string& error) override;
  void bindSources(const engine::Source* sources, size_t count) override;

  // The live write of a Parameter event.
  void setParameter(int index, double value);
  void handleEvent(const NoteEvent& event);

  // Makes the effect processors by key; tests may put their own in before
  // prepare.
  using ProcessorFactory = std::unique_ptr<dsp::Processor> (*)(const char* name, size_t length);
  ProcessorFactory makeProcessor;

  // Read access for tests.
  const std::vector<double>& parameterValues() const { return values; }
  const origin::LayerState& layer(int index) const { return layers[static_cast<size_t>(index)]; }
  const OriginLayerMix& layerMix(int index) const { return mixes[static_cast<size_t>(index)]; }
  const OriginGlobals& settings() const { return globals; }
  const std::vector<OriginVoice>& voiceSlots() const { return voices; }
  const std::vector<OriginGrain>& grainSlots() const { return grains; }
  const OriginStutter& stutterState() const { return stutter; }
  int64_t frameCounter() const { return counter; }
  int64_t controlTicks() const { return tickCount; }
  int64_t effectUpdates() const { return effectUpdateCount; }
  double morphX() const { return morph[0]; }
  double morphY() const { return morph[1]; }
  double octaveShift() const { return octave; }
  double killGain() const { return kill; }
  bool sequencerRunning() const { return sequencer.running; }
  double echoAmount() const { return macros.echo; }
  int64_t effectTail(int which) const { return which == 0 ? motionVerbTail : echoTail; }

 private:
  enum Effect { kMotion = 0, kEcho = 1, kVerb = 2 };
  struct Macros {
    double tone = 0.5, texture = 0.5, motion = 0.0, space = 0.0, echo = 0.0;
  };
  struct Sequencer {
    bool running = false;
    int64_t start = 0, idle = 0;
  };
  struct PerformanceSlot {
    int32_t noteId = -1;
    int64_t serial = 0;
  };

  // Parameters and global state.
  void applyGlobals();
  void applyLayer(int layer);
  void updateHold();
  double sceneValue(int entry) const;
  double computeTailTime() const;

  // Voices.
  void noteOn(const NoteEvent& event);
  void startLayerVoice(int layer, const NoteEvent& event, uint32_t serial);
  void noteOff(int32_t noteId);
  void updateVoice(OriginVoice& voice, bool noteStart);
  void advanceModulation(OriginVoice& voice, const double* d);
  void runPulse(OriginVoice& voice, int64_t upTo);
  void triggerPlayback(OriginVoice& voice);
  void granularTick(OriginVoice& voice);
  void spawnGrain(OriginVoice& voice, int voiceIndex);
  double pitchSemitones(const OriginVoice& voice) const;
  double playbackRatio(const OriginVoice& voice) const;
  void retune(OriginVoice& voice);
  void retuneAll();
  void renderVoices(int offset, int frames);
  void stopVoice(OriginVoice& voice);

  // Control and performance.
  void controlTick();
  void startSequencer();
  void sequencerTarget(double& x, double& y) const;
  void performanceKey(int slot, bool pressed);
  bool slotHeld(int slot) const { return slots[static_cast<size_t>(slot)].noteId != -1; }
  void startStutter(int slot);
  double stutterLoop(int channel, int64_t n) const;
  void outputStage(int offset, int frames);
  void clearPerformance();

  // Effects.
  void updateEffects(bool initial);
  void runEffects(float* left, float* right, int upTo);

  double rate = 48000.0;
  std::vector<EngineSample> samples;
  const engine::Source* boundSources = nullptr;
  size_t boundCount = 0;
  std::array<std::shared_ptr<const engine::Source>, 16> tones{};
  double toneRate = 0.0;  // the rate the filled tone slots were made for

  std::vector<double> values;
  std::array<origin::LayerState, origin::kLayers> layers{};
  std::array<OriginLayerMix, origin::kLayers> mixes{};
  OriginGlobals globals;

  std::vector<OriginVoice> voices;
  std::vector<OriginGrain> grains;
  std::vector<float> scratch;  // 32 floats per voice: 16 left, 16 right

  // Control state.
  double morph[2] = {0.0, 0.0}, target[2] = {0.0, 0.0}, modulatedMorph[2] = {0.0, 0.0};
  bool snap = true;
  double lfoPhase[2] = {0.0, 0.0}, lfoHold[2] = {0.0, 0.0}, lfoValue[2] = {0.0, 0.0};
  double lfoCycles[2] = {0.0, 0.0};  // per second
  Macros macros;
  double motionPhase = 0.0;
  uint32_t globalRandom = 1;
  Sequencer sequencer;
  std::array<PerformanceSlot, kSlots> slots{};
  int64_t pressSerial = 0;
  double octave = 0.0, dip = 0.0, kill = 1.0;
  OriginStutter stutter;
  double bend = 0.0, modWheel = 0.0;
  uint32_t noteSerial = 0;
  int64_t startOrder = 0;
  uint64_t overflowCount = 0;

  // Render state.
  std::array<EffectSlot, 3> effects{};
  std::vector<double> dryLeft, dryRight, effectLeft, effectRight;
  int effectsPosition = 0;
  int64_t counter = 0;
  int64_t lastControl = -1, lastEffect = -1;
  int64_t tickCount = 0, effectUpdateCount = 0;
  int64_t motionVerbTail = 0, echoTail = 0;
  double tailTime = 0.0;
  bool soundedInCall = false;
  bool prepared = false;
};

}  // namespace zent::instruments
