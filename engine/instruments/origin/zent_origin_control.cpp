// zent-origin's control: the global settings, the 16-frame control tick
// (sequencer, scene keys, glide, LFOs, routes, macros, layer mixes, voices),
// the performance keys and the output stage (stutter, its tail, kill).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/instruments/origin/origin_random.h"
#include "engine/instruments/origin/origin_tables.h"
#include "engine/instruments/origin/scenes.h"
#include "engine/instruments/origin/zent_origin.h"

namespace zent::instruments {

namespace {

// Turns parameter values and performance keys into what voices and effects use. applyGlobals
// derives the slow settings. Every 16 frames controlTick picks a morph target, moves the morph
// toward it, applies LFOs and routes, and from the resulting scene values computes macros and
// layer mixes before updating the voices. performanceKey reacts to slots that the caller has
// already marked as held or free. outputStage works on the dry buses frame by frame, adding the
// stutter loop, the tail of a replaced loop and the kill ramp.
constexpr int kTick = 16;
// Beats per sequencer step, indexed by seqRate: index 2 at 120 bpm lasts 2 s, or 96000 frames at
// 48 kHz.
constexpr double kSequencerBeats[6] = {1, 2, 4, 8, 16, 32};
// Beats per LFO cycle, indexed by sync - 1, since sync 0 means a free rate.
constexpr double kSyncBeats[9] = {16, 8, 4, 2, 1, 1.0 / 2, 1.0 / 4, 1.0 / 3, 1.0 / 6};
// Slots 0 to 3 are the scene keys. adoptStateFrom uses 5, 7 and 8 as plain numbers, so renumbering
// has to reach there too.
constexpr int kHoldSlot = 4, kStutterHalf = 5, kStutterQuarter = 6, kOctaveDown = 7, kOctaveUp = 8, kDip = 9,
              kSequencerSlot = 10, kKill = 11;

// Per-tick fall of a modulation envelope over `ms` (0 for no time).
double tickCoefficient(double ms, double rate) { return ms > 0.0 ? std::exp(-6.9 * (kTick / rate) / (ms / 1000.0)) : 0.0; }

}  // namespace

std::vector<NoteEngineParameter> ZentOrigin::listParameters() {
  std::vector<double> defaults;
  // Applying an empty parameter list leaves the defaults in place.
  origin::applyPrepareValues(defaults, {});
  std::vector<NoteEngineParameter> list;
  for (int index = 0; index < origin::kParameters; ++index) {
    const OriginParameter& row = origin::rowFor(index);
    list.push_back({origin::parameterName(index), defaults[static_cast<size_t>(index)], row.minimum, row.maximum,
                    row.integer, origin::changesLive(index)});
  }
  return list;
}

double ZentOrigin::sceneValue(int entry) const {
  // Reads at the modulated position, so routes to the morph affect every scene value.
  return origin::sceneValue(values, entry, modulatedMorph[0], modulatedMorph[1]);
}

void ZentOrigin::applyGlobals() {
  using origin::globalRow;
  const double* v = values.data();
  globals.bpm = v[globalRow("bpm")];
  const double gainDb = v[globalRow("gain")];
  // At -60 dB and below the output is fully silent; -6 dB gives about 0.5.
  globals.outputGain = gainDb <= -60.0 ? 0.0 : std::pow(10.0, gainDb / 20.0);
  globals.polyphony = static_cast<int32_t>(v[globalRow("polyphony")]);
  globals.bendRange = v[globalRow("bend")];
  globals.seed = static_cast<uint32_t>(v[globalRow("seed")]);
  for (int i = 0; i < 2; ++i) {
    // The five rows of an LFO are read by offset from its shape row, so their order in the
    // parameter table matters. The envelopes and routes below rely on the same layout.
    const int base = i == 0 ? globalRow("lfo1Shape") : globalRow("lfo2Shape");
    OriginGlobals::Lfo& lfo = globals.lfos[i];
    lfo.shape = static_cast<int32_t>(v[base]);
    lfo.rate = v[base + 1];
    lfo.sync = static_cast<int32_t>(v[base + 2]);
    lfo.retrig = v[base + 3] > 0.5;
    lfo.delay = v[base + 4] / 1000.0;
    // Synced, sync 5 at 120 bpm gives 120 / 60 / 1 = 2 cycles per second and sync 8 gives 6.
    lfoCycles[i] = lfo.sync >= 1 && lfo.sync <= 9 && globals.bpm > 0.0 ? globals.bpm / 60.0 / kSyncBeats[lfo.sync - 1]
                                                                        : lfo.rate;
  }
  for (int i = 0; i < 2; ++i) {
    const int base = i == 0 ? globalRow("env1Attack") : globalRow("env2Attack");
    OriginGlobals::Envelope& envelope = globals.envelopes[i];
    envelope.attack = v[base] / 1000.0;
    envelope.decayCoefficient = tickCoefficient(v[base + 1], rate);
    envelope.sustain = v[base + 2] / 100.0;
    envelope.releaseCoefficient = tickCoefficient(v[base + 3], rate);
  }
  // Usable routes are packed to the front, so loops up to routeCount skip those with no amount or
  // an out-of-range source or destination.
  globals.routeCount = 0;
  for (int r = 0; r < 8; ++r) {
    const int base = globalRow("mod1Src") + 4 * r;
    OriginGlobals::Route route{static_cast<int32_t>(v[base]), static_cast<int32_t>(v[base + 1]),
                               static_cast<int32_t>(v[base + 2]), v[base + 3] / 100.0};
    if (route.source >= 1 && route.source <= 16 && route.destination >= 1 && route.destination <= 15 &&
        route.amount != 0.0)
      globals.routes[globals.routeCount++] = route;
  }
  const bool perfKeys = v[globalRow("perfKeys")] > 0.5;
  const int32_t base = static_cast<int32_t>(v[globalRow("perfBase")]);
  // Turning the keys off or moving their range would leave held slots that no longer match a key,
  // so they are let go here.
  if ((globals.perfKeys && !perfKeys) || base != globals.perfBase) {
    // Set before the releases, because performanceKey and updateHold read it.
    globals.perfKeys = perfKeys;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (!slotHeld(slot)) continue;
      slots[static_cast<size_t>(slot)].noteId = -1;
      performanceKey(slot, false);
    }
  }
  globals.perfKeys = perfKeys;
  globals.perfBase = base;
  globals.perfGlide = v[globalRow("perfGlide")] / 1000.0;
  updateHold();
}

