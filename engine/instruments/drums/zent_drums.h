// "zent-drums": a 16-pad drum machine. A note-on picks a pad through a
// General MIDI drum map (35/36 pad 0 ... 51 pad 15, the other kit keys onto
// pads 1, 13 and 15, keys 60-127 pad 14 played key - 60 semitones up) and
// starts one of 32 drum voices (drum_voice.h); a pad may also play one of
// the instrument's samples through 16 sample voices. The pads feed a dry
// stereo mix and two send buses: "zent-verb" and "zent-echo" on the buses,
// "zent-sat" on the whole mix (switched in or out only at prepare).
//
// Timing runs on the engine's clock (samples since reset): sample speeds
// every 16 frames, effect settings and effect pieces every 128 frames, so
// the output does not depend on how the caller splits its render calls.
//
// Threads: setSamples and prepare on the loading thread (prepare makes the
// processors and buffers; memory exhaustion becomes a sentence); render,
// reset and adoptStateFrom on the render thread, without allocation, locks
// or system calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/drums/drum_voice.h"
#include "engine/instruments/note_engine.h"
#include "engine/instruments/sample_voice.h"

namespace zent::dsp {
class Processor;
}

namespace zent::instruments {

// The length in beats of echo note length 0 to 5 (0.25 to 2 beats).
double echoBeats(int echoTime);

class ZentDrums final : public NoteEngine {
 public:
  static constexpr int kPads = 16;
  static constexpr int kPadParameters = 32;
  static constexpr int kGlobals = 16;
  static constexpr int kParameters = kPads * kPadParameters + kGlobals;  // 528
  // Every parameter with its default at prepare, range and rounding.
  static std::vector<NoteEngineParameter> listParameters();
  static constexpr int kVoices = 32;
  static constexpr int kSampleVoices = 16;

  ZentDrums();
  ~ZentDrums() override;

  // False with "Zent Drums: an unusable rate or block" (rate outside 8,000
  // to 768,000 Hz, or no frames), "Zent Drums: no " + a processor's key, or
  // "Zent Drums: not enough memory".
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

  // The stored value of a parameter (0 when out of range) and a pad's typed
  // settings.
  double parameter(int index) const;
  const DrumPad& pad(int index) const { return pads[index]; }
  bool saturating() const { return satOn; }

 private:
  struct Player {
    SampleVoice voice;
    uint64_t serial = 0;
    double gainLeft = 0.0, gainRight = 0.0, verbSend = 0.0, echoSend = 0.0;
  };
  // One processor parameter the engine sets: its index, found by name the
  // first time, and the value last sent.
  struct Sent {
    int index = -1;
    double last = 0.0;
    bool sent = false;
  };
  static constexpr int kSent = 21;

  void readParameter(int index, double value);
  void readParameters(const std::vector<EngineParameter>& given);
  void derivePad(int p);
  void deriveGlobals();
  void deriveFlags();
  void apply(const NoteEvent& event);
  void padNoteOn(int p, double velocity, double pitch);
  void glideNote(int p, double pitch, double seconds, double velocity);
  int newestVoiceOf(int p) const;
  void choke(DrumVoice& v);
  void startSample(DrumVoice& v);
  void sendSettings();
  double settingValue(int i) const;
  void runEffects(int upTo, float* left, float* right);
  void renderVoices(int from, int to);

  double rate = 48000.0;
  double raw[kParameters] = {};
  DrumPad pads[kPads];
  double level = 0.8;
  int32_t verbSpace = 0, echoMode = 1, echoTime = 2, satModel = 0;
  bool sat = false;
  double verbSize = 1.0, verbDecay = 1.2, verbDamp = 0.5, verbReturn = 0.8, echoFeedback = 0.35, echoTone = 6000.0,
         echoReturn = 0.8, satDrive = 6.0, satMix = 1.0, bpm = 120.0;
  bool verbUsed = false, echoUsed = false, anySolo = false, satOn = false;
  double verbTail = 0.0, echoTail = 0.0, tail = 0.0;

  std::unique_ptr<dsp::Processor> verb, echo, saturator;
  Sent sentValues[kSent];
  bool verbActive = false, echoActive = false;
  int64_t lastVerbInput = -2, lastEchoInput = -2;
  double verbGain = 0.0, echoGain = 0.0, verbTarget = 0.0, echoTarget = 0.0, smoothing = 0.0;
  int64_t lastSettingsClock = -1;
  int effectsDone = 0;

  std::vector<double> busVerb[2], busEcho[2], effectOut[2], satIn[2];
  std::vector<float> dry[2], scratch[2];
  float* dryLeft = nullptr;
  float* dryRight = nullptr;

  DrumVoice voices[kVoices];
  std::unique_ptr<Player[]> players;
  uint64_t serialCounter = 0;
  int32_t robin[kPads] = {};
  uint32_t noteRandom = 625341585u;
  int64_t clock = 0;
  uint64_t stamps = 0;
  uint64_t overflows = 0;

  std::vector<EngineSample> samples;
  const engine::Source* sources = nullptr;
  size_t sourceCount = 0;
};

}  // namespace zent::instruments
