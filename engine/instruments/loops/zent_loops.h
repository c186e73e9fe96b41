// "zent-loops": a player of 16 loop or sample slots on keys 60 to 75, each
// slot bound to one of the instrument's samples: tempo-synced loops (mode 0),
// one-shots (1), gated one-shots (2) and free loops (3), with reverse, choke
// groups and per-slot attack and release. Keys 36 to 59 are performance
// keys held while slots play:
//   36-47 transpose (0 to +5, -6 to -1), 48 reverse, 49-52 rolls of 1, 1/2,
//   1/4 and 1/8 beat, 53 half speed, 54 double speed, 55 lowpass sweep,
//   56 highpass sweep, 57 tape stop, 58/59 gates of 1/2 and 1/4 beat.
// Parameter-dependent values (speeds, gain, filter) are recomputed every 16
// frames of the engine's clock, the gain ramped across those 16 frames, so
// the output does not depend on how the caller splits its render calls.
//
// Threads: setSamples and prepare on the loading thread (prepare makes the
// 32 voices and turns memory exhaustion into a sentence); render, reset and
// adoptStateFrom on the render thread, without allocation or locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/note_engine.h"
#include "engine/instruments/sample_voice.h"

namespace zent::instruments {

class ZentLoops final : public NoteEngine {
 public:
  static constexpr int kVoices = 32;
  static constexpr int kSlots = 16;
  static constexpr int kSlotParameters = 11;
  static constexpr int kGlobals = 7;
  static constexpr int kParameters = kGlobals + kSlots * kSlotParameters;  // 183
  // Every parameter with its default at prepare, range and rounding.
  static std::vector<NoteEngineParameter> listParameters();

  ZentLoops();
  ~ZentLoops() override;

  // False with "zent-loops: a rate and a block are needed" unless both are
  // positive, or "zent-loops: not enough memory".
  bool prepare(int maxFrames, const std::vector<EngineParameter>& parameters, std::string& error,
               double sampleRate) override;
  size_t preparedBytes(int maxFrames, const std::vector<EngineParameter>& parameters, double sampleRate) const override;
  void render(const NoteEvent* events, int eventCount, float* left, float* right, int frames) override;
  void reset() override;
  bool isActive() const override;
  double tailSeconds() const override { return tail; }
  void adoptStateFrom(const NoteEngine& previous) override;
  uint64_t voiceOverflows() const override { return overflows; }
  int parameterIndex(const char* name, size_t length) const override;
  bool setSamples(const std::vector<EngineSample>& list, std::string& error) override;
  void bindSources(const engine::Source* sources, size_t count) override;

  // The parameter at an index (0 when out of range).
  double parameter(int index) const;
  // The smoothed filter cutoffs (Hz).
  double lowpassNow() const { return lowpassCutoff; }
  double highpassNow() const { return highpassCutoff; }

 private:
  struct LoopVoice {
    SampleVoice voice;
    int32_t slot = -1;
    int32_t sampleIndex = -1;
    int32_t noteId = 0;
    double pitchRatio = 1.0;
    double velocityGain = 1.0;
    uint64_t startStamp = 0;
  };
  struct SvfState {
    double ic1 = 0.0, ic2 = 0.0;
  };

  void setParameter(int index, double value);
  double slotValue(int slot, int p) const { return parameters[kGlobals + slot * kSlotParameters + p]; }
  void apply(const NoteEvent& event);
  void noteOn(const NoteEvent& event);
  void noteOff(int32_t noteId);
  void slotNoteOn(int slot, const NoteEvent& event);
  void restPerformance();
  void recomputeSteps();
  double stepOf(const LoopVoice& v) const;
  int64_t rollFrames(int index) const;
  void applyRoll();
  void setDirections();
  bool held(int key) const { return keyStamp[key - 36] != 0; }
  int latestHeld(int from, int to) const;  // -1 when none of [from, to] is held
  void controlStep();
  void renderStretch(float* left, float* right, int frames);

  double rate = 48000.0;
  std::vector<EngineSample> samples;
  double parameters[kParameters] = {};
  std::unique_ptr<LoopVoice[]> voices;
  float scratchLeft[16] = {};
  float scratchRight[16] = {};
  const engine::Source* sources = nullptr;
  size_t sourceCount = 0;
  uint64_t keyStamp[24] = {};
  int32_t keyNoteId[24] = {};
  uint64_t pressCounter = 0;
  uint64_t voiceCounter = 0;
  int32_t rollIndex = -1;
  bool reverseLatch = false;
  double bend = 0.0;
  double modulation = 0.0;
  double tape = 1.0;
  int64_t gatePosition = 0;
  double previousGain = 1.0;
  double currentGain = 1.0;
  double lowpassCutoff = 20000.0;
  double highpassCutoff = 20.0;
  bool filterActive = false;
  double lowpassG = 0.0;
  double highpassG = 0.0;
  SvfState lowpassState[2];
  SvfState highpassState[2];
  uint64_t frameCounter = 0;
  int64_t lastControlFrame = -1;
  double tail = 0.05;
  uint64_t overflows = 0;
};

}  // namespace zent::instruments