// Hold is on through freeze or the hold key. Only the change from on to off acts on voices,
// releasing those marked held; other voices are left alone.
void ZentOrigin::updateHold() {
  const bool was = globals.hold;
  if (values[origin::globalRow("freeze")] >= 0.5)
    globals.hold = true;
  else
    globals.hold = globals.perfKeys && slotHeld(kHoldSlot);
  if (!was || globals.hold) return;
  for (OriginVoice& voice : voices) {
    if (!voice.active || !voice.held) continue;
    voice.held = false;
    voice.released = true;
    voice.amp.release();
  }
}

void ZentOrigin::startSequencer() {
  sequencer.running = true;
  sequencer.start = counter;
  sequencer.idle = 0;
}

void ZentOrigin::sequencerTarget(double& x, double& y) const {
  using origin::globalRow;
  // Frames per step. With one-beat steps at 120 bpm and 48 kHz that is 24000, so 36000 frames
  // after the start a is 1.5: halfway through step 1.
  const double stepFrames = kSequencerBeats[static_cast<int>(values[globalRow("seqRate")])] * 60.0 / globals.bpm * rate;
  const int steps = static_cast<int>(values[globalRow("seqSteps")]);
  const double a = static_cast<double>(counter - sequencer.start) / stepFrames;
  const double b = std::floor(a);
  auto corner = [&](double step, double& cx, double& cy) {
    // The step count wraps, so the pattern repeats for as long as the sequencer runs.
    const int64_t index = static_cast<int64_t>(step) % steps;
    const int value = static_cast<int>(values[static_cast<size_t>(globalRow("seq1") + index)]);
    // Values of 4 and up stand for the player's own morph position. Below that, bit 0 is X and bit
    // 1 is Y, so 2 means (0, 1).
    if (value >= 4) {
      cx = values[globalRow("morphX")];
      cy = values[globalRow("morphY")];
    } else {
      cx = value & 1;
      cy = value >> 1;
    }
  };
  corner(b, x, y);
  const double glide = values[globalRow("seqGlide")] / 100.0;
  const double f = a - b;
  // The glide fills the first part of a step and starts from the previous corner, which the very
  // first step does not have.
  if (b > 0.0 && glide > 0.0 && f < glide) {
    double px, py;
    corner(b - 1.0, px, py);
    const double t = f / glide;
    // Smoothstep, flat at both ends: a quarter of the way through the glide it has covered about
    // 0.16 of the distance.
    const double s = (3.0 - 2.0 * t) * t * t;
    x = px + (x - px) * s;
    y = py + (y - py) * s;
  }
}

