// One voice of the built-in synthesizer, a fixed chain of the wa blocks:
//   mode 0, synth layers: sawtooth + triangle (0.5 % higher, 7 cents flat,
//     scaled by oscMix) through a resonant lowpass, then the ADSR envelope;
//   mode 1, pitched drum or click: a sine with a pitch glide, then the
//     envelope;
//   mode 2, noise drum: the shared noise through a highpass, then the
//     envelope.
// Starting, releasing, cutting and bending only schedule wa::Param events;
// render runs the blocks for one 128-frame block of the voice's timeline,
// where time * rate is the frame number and frames come from frameOf.
//
// A voice owns no heap memory and is copied by value into its owner's pool.
// It is used by one thread at a time; render never allocates, locks or
// calls the system.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/graph/records.h"
#include "engine/instruments/synth/oscillator.h"
#include "engine/instruments/synth/param.h"
#include "engine/instruments/synth/voice_blocks.h"
#include "engine/instruments/synth/waves.h"

namespace zent::instruments {

// Scratch that an owner lends to every render; nothing is kept in it.
struct SynthScratch {
  float a[128];
  float b[128];
  float params[512];
};

struct Synth {
  uint8_t mode = 0;  // 0 synth layers, 1 pitched, 2 noise
  uint8_t held = 0;  // waits for release
  double startTime = 0.0;
  double peak = 0.0;
  double sustainLevel = 0.0;
  double attackEnd = 0.0;
  double decayEnd = 0.0;
  double envelopeEnd = 0.0;  // known length: where the envelope reaches 0.0001
  double sourceEnd = 0.0;    // known length: where the sources stop
  double releaseLength = 0.2;  // seconds of the release
  double cutTime = 0.0;      // earliest scheduled cut
  double releaseTime = 0.0;  // release of a held voice
  wa::Oscillator oscA;
  wa::Oscillator oscB;
  wa::Param oscBGain;
  wa::Param envelope;
  wa::Biquad filter;
  wa::BufferPlayer player;
  double panLeft = 0.0;
  double panRight = 0.0;
  uint8_t panned = 0;    // writes a stereo pair
  uint8_t waitTail = 0;  // stays until its output is silent after the sources end
  uint8_t done = 0;      // silent for good; the owner may reuse it
  double rate = 48000.0;
  int64_t lastBlock = -1;
  int64_t startBlock = 0;
  float out[128] = {};       // mono, or left when panned
  float outRight[128] = {};  // right when panned

  // A silent voice at 48000 Hz.
  Synth();

  // A voice of known length at `time` seconds; cutAt >= 0 also schedules a
  // cut there, -1 none. level: the instrument's "level" (drums only).
  void start(const engine::InstrumentVoice& v, const engine::SynthSettings& s, const wa::Waves& w,
             const std::vector<float>& noise, double level, double time, double cutAt, double rate);
  // A live voice that ends with release; drum kinds play as start.
  void startHeld(const engine::InstrumentVoice& v, const engine::SynthSettings& s, const wa::Waves& w,
                 const std::vector<float>& noise, double level, double time, double rate);
  void release(double time);
  // Fades out within 5 ms from time; only an earlier cut replaces one.
  void cut(double time);
  // Pitch bend of a held voice.
  void bend(double semitones, double time);
  // The click's beep: 1760 Hz (accent) or 1175 Hz.
  void startClick(bool accent, const wa::Waves& w, double time, double rate);

  // Renders the block at blockFrame (a multiple of 128) into out (and
  // outRight when panned); a block already rendered is left as it is.
  void render(int64_t blockFrame, SynthScratch& scratch);

 private:
  void commonStart(double time, double rate, bool placed, double pan, bool click);
  void startLayers(const engine::InstrumentVoice& v, const engine::SynthSettings& s, const wa::Waves& w,
                   double time, double paramTime, double rate);
  void scheduleRelease();
  void rebuildEnvelope(double x);
  void stopSources(double time);
};

}  // namespace zent::instruments
