// The frame of zent-origin: prepare, the render loop on the 16-frame grid,
// event dispatch, the effect chain, reset and the hand-over between engines.
#include "engine/instruments/origin/zent_origin.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string_view>

#include "engine/instruments/origin/origin_random.h"
#include "engine/instruments/origin/origin_tables.h"
#include "engine/instruments/origin/tone_source.h"
#include "engine/registry/registry.h"
#include "engine/stream/source.h"

namespace zent::instruments {

namespace {

// Drives the engine from one frame counter. prepare builds the buffers and effect processors;
// render then cuts each call into chunks of at most 16 frames and handles due events between them.
// Multiples of 16 run controlTick, which turns parameters, keys and LFOs into per-layer settings.
// The dry buses pass through the effect chain in stretches of at most 128 frames, each with the
// settings of its own stretch. adoptStateFrom moves voices, control state and ringing processors
// over from an engine running at the same rate.
constexpr const char* kEffectKeys[3] = {"zent-motion", "zent-echo", "zent-verb"};

// The frames the stutter holds at a rate: one second.
int64_t stutterCapacity(double rate) { return static_cast<int64_t>(std::ceil(rate)); }
// The order of these three name lists matches the columns of the rows in updateEffects; a name
// added here needs its value at the same position there.
constexpr std::string_view kMotionNames[] = {"mode", "rate", "depth", "mix", "spread", "engine"};
constexpr std::string_view kEchoNames[] = {"mode", "timeL", "timeR", "feedback", "highcut", "mix", "engine"};
constexpr std::string_view kVerbNames[] = {"mode", "size", "decay", "damp", "mix", "engine"};
struct EffectNames {
  const std::string_view* names;
  int count;
};
constexpr EffectNames kEffectNames[3] = {{kMotionNames, 6}, {kEchoNames, 7}, {kVerbNames, 6}};
// Beats per echo repeat, indexed by echoSync: index 2 is 3/4 beat, 375 ms at 120 bpm.
constexpr double kEchoBeats[6] = {1.0 / 4, 1.0 / 2, 3.0 / 4, 1.0, 3.0 / 2, 2.0};

constexpr int kLayerValues = origin::kLayerParameters;

// The two sides have the same sound in a layer.
bool sameSound(const origin::LayerState& a, const origin::LayerState& b) {
  // Only the field in use is compared: the tone number for built-in tones, the source for samples.
  // A leftover value in the other one does not count as a change.
  if (a.builtInTone != b.builtInTone) return false;
  if (a.builtInTone ? a.tone != b.tone : a.source != b.source) return false;
  return a.first == b.first && a.last == b.last && a.mode == b.mode;
}

}  // namespace

// The values must be filled before applyGlobals and applyLayer read them. No tone exists yet, so
// each layer is derived with a tone length of 0.
ZentOrigin::ZentOrigin() : makeProcessor(&dsp::createProcessor) {
  origin::applyPrepareValues(values, {});
  applyGlobals();
  for (int l = 0; l < origin::kLayers; ++l) applyLayer(l);
}

ZentOrigin::~ZentOrigin() {
  for (int e = kVerb; e >= kMotion; --e) effects[static_cast<size_t>(e)].processor.reset();
}

bool ZentOrigin::setSamples(const std::vector<EngineSample>& list, std::string&) {
  // Layers are not derived again here; they see the new list at the next applyLayer, which prepare
  // runs for every layer.
  if (&list != &samples) samples = list;
  return true;
}

void ZentOrigin::bindSources(const engine::Source* sources, size_t count) {
  boundSources = sources;
  // A null list counts as empty, whatever count says.
  boundCount = sources != nullptr ? count : 0;
}

// Derives one layer from its block of values. If the slot of its tone is still empty the length
// passed is 0, which is why prepare calls this again once the tones are made.
void ZentOrigin::applyLayer(int l) {
  const double* v = values.data() + origin::kLayerBase + kLayerValues * l;
  const int tone = std::clamp(static_cast<int>(v[origin::layerRow("tone")]), 0, origin::kTones - 1);
  const engine::Source* source = tones[static_cast<size_t>(tone)].get();
  origin::deriveLayer(layers[static_cast<size_t>(l)], v, samples, source != nullptr ? source->frames : 0, rate);
}

size_t ZentOrigin::preparedBytes(int maxFrames, const std::vector<EngineParameter>&, double sampleRate) const {
  // Mirrors the assigns in prepare and must change with them: four double buses, voices, grains,
  // scratch, and two stutter rings with 512 extra frames each. At 512 frames the buses alone take
  // 4 · 512 · 8 = 16384 bytes.
  return 4 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double) + kVoices * sizeof(OriginVoice) +
         kGrains * sizeof(OriginGrain) + 32 * kVoices * sizeof(float) +
         std::size(stutter.ring) * static_cast<size_t>(stutterCapacity(sampleRate) + 512) * sizeof(float) +
         effectBytes(kEffectKeys, kEffectBlock, sampleRate);
}