void ZentOrigin::controlTick() {
  using origin::globalRow;
  ++tickCount;
  const double baseX = values[globalRow("morphX")], baseY = values[globalRow("morphY")];
  // The target is chosen in rising priority: morph parameters, running sequencer, scene key.
  target[0] = baseX;
  target[1] = baseY;
  if (sequencer.running) {
    const bool keyed = globals.perfKeys && slotHeld(kSequencerSlot);
    if (values[globalRow("seq")] > 0.5 || keyed) {
      bool sounding = slotHeld(kSequencerSlot);
      for (const OriginVoice& voice : voices) sounding = sounding || (voice.active && (voice.gate || voice.held));
      // Counts 16 frames per tick with no gated or held voice and no sequencer key. After one
      // whole step of that the sequencer stops and the target falls back to the morph parameters.
      sequencer.idle = sounding ? 0 : sequencer.idle + kTick;
      const double stepFrames =
          kSequencerBeats[static_cast<int>(values[globalRow("seqRate")])] * 60.0 / globals.bpm * rate;
      if (static_cast<double>(sequencer.idle) >= stepFrames)
        sequencer.running = false;
      else
        sequencerTarget(target[0], target[1]);
    } else {
      sequencer.running = false;
      // Switched off while running: the morph glides back to the base position instead of jumping.
      snap = false;
    }
  }
  bool sceneKey = false;
  if (globals.perfKeys) {
    int last = -1;
    // Of several held scene keys the one pressed last wins. Slot 3 targets (1, 1).
    for (int slot = 0; slot < 4; ++slot)
      if (slotHeld(slot) && (last < 0 || slots[static_cast<size_t>(slot)].serial > slots[static_cast<size_t>(last)].serial))
        last = slot;
    if (last >= 0) {
      sceneKey = true;
      target[0] = last & 1;
      target[1] = last >> 1;
    }
  }
  if (snap) {
    morph[0] = target[0];
    morph[1] = target[1];
  } else {
    // The morph may move this far per tick: with a glide of 0.12 s at 48 kHz, about 0.0028. With
    // no glide, 2.0 exceeds the diagonal of the unit square, so one tick gets there.
    const double step = globals.perfGlide > 0.0 ? kTick / (globals.perfGlide * rate) : 2.0;
    // Snapping resumes after the glide, but not while a scene key is held.
    if (origin::glideToward(morph[0], morph[1], target[0], target[1], step) && !sceneKey) snap = true;
  }
  // A quarter of a second from none to full dip, and the same back.
  const double dipStep = 4.0 * kTick / rate;
  dip = std::clamp(dip + (globals.perfKeys && slotHeld(kDip) ? dipStep : -dipStep), 0.0, 1.0);

  for (int i = 0; i < 2; ++i) lfoValue[i] = origin::lfoShape(globals.lfos[i].shape, lfoPhase[i], lfoHold[i]);
  // Read at the previous tick's modulated morph. These values can themselves modulate the morph,
  // so the new position is not known yet.
  const double sources[4] = {sceneValue(12) / 100.0, sceneValue(13) / 100.0, sceneValue(14) / 100.0,
                             sceneValue(15) / 100.0};
  double d[16] = {};
  for (int r = 0; r < globals.routeCount; ++r) {
    const OriginGlobals::Route& route = globals.routes[r];
    const int dst = route.destination;
    // Only destinations that act on the whole engine are summed here; the rest are skipped in this
    // loop.
    if (dst != 10 && dst != 11 && dst != 12 && dst != 13 && dst != 15) continue;
    double g = 0.0;
    if (route.source == 1 || route.source == 2) g = lfoValue[route.source - 1];
    if (route.source == 8) g = modWheel;
    if (route.source == 9) g = bend;
    // Sources 13 to 16 map to the four scene values above.
    if (route.source >= 13) g = sources[route.source - 13];
    d[dst] += route.amount * g;
  }
  modulatedMorph[0] = std::clamp(morph[0] + d[12], 0.0, 1.0);
  modulatedMorph[1] = std::clamp(morph[1] + d[13], 0.0, 1.0);
  for (int i = 0; i < 2; ++i) {
    // A modulation of 1 makes the LFO four times as fast, and -1 four times as slow.
    lfoPhase[i] += std::exp2(2.0 * d[10 + i]) * lfoCycles[i] * kTick / rate;
    // Each wrap draws a new hold value whatever the shape, so the random sequence does not depend
    // on the shape chosen.
    if (lfoPhase[i] >= 1.0 || lfoPhase[i] < 0.0) {
      lfoPhase[i] -= std::floor(lfoPhase[i]);
      lfoHold[i] = origin::signedOf(origin::xorshift32(globalRandom));
    }
  }
  // From here on sceneValue sees the morph position modulated in this tick.
  macros.tone = sceneValue(12) / 100.0;
  macros.texture = sceneValue(13) / 100.0;
  // A full mod wheel adds 0.5: with a scene value of 70 the sum of 1.2 is cut to 1.
  macros.motion = std::min(modWheel * 0.5 + sceneValue(14) / 100.0, 1.0);
  macros.space = sceneValue(15) / 100.0;
  macros.echo = std::clamp(sceneValue(16) / 100.0 + d[15], 0.0, 1.0);
  // One cycle lasts two beats: 1 s at 120 bpm.
  motionPhase += globals.bpm / 120.0 * kTick / rate;
  motionPhase -= std::floor(motionPhase);
  const double m = std::sin(2.0 * std::numbers::pi * motionPhase);

  bool anySolo = false;
  // A solo on a layer that is off does not silence the others.
  for (const origin::LayerState& layer : layers) anySolo = anySolo || (layer.on && layer.solo);
  // One-pole smoothing with a 10 ms time constant: about 3.3 % of the remaining distance per tick
  // at 48 kHz.
  const double smoothing = 1.0 - std::exp(-kTick / (rate * 0.01));
  for (int l = 0; l < origin::kLayers; ++l) {
    const origin::LayerState& layer = layers[static_cast<size_t>(l)];
    OriginLayerMix& mix = mixes[static_cast<size_t>(l)];
    // Layers 0 and 2 swing against the other layers, in pan and in cutoff.
    const double sign = l == 0 || l == 2 ? 1.0 : -1.0;
    double db = sceneValue(3 * l);
    // Texture tilts layer 2 only: -18 dB at 0, unchanged at 0.5, +6 dB at 1.
    if (l == 2) db += macros.texture < 0.5 ? (0.5 - macros.texture) * -36.0 : (macros.texture - 0.5) * 12.0;
    const bool audible = layer.on && !layer.mute && (!anySolo || layer.solo) && db > -60.0;
    mix.targetGain = audible ? std::pow(10.0, db / 20.0) : 0.0;
    mix.pan = std::clamp(sceneValue(3 * l + 1) + macros.motion * 0.35 * m * sign, -1.0, 1.0);
    // Equal-power pan scaled so that the centre gives 1 on both sides and a hard side gives about
    // 1.414 and 0.
    const double angle = (mix.pan + 1.0) * std::numbers::pi / 4.0;
    mix.panLeft = std::cos(angle) * std::numbers::sqrt2;
    mix.panRight = std::sin(angle) * std::numbers::sqrt2;
    // Tone spans two octaves each way: 0 quarters the cutoff, 1 quadruples it.
    mix.cutoff = sceneValue(3 * l + 2) * std::exp2((macros.tone - 0.5) * 4.0) * std::exp2(macros.motion * 1.2 * m * sign);
    // A full dip lowers the cutoff by four octaves, for example from 8000 Hz to 500 Hz.
    if (dip > 0.0) mix.cutoff *= std::exp2(-4.0 * dip);
    mix.filterNeeded = mix.cutoff < 19999.0 || layer.resonance > 0.0 || layer.envAmount != 0.0 || layer.filterType > 1;
    mix.previousGain = mix.gain;
    mix.gain += (mix.targetGain - mix.gain) * smoothing;
    // The smoothing only approaches its target, so the last bit is set exactly and a muted layer
    // reaches true zero.
    if (std::fabs(mix.gain - mix.targetGain) < 1e-6) mix.gain = mix.targetGain;
  }

  // Voices come last because the mixes and macros they depend on must belong to this tick.
  for (OriginVoice& voice : voices) {
    if (!voice.active) continue;
    const origin::LayerState& layer = layers[static_cast<size_t>(voice.layer)];
    updateVoice(voice, false);
    // Covers the coming 16 frames, the last of which is position + 15.
    if (layer.pulse) runPulse(voice, voice.position + 15);
    if (layer.mode == 2) granularTick(voice);
  }
}

