// zent-origin's voices: note-on and note-off, the start of a layer's voice,
// playback through the sample players, pulse steps, grains, the per-voice
// modulation matrix and the per-frame chain into the dry bus.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/instruments/origin/grain_plan.h"
#include "engine/instruments/origin/origin_random.h"
#include "engine/instruments/origin/origin_tables.h"
#include "engine/instruments/origin/scenes.h"
#include "engine/instruments/origin/zent_origin.h"
#include "engine/stream/source.h"

namespace zent::instruments {

namespace {

constexpr double kStealFade = 0.005;    // s, the polyphony limit's fade
constexpr double kRetriggerFade = 0.004;  // s
constexpr int kTick = 16;

// Equal-power gains of a position −1..1, √2 at the edges' far side.
void panGains(double position, double& left, double& right) {
  // At position 0 the angle is π/4 and both gains come out at 1, so a centred voice keeps its
  // level. At 1 the left gain falls to 0 and the right reaches √2. The clamp lets callers pass a
  // sum such as mix.pan + d[5] that overshoots.
  const double angle = (std::clamp(position, -1.0, 1.0) + 1.0) * std::numbers::pi / 4.0;
  left = std::cos(angle) * std::numbers::sqrt2;
  right = std::sin(angle) * std::numbers::sqrt2;
}

}  // namespace

void ZentOrigin::noteOn(const NoteEvent& event) {
  if (!sequencer.running && (values[origin::globalRow("seq")] > 0.5 || (globals.perfKeys && slotHeld(10))))
    startSequencer();
  // Polyphony: the oldest note fades out once the limit is reached.
  uint32_t serials[kVoices];
  // A note may hold one voice per layer, so the limit counts distinct serials, not voices. Voices
  // already fading are left out, which keeps a stolen note from being counted or picked again.
  // With polyphony 2 and serials 5, 5 and 6 sounding, distinct is 2 and both voices of note 5
  // fade.
  int distinct = 0;
  uint32_t oldest = UINT32_MAX;
  for (const OriginVoice& voice : voices) {
    if (!voice.active || voice.fadeStep != 0.0) continue;
    if (std::find(serials, serials + distinct, voice.serial) == serials + distinct) serials[distinct++] = voice.serial;
    oldest = std::min(oldest, voice.serial);
  }
  if (distinct >= globals.polyphony) {
    for (OriginVoice& voice : voices)
      if (voice.active && voice.serial == oldest) voice.fadeStep = 1.0 / (rate * kStealFade);
  }
  // The layers of one note share this serial, so the limit above steals them together.
  // startLayerVoice gives each voice its own order as well.
  const uint32_t serial = ++noteSerial;
  for (int l = 0; l < origin::kLayers; ++l) startLayerVoice(l, event, serial);
}

void ZentOrigin::startLayerVoice(int layerIndex, const NoteEvent& event, uint32_t serial) {
  const origin::LayerState& layer = layers[static_cast<size_t>(layerIndex)];
  if (!layer.on || event.key < layer.keyLo || event.key > layer.keyHi || layer.regionEmpty()) return;
  int index = -1;
  for (int v = 0; v < kVoices; ++v)
    if (!voices[static_cast<size_t>(v)].active) {
      index = v;
      break;
    }
  // With no free slot, the voice with the lowest order, the earliest started, is cut at once
  // without a fade, and overflowCount records it.
  if (index < 0) {
    index = 0;
    for (int v = 1; v < kVoices; ++v)
      if (voices[static_cast<size_t>(v)].order < voices[static_cast<size_t>(index)].order) index = v;
    ++overflowCount;
    stopVoice(voices[static_cast<size_t>(index)]);
  }
  // Grains point at their voice by slot index. renderVoices drops grains of inactive voices only,
  // so grains left from the slot's last voice would otherwise sound on under the new one.
  for (OriginGrain& grain : grains)
    if (grain.active && grain.voice == index) {
      grain.active = false;
      grain.player.active = false;
    }

  OriginVoice& voice = voices[static_cast<size_t>(index)];
  voice.active = true;
  voice.gate = true;
  voice.released = false;
  voice.held = false;
  voice.slice = -1;
  voice.order = ++startOrder;
  voice.amp.start(layer.attack);
  voice.fadeGain = 1.0;
  voice.fadeStep = 0.0;
  voice.filter.clear();
  voice.drive = origin::VoiceDrive{};
  voice.pulse = origin::PulseClock{};
  voice.position = 0;
  // A pulsed layer starts with its gate closed and lets renderVoices ramp it open; other layers
  // never touch gateLevel again, so it must be 1 here.
  voice.gateLevel = layer.pulse ? 0.0 : 1.0;
  // Zero makes the first granularTick spawn at once, as that call subtracts kTick before its test.
  voice.grainCountdown = 0.0;
  voice.scanPhase = 0.0;
  voice.envelopes[0] = voice.envelopes[1] = OriginModEnvelope{};
  voice.lfoPhase[0] = voice.lfoPhase[1] = 0.0;
  voice.age = 0.0;
  voice.pressure = 0.0;
  // 0.5 is the neutral timbre: updateVoice maps it to a modulation value of 0.
  voice.timbre = 0.5;
  voice.perNotePitch = 0.0;
  voice.pitchModulation = 0.0;
  voice.layer = layerIndex;
  voice.key = event.key;
  voice.noteId = event.noteId;
  voice.serial = serial;
  // A non-finite velocity has to be caught before the clamp, because std::clamp passes NaN
  // through.
  voice.velocity = std::isfinite(event.value) ? std::clamp(event.value, 0.0, 1.0) : 0.0;
  // Sensitivity sets how far velocity can lower the gain: velocity 0.5 at sensitivity 0.4 gives 1
  // − 0.5 · 0.4 = 0.8, and sensitivity 0 gives 1.
  voice.velocityGain = 1.0 - (1.0 - voice.velocity) * layer.velocitySensitivity;

  // The inputs are the seed, the note's serial and the layer, not the slot, so the place a voice
  // landed in does not affect its random values.
  const origin::VoiceRandom random = origin::voiceRandom(globals.seed, serial, static_cast<uint32_t>(layerIndex));
  voice.random = random.state;
  voice.noteRandom = random.noteRandom;
  voice.sampleHold[0] = random.hold[0];
  voice.sampleHold[1] = random.hold[1];
  voice.lfoRandom = random.lfoState;

  const double pitch = std::isfinite(event.pitch) ? event.pitch : 0.0;
  // In mode 1 the key chooses a slice and adds no transposition. Otherwise pitch follows the
  // distance to the root: key 67 over root 60 gives 7 semitones before the offsets.
  if (layer.mode == 1) {
    voice.slice = origin::sliceForKey(event.key, layer.root, layer.sliceCount);
    voice.notePitch = layer.pitchOffset + pitch;
  } else {
    voice.notePitch = event.key - layer.root + layer.pitchOffset + pitch;
  }
  const OriginLayerMix& mix = mixes[static_cast<size_t>(layerIndex)];
  voice.panLeft = mix.panLeft;
  voice.panRight = mix.panRight;
  voice.filterOn = mix.filterNeeded;
  // Must run before playback starts, since playbackRatio reads the pitchModulation set here.
  updateVoice(voice, true);

  // A pulsed layer leaves its triggers to the pulse clock. Mode 2 starts no player here, because
  // its sound comes from the grains of granularTick.
  if (layer.pulse) {
    runPulse(voice, 0);
  } else if (layer.mode != 2) {
    triggerPlayback(voice);
  }
}

void ZentOrigin::noteOff(int32_t noteId) {
  for (OriginVoice& voice : voices) {
    if (!voice.active || !voice.gate || voice.noteId != noteId) continue;
    voice.gate = false;
    // Under hold, a mode 2 voice loses its gate but is not released: the amp envelope stays up and
    // the modulation envelopes, which look at released, do not enter Release either.
    if (globals.hold && layers[static_cast<size_t>(voice.layer)].mode == 2) {
      voice.held = true;
    } else {
      voice.released = true;
      voice.amp.release();
    }
  }
}

// Grains of the voice are not touched; renderVoices clears them on its next pass, or
// startLayerVoice does when the slot is reused first.
void ZentOrigin::stopVoice(OriginVoice& voice) {
  voice.active = false;
  voice.players[0].active = false;
  voice.players[1].active = false;
}

double ZentOrigin::pitchSemitones(const OriginVoice& voice) const {
  // All terms are semitones, and only bend is scaled: bend 0.5 with a range of 2 adds 1.
  return bend * globals.bendRange + voice.notePitch + voice.pitchModulation + voice.perNotePitch + octave;
}

double ZentOrigin::playbackRatio(const OriginVoice& voice) const {
  const origin::LayerState& layer = layers[static_cast<size_t>(voice.layer)];
  const double ratio = std::exp2(pitchSemitones(voice) / 12.0) * origin::beatStretch(layer, globals.bpm, rate);
  return std::max(ratio, 0.0);
}

void ZentOrigin::retune(OriginVoice& voice) {
  const double step = playbackRatio(voice);
  // Both players are retuned, so one that is still fading out after a retrigger follows the pitch
  // too.
  for (SampleVoice& player : voice.players) player.step = step;
}

void ZentOrigin::retuneAll() {
  for (OriginVoice& voice : voices)
    if (voice.active) retune(voice);
}

void ZentOrigin::triggerPlayback(OriginVoice& voice) {
  const origin::LayerState& layer = layers[static_cast<size_t>(voice.layer)];
  const origin::PlaySpan span = origin::playSpan(layer, voice.slice, rate);
  // An empty span returns before the fade, so whatever is playing carries on.
  if (span.start >= span.end) return;
  SampleVoice& playing = voice.players[voice.current];
  if (playing.active) playing.fadeOut(kRetriggerFade);
  // The two players alternate: the old one fades over kRetriggerFade while the other starts, so a
  // retrigger overlaps instead of cutting. Flip current before the start, or the new sample would
  // replace the fading one.
  voice.current ^= 1;
  EngineSample sample;
  sample.source = layer.source;
  sample.start = span.start;
  sample.end = span.end;
  sample.root = layer.root;
  sample.looped = span.loop ? 1 : 0;
  sample.loopStart = span.loopStart;
  sample.loopEnd = span.loopEnd;
  sample.fade = span.fade;
  sample.gain = 1.0;
  const VoiceEnvelope envelope{0.0, 0.0, 0.0, 1.0, kRetriggerFade};
  voice.players[voice.current].start(sample, layer.reverse, envelope, playbackRatio(voice), 1.0, rate);
}

void ZentOrigin::runPulse(OriginVoice& voice, int64_t upTo) {
  const origin::LayerState& layer = layers[static_cast<size_t>(voice.layer)];
  const double step = origin::pulseStepFrames(layer.rate, globals.bpm, rate);
  // A held voice counts as gated, so its pulses go on after note-off. For mode 2 the callback does
  // nothing; such a layer uses the clock only through gateEnd.
  origin::advancePulse(voice.pulse, layer, static_cast<uint32_t>(voice.layer), globals.seed, voice.serial,
                       voice.gate || voice.held, step, upTo, [&] {
                         if (layer.mode != 2) triggerPlayback(voice);
                       });
}

void ZentOrigin::granularTick(OriginVoice& voice) {
  const origin::LayerState& layer = layers[static_cast<size_t>(voice.layer)];
  if (layer.scan != 0.0 && !globals.hold && !layer.regionEmpty()) {
    const double stretch = origin::beatStretch(layer, globals.bpm, rate);
    // scanPhase is a fraction of the region, moved by one tick's worth of frames. With scan and
    // stretch at 1, a region of 1600 frames moves 16 / 1600 = 0.01 per tick. The floor below also
    // wraps backward scans, taking −0.01 to 0.99.
    voice.scanPhase += layer.scan * stretch * kTick / static_cast<double>(layer.last - layer.first);
    voice.scanPhase -= std::floor(voice.scanPhase);
  }
  // After note-off, grains keep coming until the amp envelope is nearly silent; grains already
  // running play to their end.
  if (!voice.gate && !(voice.amp.level > 1e-4)) return;
  voice.grainCountdown -= kTick;
  // The subtraction needs voice to be an element of voices, not a copy.
  const int index = static_cast<int>(&voice - voices.data());
  // Several grains may fall in one tick. From a countdown of 0 and an interval of 5, the loop
  // spawns at −16, −11, −6 and −1 and leaves 4. It ends only because grainInterval adds a positive
  // amount. A closed pulse gate skips the spawn but still moves the schedule on.
  while (voice.grainCountdown <= 0.0) {
    if (!layer.pulse || voice.position < voice.pulse.gateEnd) spawnGrain(voice, index);
    voice.grainCountdown += origin::grainInterval(layer, macros.texture, voice.densityFactor, voice.random, rate);
  }
}

void ZentOrigin::spawnGrain(OriginVoice& voice, int voiceIndex) {
  OriginGrain* free = nullptr;
  for (OriginGrain& grain : grains)
    if (!grain.active) {
      free = &grain;
      break;
    }
  if (free == nullptr) {
    ++overflowCount;
    return;
  }
  const origin::LayerState& layer = layers[static_cast<size_t>(voice.layer)];
  origin::GrainModulation m;
  // Pitch is fixed at the spawn: retune reaches the voice's own players, not its grains, so a bend
  // is heard in the grains that follow.
  m.semitones = pitchSemitones(voice);
  m.scanPhase = voice.scanPhase;
  m.positionOffset = voice.positionOffset;
  m.sprayOffset = voice.sprayOffset;
  m.texture = macros.texture;
  m.densityFactor = voice.densityFactor;
  m.lengthFactor = voice.lengthFactor;
  const origin::GrainPlan plan = origin::planGrain(layer, m, voice.random, rate);
  free->voice = voiceIndex;
  free->panLeft = plan.left;
  free->panRight = plan.right;
  EngineSample sample;
  sample.source = layer.source;
  sample.start = plan.start;
  sample.end = plan.end;
  sample.root = 60;
  sample.gain = 1.0;
  // Half the grain rises and half falls, in seconds: 4800 frames at 48000 Hz give 0.05 s each way.
  const double half = plan.frames / 2.0 / rate;
  const VoiceEnvelope envelope{half, 0.0, half, 0.0, 0.002};
  free->player.start(sample, layer.reverse, envelope, plan.ratio, 1.0, rate);
  // The player refuses an empty range, and copying its flag leaves the slot free in that case.
  free->active = free->player.active;
}

void ZentOrigin::updateVoice(OriginVoice& voice, bool noteStart) {
  const origin::LayerState& layer = layers[static_cast<size_t>(voice.layer)];
  const OriginLayerMix& mix = mixes[static_cast<size_t>(voice.layer)];

  // Modulation sources by index; q[0] stays 0, so a route from it adds nothing.
  double q[17] = {};
  for (int i = 0; i < 2; ++i) {
    const OriginGlobals::Lfo& lfo = globals.lfos[i];
    // A retriggered LFO runs on the voice's own phase and held value; otherwise voices share
    // lfoValue. The delay then fades it in linearly: age 0.5 s of a 2 s delay gives a quarter.
    double value = lfo.retrig ? origin::lfoShape(lfo.shape, voice.lfoPhase[i], voice.sampleHold[i]) : lfoValue[i];
    if (lfo.delay > 0.0) value *= std::min(voice.age / lfo.delay, 1.0);
    q[1 + i] = value;
  }
  q[3] = voice.envelopes[0].level;
  q[4] = voice.envelopes[1].level;
  q[5] = voice.amp.level;
  q[6] = voice.velocity;
  q[7] = std::clamp((voice.key - 60) / 60.0, -1.0, 1.0);
  q[8] = modWheel;
  q[9] = bend;
  q[10] = voice.pressure;
  q[11] = std::clamp((voice.timbre - 0.5) * 2.0, -1.0, 1.0);
  q[12] = voice.noteRandom;
  q[13] = macros.tone;
  q[14] = macros.texture;
  q[15] = macros.motion;
  q[16] = macros.space;

  double d[16] = {};
  for (int r = 0; r < globals.routeCount; ++r) {
    const OriginGlobals::Route& route = globals.routes[r];
    if (route.destination == 12 || route.destination == 13 || route.destination == 15) continue;
    // route.layer is one-based, with 0 for every layer: 2 matches voice.layer 1. Routes to the
    // same destination add up.
    if (route.layer != 0 && route.layer != voice.layer + 1) continue;
    d[route.destination] += route.amount * q[route.source];
  }

  const double oldPitch = voice.pitchModulation;
  // Full depth is 24 semitones, so a sum of 0.5 is an octave. Cutoff spans five octaves each way
  // and the density and length factors two, so d[7] = 1 gives 4 times the density factor.
  voice.pitchModulation = d[1] * 24.0;
  const double cutoffFactor = std::exp2(5.0 * d[2]);
  const double resonance = std::clamp(layer.resonance + d[3], 0.0, 1.0);
  const double amplitude = std::clamp(1.0 + d[4], 0.0, 2.0);
  // renderVoices ramps from ampPrevious to ampCurrent across the tick. At note start both are
  // equal, so nothing slides in from the slot's last voice.
  voice.ampPrevious = noteStart ? amplitude : voice.ampCurrent;
  voice.ampCurrent = amplitude;
  if (d[5] != 0.0) {
    panGains(mix.pan + d[5], voice.panLeft, voice.panRight);
  } else {
    voice.panLeft = mix.panLeft;
    voice.panRight = mix.panRight;
  }
  // Hold freezes the position offset, except that a new note still takes its own.
  if (noteStart || !globals.hold) voice.positionOffset = d[6] * 0.5;
  voice.densityFactor = std::exp2(2.0 * d[7]);
  voice.lengthFactor = std::exp2(2.0 * d[8]);
  voice.sprayOffset = d[9];
  voice.drive.set(std::clamp(layer.drive + d[14], 0.0, 1.0));

  const double cutoff = mix.cutoff * cutoffFactor;
  voice.filterOn = origin::VoiceFilter::needed(cutoff, resonance, layer.envAmount, layer.filterType);
  if (voice.filterOn && !(noteStart && layer.filterType <= 1))
    voice.filter.set(cutoff, resonance, layer.envAmount, voice.amp.level, layer.filterType, rate);

  // Advancing comes last, so this update used the phases and levels before the step, and a new
  // note starts from phase 0. Without routes nothing reads these values, so they stand still.
  if (!noteStart && globals.routeCount > 0) advanceModulation(voice, d);
  // Only a change in modulation is noticed here; a change of bend, octave or perNotePitch needs
  // its own retune.
  if (voice.pitchModulation != oldPitch) retune(voice);
}

void ZentOrigin::advanceModulation(OriginVoice& voice, const double* d) {
  // Each call stands for 16 frames, so it must be made once per tick or the LFOs and envelopes run
  // at the wrong speed.
  const double tick = kTick / rate;
  for (int i = 0; i < 2; ++i) {
    if (!globals.lfos[i].retrig) continue;
    double& phase = voice.lfoPhase[i];
    // Rate modulation is exponential: d = 0.5 doubles the speed. A new random value is drawn when
    // the phase wraps, once per cycle.
    phase += std::exp2(2.0 * d[10 + i]) * lfoCycles[i] * tick;
    if (phase >= 1.0 || phase < 0.0) {
      phase -= std::floor(phase);
      voice.sampleHold[i] = origin::signedOf(origin::xorshift32(voice.lfoRandom));
    }
  }
  voice.age += tick;
  for (int i = 0; i < 2; ++i) {
    OriginModEnvelope& envelope = voice.envelopes[i];
    const OriginGlobals::Envelope& setting = globals.envelopes[i];
    if (voice.released && (envelope.stage == OriginModEnvelope::Attack || envelope.stage == OriginModEnvelope::Decay))
      envelope.stage = OriginModEnvelope::Release;
    switch (envelope.stage) {
      case OriginModEnvelope::Attack:
        envelope.level = setting.attack > 0.0 ? envelope.level + tick / setting.attack : 1.0;
        if (envelope.level >= 1.0) {
          envelope.level = 1.0;
          envelope.stage = OriginModEnvelope::Decay;
        }
        break;
      case OriginModEnvelope::Decay:
        // There is no sustain stage: Decay closes in on sustain and stays there. From level 1 with
        // sustain 0.5 and coefficient 0.9, the next level is 0.95.
        envelope.level = (envelope.level - setting.sustain) * setting.decayCoefficient + setting.sustain;
        break;
      case OriginModEnvelope::Release:
        envelope.level *= setting.releaseCoefficient;
        // Multiplying alone would only creep towards zero, so a threshold ends the stage.
        if (envelope.level < 1e-5) {
          envelope.level = 0.0;
          envelope.stage = OriginModEnvelope::Off;
        }
        break;
      default: break;
    }
  }
}

// A chunk holds at most 16 frames: each voice owns 32 floats of scratch, left in the first half
// and right in the second. Grains and players add into it, hence the clearing first.
void ZentOrigin::renderVoices(int offset, int frames) {
  const int64_t chunkStart = counter;
  for (size_t v = 0; v < voices.size(); ++v)
    if (voices[v].active) std::fill_n(scratch.data() + 32 * v, 32, 0.0f);
  for (OriginGrain& grain : grains) {
    if (!grain.active) continue;
    OriginVoice& voice = voices[static_cast<size_t>(grain.voice)];
    if (!voice.active) {
      grain.active = false;
      grain.player.active = false;
      continue;
    }
    const origin::LayerState& layer = layers[static_cast<size_t>(voice.layer)];
    const engine::Source* source = layer.builtInTone ? tones[static_cast<size_t>(layer.tone)].get() : boundSources;
    // A built-in tone is a single source, so only index 0 resolves for it; a missing one gives
    // count 0 and silence.
    const size_t count = layer.builtInTone ? (source != nullptr ? 1 : 0) : boundCount;
    float* out = scratch.data() + 32 * grain.voice;
    grain.player.render(source, count, out, out + 16, frames, grain.panLeft, grain.panRight);
    grain.active = grain.player.active;
  }
  const double gateStep = 1.0 / (rate * 0.002);
  const int64_t tickFrame = chunkStart % kTick;  // a chunk never crosses a tick
  for (size_t v = 0; v < voices.size(); ++v) {
    OriginVoice& voice = voices[v];
    if (!voice.active) continue;
    soundedInCall = true;
    const origin::LayerState& layer = layers[static_cast<size_t>(voice.layer)];
    const OriginLayerMix& mix = mixes[static_cast<size_t>(voice.layer)];
    float* left = scratch.data() + 32 * v;
    float* right = left + 16;
    const engine::Source* source = layer.builtInTone ? tones[static_cast<size_t>(layer.tone)].get() : boundSources;
    const size_t count = layer.builtInTone ? (source != nullptr ? 1 : 0) : boundCount;
    for (SampleVoice& player : voice.players) player.render(source, count, left, right, frames, 1.0, 1.0);

    const double attackStep = layer.attack > 0.0 ? 1.0 / (layer.attack * rate) : 1.0;
    for (int j = 0; j < frames; ++j) {
      double x[2] = {left[j], right[j]};
      for (int c = 0; c < 2; ++c) {
        if (voice.drive.on()) x[c] = voice.drive.process(x[c]);
        if (voice.filterOn) x[c] = voice.filter.process(x[c], c, layer.filterType);
      }
      const double envelope = voice.amp.next(attackStep, layer.decayCoefficient, layer.sustain,
                                             layer.releaseCoefficient);
      if (voice.fadeStep > 0.0) {
        voice.fadeGain -= voice.fadeStep;
        // Snapping the last half step to 0 keeps fadeGain from going negative and makes the stop
        // test below fire on time.
        if (voice.fadeGain < 0.5 * voice.fadeStep) voice.fadeGain = 0.0;  // no rounding residue
      }
      if (layer.pulse) {
        if (voice.position + j < voice.pulse.gateEnd)
          voice.gateLevel = std::min(voice.gateLevel + gateStep, 1.0);
        else
          voice.gateLevel = std::max(voice.gateLevel - gateStep, 0.0);
      }
      // The ramp follows the place in the tick, not in the chunk, so split ticks join smoothly:
      // after a chunk of 5 frames, the next starts at 6/16. It reaches 1 on the tick's last frame.
      const double ramp = static_cast<double>(tickFrame + j + 1) / kTick;
      const double layerGain = mix.previousGain + (mix.gain - mix.previousGain) * ramp;
      const double ampFactor = voice.ampPrevious + (voice.ampCurrent - voice.ampPrevious) * ramp;
      const double gain = voice.fadeGain * envelope * voice.gateLevel * voice.velocityGain * layerGain *
                          globals.outputGain * ampFactor;
      dryLeft[static_cast<size_t>(offset + j)] += x[0] * gain * voice.panLeft;
      dryRight[static_cast<size_t>(offset + j)] += x[1] * gain * voice.panRight;
    }
    voice.position += frames;
    // Voices end only on tick boundaries, after their frames are mixed. Pulsed and mode 2 layers
    // may have no player running between pulses or grains, so only the amp envelope or the fade
    // ends them.
    if ((chunkStart + frames) % kTick == 0) {
      const bool playing = voice.players[0].active || voice.players[1].active;
      if (voice.amp.stage == origin::AmpEnvelope::Off || voice.fadeGain <= 0.0 ||
          (!layer.pulse && layer.mode != 2 && !playing))
        stopVoice(voice);
    }
  }
  outputStage(offset, frames);
}

}  // namespace zent::instruments