bool ZentOrigin::prepare(int maxFrames, const std::vector<EngineParameter>& parameters, std::string& error,
                         double sampleRate) {
  // Written as a negated range so that a NaN rate, for which both comparisons are false, is
  // refused too.
  if (!(sampleRate >= 8000.0 && sampleRate <= 768000.0) || maxFrames < 1) {
    error = "zent-origin: a rate from 8000 to 768000 and a block of one frame or more";
    return false;
  }
  // Stays false on every failure below, so render then handles events but produces no frames.
  prepared = false;
  try {
    // Set before anything is derived: the envelope coefficients, the layers and the stutter
    // capacity all depend on it.
    rate = sampleRate;
    // Tones made for another rate would play every pitch off by the ratio.
    if (std::llround(toneRate * 1000.0) != std::llround(rate * 1000.0)) tones.fill(nullptr);
    toneRate = rate;
    origin::applyPrepareValues(values, parameters);
    for (std::vector<double>* bus : {&dryLeft, &dryRight, &effectLeft, &effectRight})
      bus->assign(static_cast<size_t>(maxFrames), 0.0);
    voices.assign(kVoices, OriginVoice{});
    grains.assign(kGrains, OriginGrain{});
    scratch.assign(32 * kVoices, 0.0f);
    stutter.capacity = stutterCapacity(rate);
    // The loop records length + crossfade frames. Length is capped at the capacity and crossfade
    // at 512, so the extra 512 frames keep the overlap inside the ring.
    for (std::vector<float>& ring : stutter.ring) ring.assign(static_cast<size_t>(stutter.capacity + 512), 0.0f);
    applyGlobals();
    // The first pass settles which layers are on and which tone each names; the loop below needs
    // both.
    for (int l = 0; l < origin::kLayers; ++l) applyLayer(l);
    for (const origin::LayerState& layer : layers) {
      std::shared_ptr<const engine::Source>& slot = tones[static_cast<size_t>(std::clamp(layer.tone, 0, 15))];
      // Tones are made only for layers that are on, and a slot already filled for this rate is
      // kept.
      if (!layer.on || slot) continue;
      slot = origin::toneSource(layer.tone, rate);
      if (!slot) {
        error = "zent-origin: not enough memory for its tones";
        return false;
      }
    }
    // Second pass, now that the tone slots can supply their real lengths.
    for (int l = 0; l < origin::kLayers; ++l) applyLayer(l);
    for (int e = kMotion; e <= kVerb; ++e) {
      EffectSlot& slot = effects[static_cast<size_t>(e)];
      // The old processor is freed before its successor is made, so the two never occupy memory
      // together.
      slot.processor.reset();
      slot.processor = makeProcessor(kEffectKeys[e], std::string_view(kEffectKeys[e]).size());
      if (!slot.processor) {
        error = std::string("zent-origin: no ") + kEffectKeys[e];
        return false;
      }
    }
    // The trial tick below must see no held keys, no sequencer and a morph that snaps to its
    // target.
    clearPerformance();
    counter = 0;
    modulatedMorph[0] = morph[0] = values[origin::globalRow("morphX")];
    modulatedMorph[1] = morph[1] = values[origin::globalRow("morphY")];
    // Run once ahead of time to fill the macros, which updateEffects reads. The processors thus
    // have their settings before their own prepare.
    controlTick();
    updateEffects(true);
    for (EffectSlot& slot : effects) slot.processor->prepare(kEffectBlock, rate);
  } catch (const std::bad_alloc&) {
    error = "zent-origin: not enough memory";
    return false;
  } catch (const std::length_error&) {
    error = "zent-origin: not enough memory";
    return false;
  }
  tailTime = computeTailTime();

  // The trial tick moved the LFO and motion phases and the counts, so all of them go back to the
  // start.
  clearPerformance();
  counter = 0;
  // Minus one never equals the counter, so the first rendered frame runs both the effect update
  // and the control tick.
  lastControl = lastEffect = -1;
  tickCount = effectUpdateCount = 0;
  motionVerbTail = echoTail = 0;
  overflowCount = 0;
  motionPhase = 0.0;
  for (int i = 0; i < 2; ++i) lfoPhase[i] = lfoHold[i] = 0.0;
  bend = modWheel = 0.0;
  noteSerial = 0;
  startOrder = 0;
  // The lowest bit is forced on because a xorshift generator with state 0 yields 0 forever.
  globalRandom = origin::lowbias32(globals.seed * 739982445u + 695872825u) | 1u;
  // Starting at the target spares the first note the 10 ms smoothing from silence.
  for (OriginLayerMix& mix : mixes) mix.gain = mix.previousGain = mix.targetGain;
  effectsPosition = 0;
  prepared = true;
  return true;
}