void ZentOrigin::performanceKey(int slot, bool pressed) {
  if (slot < 4) {
    snap = false;
  } else if (slot == kHoldSlot) {
    updateHold();
  } else if (slot == kStutterHalf || slot == kStutterQuarter) {
    int chosen = -1;
    if (globals.perfKeys) {
      const bool half = slotHeld(kStutterHalf), quarter = slotHeld(kStutterQuarter);
      // With both keys down the later press decides, and releasing it returns to the other one.
      if (half)
        chosen = !quarter || slots[kStutterHalf].serial > slots[kStutterQuarter].serial ? kStutterHalf : kStutterQuarter;
      else if (quarter)
        chosen = kStutterQuarter;
    }
    if (chosen >= 0) {
      // A release starts a new recording only if it changes which key is in charge.
      if (pressed || chosen != stutter.slot) startStutter(chosen);
    } else {
      stutter.on = false;
      stutter.slot = -1;
      // Nothing of the loop is audible yet, so it can be dropped at once; otherwise outputStage
      // fades it out.
      if (stutter.wet <= 0.0) stutter.length = 0;
    }
  } else if (slot == kOctaveDown || slot == kOctaveUp) {
    // Up gives +12 semitones, down -12, and both together cancel out.
    octave = globals.perfKeys ? ((slotHeld(kOctaveDown) ? 0 : 1) - (slotHeld(kOctaveUp) ? 0 : 1)) * 12.0 : 0.0;
    retuneAll();
  } else if (slot == kSequencerSlot) {
    // A release does nothing here; controlTick checks the key and stops the sequencer.
    if (pressed && !sequencer.running) {
      startSequencer();
      snap = false;
    }
  }
}

