// zent-one: a four-layer polyphonic subtractive synthesizer played as a note
// engine.
//
// Every note plays up to four voices, one per layer ("a" to "d") that is on
// and whose key and velocity zone holds it. A voice has up to eight unison
// pairs of oscillators, a sub oscillator, noise, drive, a state-variable
// filter, two envelopes, an LFO and eight modulation slots. On top sit
// chords, strum, an arpeggiator, mono layers with held-note stacks and
// slides, and three effects in series over the voice sum: "zent-motion",
// "zent-echo" and "zent-verb".
//
// Timing: events apply at their exact frames. A render call is cut into
// chunks that end at event frames, at strum, arpeggiator and release due
// frames and at every multiple of 16 of the engine clock; voices update
// their control values (pitch, LFO, cutoff) every 16 frames of their own
// life, bend smoothing runs every 16 frames of the clock and effect settings
// every 128. The output therefore does not depend on how calls are split.
//
// Threads: prepare allocates (buffers, processors, the process-wide wave set
// on first use) and runs on a loading thread; render, reset, the queries and
// adoptStateFrom run on the render thread without locks or allocation.
//
// prepare fails with "zent-one: a rate from 8000 to 768000 and a block of one
// frame or more", "zent-one: no <processor key>" or "zent-one: not enough
// memory".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/instruments/effect_chain.h"
#include "engine/instruments/note_engine.h"
#include "engine/instruments/one/wave_set.h"
#include "engine/processors/processor.h"

namespace zent::instruments {

// One row of a parameter table.
struct ZentOneParameter {
  std::string_view name;
  double defaultValue;
  double minimum;
  double maximum;
  uint8_t integer;  // rounded with floor(x + 0.5)
};

// The settings of one layer derived from its parameter values.
struct ZentOneLayer {
  bool on = false;
  bool mono = false;
  double gainFactor = 0.0;
  double pan = 0.0;
  int32_t keyLo = 0, keyHi = 127, velLo = 1, velHi = 127;
  double transpose = 0.0;
  int32_t waveA = 0, waveB = 0;
  double pitchOffsetA = 0.0, pitchOffsetB = 0.0;
  double levelA = 1.0, levelB = 0.5, pwA = 0.5, pwB = 0.5;
  int32_t unison = 1;
  std::array<double, 8> unisonPosition{};
  std::array<double, 8> detuneRatio{};
  std::array<double, 8> panPosition{};
  std::array<double, 8> leftGain{};
  std::array<double, 8> rightGain{};
  double unisonGain = 1.0;
  double fm = 0.0, sub = 0.0, noise = 0.0;
  int32_t filter = 1;
  double cutoff = 8000.0;
  double damping = 2.0;
  double drive = 0.0, keytrack = 0.0, fenv = 0.0, velfilter = 0.0;
  double attackStep = 1.0, decayCoefficient = 0.0, sustain = 0.0, releaseCoefficient = 0.0;
  double fAttackStep = 1.0, fDecayCoefficient = 0.0, fSustain = 0.0, fReleaseCoefficient = 0.0;
  double lfoRate = 5.0;
  int32_t lfoShape = 0;
  double lfoDelay = 0.0, lfoPitch = 0.0, lfoFilter = 0.0, lfoAmp = 0.0, lfoPw = 0.0;
  double glideCoefficient = 1.0;
  double velamp = 0.7;
  double releaseSeconds = 0.3;
};

struct ZentOneModSlot {
  int32_t source = 0;
  int32_t destination = 0;
  double amount = 0.0;
};

// The settings derived from the global parameter values.
struct ZentOneGlobals {
  double gain = 1.0;  // linear
  int32_t voices = 24, chord = 0, key = 0, scale = 0, chordSize = 3, inversion = 0, voicing = 0;
  int32_t arpMode = 0, arpOctaves = 1, engine = 1;
  double bendRange = 2.0, strum = 0.0, arpGate = 0.8, arpSwing = 0.0, bpm = 120.0;
  double mpePress = 0.5, mpeTimbre = 0.5;
  bool strumDown = false, arp = false, motion = false, echo = false, verb = false;
  double arpStepFrames = 0.0;
  std::array<double, 4> macros{};
  std::array<ZentOneModSlot, 8> slots{};
  double motionMix = 0.4, echoMix = 0.25, verbMix = 0.25;
  double tailTime = 0.0;  // seconds
};

struct ZentOneEnvelope {
  uint8_t stage = 0;  // 0 attack, 1 decay and sustain, 2 release, 3 idle
  double level = 0.0;
};

struct ZentOneVoice {
  uint8_t active = 0, released = 0, stolen = 0;
  int32_t layer = 0;
  int32_t key = 0;
  int64_t noteId = 0;
  int64_t startStamp = 0;
  int32_t tickCounter = 0;
  double velocity = 0.0;
  double velocityGain = 0.0;
  double pitch = 0.0, targetPitch = 0.0;
  int64_t glideTicksLeft = 0;  // 64 bits: a day-long slide at 768 kHz has 4.1e9 ticks
  double glideStep = 0.0;
  std::array<double, 8> phaseA{}, phaseB{}, incrementA{}, incrementB{};
  double subPhase = 0.0, subIncrement = 0.0;
  std::array<one::TableLevel, 8> levelA{}, levelB{};
  uint32_t random = 1;
  struct FilterStage {
    double s1 = 0.0, s2 = 0.0;
  };
  FilterStage firstLeft, secondLeft, firstRight, secondRight;
  double a1 = 0.0, a2 = 0.0, a3 = 0.0, k = 2.0, b1 = 0.0, b2 = 0.0, b3 = 0.0;
  double pulseWidthA = 0.5, pulseWidthB = 0.5;
  double ampModGain = 1.0;
  ZentOneEnvelope amp, filterEnv;
  double lfoPhase = 0.0, sampleHold = 0.0, lfoElapsed = 0.0, lfoValue = 0.0;
  double randomValue = 0.0;
  double notePitch = 0.0, notePressure = 0.0, noteTimbre = 0.5;
  double fm = 0.0, levelB2 = 0.0, sub = 0.0, noise = 0.0, drive = 0.0;
  double driveSqrt = 1.0;  // sqrt(1 + 6 drive), with drive
  double modPanLeft = 1.0, modPanRight = 1.0;
};

namespace one {

// The 13/17/5 xorshift step of the noise, the sample-and-hold LFO and the
// random arpeggiator.
inline uint32_t xorshift(uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

}  // namespace one

// The row of a layer parameter's name ("cutoff" is 29), 0 when there is none.
int layerParameterIndex(const char* name);

class ZentOne final : public NoteEngine {
 public:
  static constexpr int kParameters = 270;
  static constexpr int kLayerParameters = 51;
  static constexpr int kLayerCount = 4;
  static constexpr int kGlobalBase = 204;
  static constexpr int kVoices = 96;
  static constexpr int kStrumCapacity = 64;
  static constexpr int kArpCapacity = 32;
  static constexpr int kMonoCapacity = 16;