// Estimates how long sound lasts after the last note: the longest release of the layers that are
// on, plus time for each effect that can be heard.
double ZentOrigin::computeTailTime() const {
  using origin::globalRow;
  double longest = 0.0;
  for (const origin::LayerState& layer : layers)
    if (layer.on) longest = std::max(longest, layer.release);
  double tail = std::min(longest, 20.0) + 0.05;
  // The scenes count as well as the global value, since a morph can bring in an effect whose
  // global value is 0.
  auto setAbove0 = [&](int global, int entry) {
    if (values[static_cast<size_t>(global)] > 0.0) return true;
    for (int s = 0; s < origin::kScenes; ++s)
      if (values[static_cast<size_t>(origin::kSceneBase + origin::kSceneEntries * s + entry)] > 0.0) return true;
    return false;
  };
  if (setAbove0(globalRow("space"), 15)) tail += 5.0;
  bool echo = setAbove0(globalRow("echo"), 16);
  // Destination 15 adds to the echo macro in controlTick, so such a route can open the echo even
  // with every echo value at 0.
  for (int r = 0; r < globals.routeCount; ++r) echo = echo || globals.routes[r].destination == 15;
  if (echo) {
    const double seconds = kEchoBeats[static_cast<int>(values[globalRow("echoSync")])] * 60.0 / globals.bpm;
    // The floor of 0.05 keeps the logarithm below finite at zero feedback.
    const double feedback = std::max(values[globalRow("echoFeedback")] / 100.0, 0.05);
    // Time until the repeats fall to a thousandth, at most 6 s: 0.5 s at feedback 0.5 takes about
    // 10 repeats, or 4.98 s.
    tail += std::min(seconds * std::log(0.001) / std::log(feedback), 6.0);
  }
  if (values[globalRow("motion")] > 0.0) tail += 0.1;
  return tail;
}

// Cuts voices and grains without a release. Parameters, pitch bend, mod wheel, LFO phases, the
// frame counter and the effect tails are left as they are.
void ZentOrigin::reset() {
  for (OriginVoice& voice : voices) {
    voice.active = false;
    voice.players[0].active = voice.players[1].active = false;
  }
  for (OriginGrain& grain : grains) grain.active = grain.player.active = false;
  clearPerformance();
}