double ZentOrigin::stutterLoop(int channel, int64_t n) const {
  const OriginStutter& s = stutter;
  const int64_t b = s.length, f = std::max<int64_t>(s.crossfade, 1);
  // The second modulo keeps the index non-negative when n is below the length: with b = 100 and n
  // = 30, -70 becomes 30.
  const int64_t i = ((n - b) % b + b) % b;
  const float* ring = s.ring[channel].data();
  if (i >= f) return ring[i];
  // Adds one because outputStage stores the current frame before this call but counts it
  // afterwards.
  const int64_t recorded = std::min(s.recorded + 1, b + f);
  if (i + b >= recorded) return ring[i];
  // At the start of a pass the frames recorded just past the loop end fade into its beginning. The
  // first repeated frame is ring[b], the live frame itself, so there is no jump.
  const double t = static_cast<double>(i) / static_cast<double>(f);
  return (1.0 - t) * ring[i + b] + t * ring[i];
}

void ZentOrigin::startStutter(int slot) {
  OriginStutter& s = stutter;
  // A loop already sounding is rendered ahead into the tail before its ring is overwritten, so the
  // switch does not click.
  if (s.length > 0 && s.wet > 0.0) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(s.crossfade, 1), 512));
    for (int32_t i = 0; i < n; ++i) {
      // The fade ends exactly at 0: for n = 4 the factors are 0.75, 0.5, 0.25 and 0.
      const double fade = (1.0 - static_cast<double>(i + 1) / n) * s.wet;
      for (int c = 0; c < 2; ++c) s.tail[c][i] = static_cast<float>(stutterLoop(c, s.recorded + i) * fade);
    }
    s.tailCount = n;
    s.tailLength = n;
    s.tailGain = s.wet;
  }
  const double beats = slot == kStutterHalf ? 30.0 : 15.0;
  // Half a beat at 120 bpm and 48 kHz is 12000 frames, a quarter beat 6000. The limits are 64
  // frames and the ring's capacity.
  s.length = std::clamp<int64_t>(std::llround(beats / globals.bpm * rate), 64, s.capacity);
  s.recorded = 0;
  s.wet = 0.0;
  s.on = true;
  s.slot = slot;
  // Normally 4 ms, or 192 frames at 48 kHz; short loops use a quarter of their length.
  s.crossfade = std::min<int64_t>({s.length / 4, std::llround(rate * 0.004), 512});
}