  static const std::array<ZentOneParameter, kLayerParameters>& layerTable();
  static const std::array<ZentOneParameter, 66>& globalTable();
  static std::string parameterName(int index);
  // Every parameter with its default at prepare, range and rounding.
  static std::vector<NoteEngineParameter> listParameters();

  ZentOne();
  ~ZentOne() override;

  bool prepare(int maxFrames, const std::vector<EngineParameter>& parameters, std::string& error,
               double sampleRate) override;
  size_t preparedBytes(int maxFrames, const std::vector<EngineParameter>& parameters, double sampleRate) const override;
  void render(const NoteEvent* events, int eventCount, float* left, float* right, int frames) override;
  void reset() override;
  bool isActive() const override;
  double tailSeconds() const override { return globals.tailTime; }
  void adoptStateFrom(const NoteEngine& previous) override;
  uint64_t voiceOverflows() const override { return overflowCount; }
  int parameterIndex(const char* name, size_t length) const override;
  bool setSamples(const std::vector<EngineSample>&, std::string&) override { return true; }
  void bindSources(const engine::Source*, size_t) override {}

  // The Parameter event: ignored at an index of 270 or more or a value that
  // is not finite; clamps, rounds, and re-derives only on a change.
  void setParameter(unsigned index, double value);
  void handleEvent(const NoteEvent& event);
  void noteOff(int64_t noteId);

  static double readWave(const float* sawTables, const float* triangleTables, int wave, int level, double phase,
                         double fraction, double width) {
    return one::readWave(sawTables, triangleTables, wave, level, phase, fraction, width);
  }