bool ZentOrigin::isActive() const {
  // Effect tails and the stutter can sound after the last voice has ended.
  if (motionVerbTail > 0 || echoTail > 0 || stutter.length > 0 || stutter.tailCount > 0) return true;
  for (const OriginVoice& voice : voices)
    if (voice.active) return true;
  return false;
}

// writeLive reports what it changed, and only that part is derived again; any other result changes
// no derived setting.
void ZentOrigin::setParameter(int index, double value) {
  int layer = 0;
  switch (origin::writeLive(values, index, value, layer)) {
    case origin::Written::Global: applyGlobals(); break;
    case origin::Written::Layer: applyLayer(layer); break;
    default: break;
  }
}

void ZentOrigin::handleEvent(const NoteEvent& event) {
  switch (event.type) {
    case NoteOn:
      // Twelve keys from perfBase act as controls and start no note: with perfBase 24, keys 24 to
      // 35.
      if (globals.perfKeys && event.key >= globals.perfBase && event.key < globals.perfBase + kSlots) {
        const int slot = event.key - globals.perfBase;
        // Filled before performanceKey, which reads the held state and compares serials to find
        // the latest press.
        slots[static_cast<size_t>(slot)] = {event.noteId, ++pressSerial};
        performanceKey(slot, true);
      } else {
        noteOn(event);
      }
      break;
    case NoteOff:
      // Matched by note id, not key, and before the voices, so the release of a control key does
      // not reach noteOff.
      for (int slot = 0; slot < kSlots; ++slot)
        if (slotHeld(slot) && slots[static_cast<size_t>(slot)].noteId == event.noteId) {
          // Cleared first, so performanceKey already sees the key as up.
          slots[static_cast<size_t>(slot)].noteId = -1;
          performanceKey(slot, false);
          return;
        }
      noteOff(event.noteId);
      break;
    case PitchBend:
      // A value that is not finite recentres the bend; the per-note events below ignore such a
      // value and keep the last one.
      bend = std::isfinite(event.value) ? std::clamp(event.value, -1.0, 1.0) : 0.0;
      retuneAll();
      break;
    case Reset: reset(); break;
    case Modulation: modWheel = std::isfinite(event.value) ? std::clamp(event.value, 0.0, 1.0) : 0.0; break;
    case Parameter: setParameter(event.key, event.value); break;
    case NotePitch:
    case NotePressure:
    case NoteTimbre:
      if (!std::isfinite(event.value)) break;
      // Several voices can carry the same note id, so the search goes on after a match.
      for (OriginVoice& voice : voices) {
        if (!voice.active || voice.noteId != event.noteId) continue;
        if (event.type == NotePitch) {
          voice.perNotePitch = std::clamp(event.value, -96.0, 96.0);
          retune(voice);
        } else if (event.type == NotePressure) {
          voice.pressure = std::clamp(event.value, 0.0, 1.0);
        } else {
          voice.timbre = std::clamp(event.value, 0.0, 1.0);
        }
      }
      break;
    default: break;
  }
}