void ZentOrigin::outputStage(int offset, int frames) {
  OriginStutter& s = stutter;
  const bool killing = globals.perfKeys && slotHeld(kKill);
  // Leaves the buses untouched when no loop, tail or kill ramp is in progress.
  if (s.length == 0 && s.tailCount == 0 && kill >= 1.0 && !killing) return;
  const double killStep = 1.0 / (rate * 0.003);
  for (int j = 0; j < frames; ++j) {
    const size_t at = static_cast<size_t>(offset + j);
    double out[2] = {dryLeft[at], dryRight[at]};
    if (s.length > 0) {
      const int64_t b = s.length, f = std::max<int64_t>(s.crossfade, 1), n = s.recorded;
      // Stored before any mixing, so the ring holds the incoming signal and not its own repeats.
      if (n < b + f)
        for (int c = 0; c < 2; ++c) s.ring[c][static_cast<size_t>(n)] = static_cast<float>(out[c]);
      if (s.on) {
        // The input passes unchanged while the first pass is recorded, then the loop replaces it
        // completely.
        s.wet = n < b ? 0.0 : 1.0;
      } else {
        // After the key is let go the loop fades over the crossfade length; a length of 0 then
        // marks it as ended.
        s.wet -= 1.0 / static_cast<double>(f);
        if (s.wet <= 0.0) {
          s.wet = 0.0;
          s.length = 0;
        }
      }
      if (s.wet > 0.0)
        for (int c = 0; c < 2; ++c) out[c] = out[c] * (1.0 - s.wet) + stutterLoop(c, n) * s.wet;
      s.recorded = n + 1;
    }
    if (s.tailCount > 0) {
      const int32_t m = s.tailLength, c = s.tailCount;
      // Counts from 1 to m, so the input rises by the same weights that startStutter faded the
      // tail with: for m = 4 and gain 1, the first frame is 0.25 input and 0.75 tail.
      const double k = m - c + 1;
      for (int ch = 0; ch < 2; ++ch)
        out[ch] = out[ch] * (1.0 - (1.0 - k / m) * s.tailGain) + s.tail[ch][m - c];
      --s.tailCount;
    }
    // The ramp takes 3 ms, 144 frames at 48 kHz. Within half a step of the end it lands exactly on
    // 0 or 1, and the early return above needs the exact 1.
    if (killing)
      kill = kill - killStep < 0.5 * killStep ? 0.0 : kill - killStep;
    else if (kill < 1.0)
      kill = kill + killStep > 1.0 - 0.5 * killStep ? 1.0 : kill + killStep;
    dryLeft[at] = out[0] * kill;
    dryRight[at] = out[1] * kill;
  }
}

// Shared by prepare and reset. It lets go of every slot directly, without performanceKey, so no
// voices are retuned or released from here.
void ZentOrigin::clearPerformance() {
  for (PerformanceSlot& slot : slots) slot.noteId = -1;
  globals.hold = values[origin::globalRow("freeze")] >= 0.5;
  snap = true;
  sequencer = Sequencer{};
  stutter.on = false;
  // A length of 0 takes the ring out of use, so its old samples need no clearing.
  stutter.length = 0;
  stutter.recorded = 0;
  stutter.wet = 0.0;
  stutter.slot = -1;
  stutter.tailCount = 0;
  octave = 0.0;
  dip = 0.0;
  kill = 1.0;
}

}  // namespace zent::instruments
