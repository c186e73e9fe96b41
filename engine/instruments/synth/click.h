// The live engine's metronome: a short sine beep on every beat of the
// graph's click segments, on the exact frame of the beat, accented
// (1760 Hz, 0.18) on the first beat of each bar and plain (1175 Hz, 0.1)
// otherwise. Eight synth voices play the beeps; a ninth beep at once is
// dropped.
//
// The click keeps a frame counter of its own (the cursor), which is the
// voices' timeline. A render call whose position is not where the last one
// ended is a jump: beeps in progress are dropped, except at a jump back to
// the loop start, and with the catch-up flag reading 1 the beats of the
// last 0.1 s are started again so that a beep heard mid-way goes on.
//
// A segment whose beat is not over 10 ms or whose bar has no beat schedules
// nothing (a click configured off may carry such settings and be turned on
// later).
//
// Threads: configure runs on the thread that prepares the engine and may
// allocate; render, setCountInBeat and the `on` flag belong to the device
// thread and never allocate, lock or call the system.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/instruments/synth/synth.h"
#include "engine/instruments/synth/waves.h"

namespace zent::instruments {

class Click {
 public:
  static constexpr int32_t kVoices = 8;

  // Takes the settings for `rate` (a whole number of hertz). False, leaving
  // the click as it was, with
  //   "the click needs a beat over 10 ms and a bar of at least one beat"
  //   (only when the settings are on), or
  //   "the click's segments have beats over 10 ms, bars of a beat or more and rising times".
  // Forgets what is sounding; keeps the voices.
  bool configure(const engine::ClickSettings& settings, std::string& error, double rate);

  // Adds `frames` frames of the click at timeline frame `position` into the
  // mono `out`. loopStart: the loop's start frame while looping, else -1.
  // beatLimit: -1 no limit, else only beats with an index below it within
  // their segment sound. Not playing silences and forgets.
  void render(int64_t position, int32_t frames, bool playing, int64_t loopStart, float* out, int32_t beatLimit);

  // The count-in: the first segment (and the click) take this beat and bar.
  void setCountInBeat(double beat, int32_t numerator);

  // The engine's jump flag; null for none.
  void setCatchUp(const uint8_t* flag) { catchUp = flag; }

  bool present() const { return isPresent; }
  double beat() const { return beatSeconds; }
  int32_t numerator() const { return beatsPerBar; }
  const std::vector<engine::ClickSegment>& segments() const { return segmentList; }
  int32_t soundingCount() const { return soundingVoices; }

  // Whether the click sounds; the engine's click command writes it.
  bool on = false;

 private:
  // Starts voice `voice` on beat k of `segment` at `time` on the voices'
  // timeline and lists it as sounding.
  void startBeat(int32_t voice, const engine::ClickSegment& segment, int64_t k, double time);
  void catchUpAt(int64_t position);
  void schedule(int64_t position, int32_t frames, int32_t beatLimit);
  void mix(int32_t frames, float* out);

  bool isPresent = false;
  double beatSeconds = 0.5;
  int32_t beatsPerBar = 4;
  std::vector<engine::ClickSegment> segmentList{engine::ClickSegment{}};
  double rate = 48000.0;
  std::shared_ptr<const wa::Waves> waves;
  std::array<Synth, kVoices> voices{};
  std::array<int32_t, kVoices> sounding{};
  int32_t soundingVoices = 0;
  SynthScratch scratch{};
  int64_t cursor = 0;
  int64_t expected = -1;
  const uint8_t* catchUp = nullptr;
};

}  // namespace zent::instruments