void ZentOrigin::render(const NoteEvent* events, int eventCount, float* left, float* right, int frames) {
  int next = 0;
  if (prepared && frames > 0) {
    // The buses hold the maxFrames given to prepare; frames beyond that are not rendered.
    frames = std::min(frames, static_cast<int>(dryLeft.size()));
    std::fill_n(dryLeft.data(), frames, 0.0);
    std::fill_n(dryRight.data(), frames, 0.0);
    effectsPosition = 0;
    soundedInCall = false;
    int p = 0;
    while (p < frames) {
      while (next < eventCount && events[next].frame <= p) handleEvent(events[next++]);
      if (counter % kEffectBlock == 0 && counter != lastEffect) {
        // The frames before this point belong to the old settings, so they go through the chain
        // before updateEffects changes them.
        runEffects(left, right, p);
        updateEffects(false);
        lastEffect = counter;
      }
      if (counter % 16 == 0 && counter != lastControl) {
        controlTick();
        lastControl = counter;
      }
      // Stops at the next multiple of 16: at counter 20 the chunk is at most 12 frames. This keeps
      // ticks at the same frames however calls are split.
      int n = std::min<int>(static_cast<int>(16 - counter % 16), frames - p);
      if (next < eventCount) n = std::min(n, events[next].frame - p);
      n = std::max(n, 1);
      renderVoices(p, n);
      counter += n;
      p += n;
    }
    // Processes what is left since the last multiple of 128.
    runEffects(left, right, frames);
    // A note that starts and ends within one call still leaves its tail.
    const bool sounding = soundedInCall || stutter.length > 0;
    const int64_t full = static_cast<int64_t>(std::ceil(tailTime * rate));
    const bool motionOrVerb = effects[kMotion].active || effects[kVerb].active;
    // Refilled to the full tail while something sounds, then counted down by the call length:
    // 96000 frames become 95488 after a silent call of 512. Motion and verb share this counter.
    motionVerbTail = sounding && motionOrVerb ? full : std::max<int64_t>(motionVerbTail - frames, 0);
    echoTail = sounding && effects[kEcho].active ? full : std::max<int64_t>(echoTail - frames, 0);
  }
  while (next < eventCount) handleEvent(events[next++]);
}

void ZentOrigin::runEffects(float* left, float* right, int upTo) {
  // Continues where the previous stretch ended, so each frame passes the chain once; an empty
  // stretch returns at once.
  const int from = effectsPosition;
  if (from >= upTo) return;
  const int n = upTo - from;
  double* signal[2] = {dryLeft.data() + from, dryRight.data() + from};
  double* spare[2] = {effectLeft.data() + from, effectRight.data() + from};
  // An effect whose amount has dropped to zero keeps running until its tail is used up.
  const bool runs[3] = {effects[kMotion].active || motionVerbTail > 0, effects[kEcho].active || echoTail > 0,
                        effects[kVerb].active || motionVerbTail > 0};
  runEffectChain(effects, runs, signal, spare, left + from, right + from, n);
  effectsPosition = upTo;
}

void ZentOrigin::updateEffects(bool initial) {
  using origin::globalRow;
  ++effectUpdateCount;
  const double motion = macros.motion, echo = macros.echo, space = macros.space;
  // Milliseconds, the same for left and right: one beat at 120 bpm gives 500.
  const double time = kEchoBeats[static_cast<int>(values[globalRow("echoSync")])] * 60000.0 / globals.bpm;
  // One row per effect, in the order of its name list. At space 0.5 the last row has size 1.15,
  // decay 2.75 and mix 0.25.
  const double sent[3][EffectSlot::kMaxValues] = {
      {0.0, 0.35 + 0.6 * motion, 0.3 + 0.5 * motion, 0.45 * motion, 0.7, 2.0},
      {values[globalRow("echoMode")], time, time, values[globalRow("echoFeedback")] / 100.0,
       values[globalRow("echoTone")], 0.6 * echo, 3.0},
      {1.0, 0.7 + 0.9 * space, 1.0 + 3.5 * space, 0.45, 0.5 * space, 3.0},
  };
  const bool on[3] = {motion > 1e-4, echo > 1e-4, space > 1e-4};
  for (int e = kMotion; e <= kVerb; ++e) {
    EffectSlot& slot = effects[static_cast<size_t>(e)];
    slot.active = on[e];
    slot.send(kEffectNames[e].names, sent[e], kEffectNames[e].count, initial);
  }
}