  // Makes the effect processors by key; tests may put their own in before
  // prepare.
  using ProcessorFactory = std::unique_ptr<dsp::Processor> (*)(const char* name, size_t length);
  ProcessorFactory makeProcessor;

  // Read access for tests and the owner.
  const std::array<double, kParameters>& parameterValues() const { return values; }
  const ZentOneLayer& layer(int index) const { return layers[static_cast<size_t>(index)]; }
  const ZentOneGlobals& settings() const { return globals; }
  const std::array<ZentOneVoice, kVoices>& voiceSlots() const { return voices; }
  int64_t clock() const { return engineClock; }
  double smoothedBendSemitones() const { return smoothedBend; }
  int strumCount() const { return strumSize; }
  int arpNoteCount() const { return arpSize; }
  int arpReleaseCount() const { return arpReleaseSize; }
  int64_t tailCountdown() const { return tailFrames; }

 private:
  enum Effect { kMotion = 0, kEcho = 1, kVerb = 2 };

  struct StrumNote {
    int64_t due;
    int32_t key;
    int64_t noteId;
    double velocity;
  };
  struct ArpNote {
    int32_t key;
    int64_t noteId;
    double velocity;
    int64_t arrival;
  };
  struct ArpRelease {
    int64_t due;
    int64_t noteId;
  };
  struct MonoNote {
    double pitch;
    int64_t noteId;
    double velocity;
    int32_t key;
  };
  struct MonoStack {
    std::array<MonoNote, kMonoCapacity> notes{};
    int32_t count = 0;
    int32_t voice = -1;
  };

  // Parameters.
  void intake(const std::vector<EngineParameter>& parameters);
  void applyLayer(int layer);
  void applyGlobals();
  double derivedTail() const;

  // Voices.
  int startVoice(int layer, int key, int64_t noteId, double pitch, double velocity);
  void updateVoice(ZentOneVoice& voice, bool tick);
  void renderVoices(double* left, double* right, int frames);
  template <int Engine>
  void renderVoice(ZentOneVoice& voice, double* left, double* right, int frames);
  void releaseVoice(ZentOneVoice& voice);
  void refreshTableLevels();

  // Performance.
  void noteOn(int key, int64_t noteId, double velocity);
  int buildChord(int key, int notes[6]) const;
  void startNote(int key, int64_t noteId, double velocity);
  void releaseNote(int64_t noteId);
  bool slide(int key, double seconds);
  int stealCandidate() const;
  void applyPolyphonyLimit();
  void addToArpeggiator(int key, int64_t noteId, double velocity);
  void runScheduler();
  void arpStep();
  int64_t earliestDue() const;

  // Engine and effects.
  void updateEffects(bool all);
  void runEffects(float* left, float* right, int upTo);
  void releaseResources();

  double rate = 48000.0;
  const ZentOneWaveSet* waveSet = nullptr;
  std::array<double, kParameters> values{};
  std::array<ZentOneLayer, kLayerCount> layers{};
  ZentOneGlobals globals;

  std::array<ZentOneVoice, kVoices> voices{};
  std::array<double, kLayerCount> lastPitch{};
  std::array<MonoStack, kLayerCount> mono{};

  std::array<StrumNote, kStrumCapacity> strum{};
  int strumSize = 0;
  std::array<ArpNote, kArpCapacity> arpNotes{};
  int arpSize = 0;
  int64_t arrivalCounter = 0;
  std::array<ArpRelease, kArpCapacity> arpReleases{};
  int arpReleaseSize = 0;
  double nextStepTime = 0.0;
  int64_t stepIndex = 0;
  int64_t arpCounter = 0;
  uint32_t arpRandom = 0x2545f491u;

  std::array<EffectSlot, 3> effects{};
  std::vector<double> dryLeft, dryRight, spareLeft, spareRight;
  int effectsPosition = 0;
  int64_t lastEffectClock = -1;
  int64_t lastBendClock = -1;
  int64_t tailFrames = 0;

  int64_t engineClock = 0;
  int64_t startCounter = 0;
  double bend = 0.0;
  double smoothedBend = 0.0;
  double modWheel = 0.0;
  uint64_t overflowCount = 0;
  double stolenCoefficient = 0.0;
};

}  // namespace zent::instruments