void ZentOrigin::adoptStateFrom(const NoteEngine& previous) {
  const ZentOrigin* old = dynamic_cast<const ZentOrigin*>(&previous);
  // Positions and phases are counted in frames, so they carry over only between prepared engines
  // of equal rate. Otherwise this engine keeps its fresh state.
  if (old == nullptr || old == this || !prepared || !old->prepared || old->rate != rate ||
      old->voices.size() != voices.size())
    return;
  bool same[origin::kLayers];
  // Voices go on only in layers whose sound is unchanged; the others are stopped below.
  for (size_t l = 0; l < layers.size(); ++l) same[l] = sameSound(layers[l], old->layers[l]);
  for (size_t v = 0; v < voices.size(); ++v) {
    OriginVoice& voice = voices[v];
    voice = old->voices[v];
    for (int k = 0; k < 2; ++k) voice.players[k].copyStateFrom(old->voices[v].players[k]);
    if (voice.active && !same[static_cast<size_t>(voice.layer)]) stopVoice(voice);
    if (!voice.active) voice.players[0].active = voice.players[1].active = false;
  }
  for (size_t g = 0; g < grains.size(); ++g) {
    OriginGrain& grain = grains[g];
    grain = old->grains[g];
    grain.player.copyStateFrom(old->grains[g].player);
    // Runs after the voice loop because a grain is dropped when its voice is no longer active.
    if (!grain.active || !voices[static_cast<size_t>(grain.voice)].active) grain.active = grain.player.active = false;
  }
  // Only the smoothed gains are taken. The targets come from this engine's own next tick, so a
  // changed level slides in.
  for (size_t l = 0; l < mixes.size(); ++l) {
    mixes[l].gain = old->mixes[l].gain;
    mixes[l].previousGain = old->mixes[l].previousGain;
  }
  motionPhase = old->motionPhase;
  for (int i = 0; i < 2; ++i) {
    lfoPhase[i] = old->lfoPhase[i];
    lfoHold[i] = old->lfoHold[i];
  }
  globalRandom = old->globalRandom;
  bend = old->bend;
  modWheel = old->modWheel;
  noteSerial = old->noteSerial;
  startOrder = old->startOrder;
  counter = old->counter;
  lastControl = lastEffect = -1;

  // The previous engine is about to be dropped: it takes the fresh processors
  // and this one carries on with the ringing ones.
  ZentOrigin& donor = const_cast<ZentOrigin&>(*old);
  for (size_t e = 0; e < effects.size(); ++e) {
    std::swap(effects[e].processor, donor.effects[e].processor);
    // These describe the processor just taken over, so they move with it.
    effects[e].index = old->effects[e].index;
    effects[e].sent = old->effects[e].sent;
  }
  motionVerbTail = old->motionVerbTail;
  echoTail = old->echoTail;

  // Held slots mean the same controls only if the key range is unchanged.
  if (globals.perfKeys == old->globals.perfKeys && globals.perfBase == old->globals.perfBase) slots = old->slots;
  pressSerial = old->pressSerial;
  octave = globals.perfKeys ? ((slotHeld(7) ? 0 : 1) - (slotHeld(8) ? 0 : 1)) * 12.0 : 0.0;
  // updateHold releases held voices only when hold goes from on to off. Forcing it on first lets
  // go of adopted voices that neither freeze nor the hold key still keeps.
  globals.hold = true;
  updateHold();

  morph[0] = old->morph[0];
  morph[1] = old->morph[1];
  snap = old->snap;
  dip = old->dip;
  sequencer = old->sequencer;
  const OriginStutter& was = old->stutter;
  stutter.length = std::min(was.length, stutter.capacity);
  stutter.recorded = was.recorded;
  stutter.crossfade = was.crossfade;
  stutter.slot = was.slot;
  // The loop goes on only while its key is still held here; otherwise outputStage fades it out.
  stutter.on = globals.perfKeys && was.on && slotHeld(was.slot >= 0 ? was.slot : 5);
  stutter.wet = was.wet;
  if (stutter.length > 0)
    for (int c = 0; c < 2; ++c)
      std::copy_n(was.ring[c].data(), std::min(was.ring[c].size(), stutter.ring[c].size()), stutter.ring[c].data());
  // Copies both channels in one go, as the two rows of 512 lie next to each other.
  std::copy_n(&was.tail[0][0], 2 * 512, &stutter.tail[0][0]);
  stutter.tailCount = was.tailCount;
  stutter.tailLength = was.tailLength;
  stutter.tailGain = was.tailGain;
  kill = old->kill;
}

}  // namespace zent::instruments
