// The frame of zent-one: prepare, the render loop on the 16-frame grid, the
// effects chain, reset and the hand-over between engines.
#include "engine/instruments/one/zent_one.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "engine/instruments/one/parameter_tables.h"
#include "engine/registry/registry.h"

namespace zent::instruments {

namespace {

constexpr const char* kEffectKeys[3] = {"zent-motion", "zent-echo", "zent-verb"};
constexpr int kEffectBlock = 128;  // the effects run in blocks of at most this

// The parameter names each effect receives, in the order they are sent.
constexpr std::string_view kMotionNames[] = {"mode",  "rate",   "depth", "mix",  "feedback", "delay",
                                             "freq",  "spread", "shape", "tone", "engine"};
constexpr std::string_view kEchoNames[] = {"mode", "timeL", "timeR", "feedback", "highcut", "mix", "engine"};
constexpr std::string_view kVerbNames[] = {"mode", "size", "decay", "damp", "mix", "engine"};

struct EffectNames {
  const std::string_view* names;
  int count;
};
// The counts must match the lengths of the name arrays. Each array's order must also match its row
// in the sent table of updateEffects, because names and values are paired by position.
constexpr EffectNames kEffectNames[3] = {{kMotionNames, 11}, {kEchoNames, 7}, {kVerbNames, 6}};

// A global parameter's value.
constexpr size_t at(std::string_view name) { return static_cast<size_t>(one::global(name)); }

}  // namespace

ZentOne::ZentOne() : makeProcessor(&dsp::createProcessor) { lastPitch.fill(-1.0); }

ZentOne::~ZentOne() { releaseResources(); }

void ZentOne::releaseResources() {
  dryLeft = {};
  dryRight = {};
  spareLeft = {};
  spareRight = {};
  for (int e = kVerb; e >= kMotion; --e) effects[static_cast<size_t>(e)].processor.reset();
}

// Counts the four double buffers, 16384 bytes at 512 frames, plus the effects at their own block
// size. The parameters don't matter, since prepare makes all three effects even when they are
// switched off.
size_t ZentOne::preparedBytes(int maxFrames, const std::vector<EngineParameter>&, double sampleRate) const {
  return 4 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double) +
         effectBytes(kEffectKeys, kEffectBlock, sampleRate);
}

bool ZentOne::prepare(int maxFrames, const std::vector<EngineParameter>& parameters, std::string& error,
                      double sampleRate) {
  // Written as a negated range so that a NaN rate fails too.
  if (!(sampleRate >= 8000.0 && sampleRate <= 768000.0) || maxFrames < 1) {
    error = "zent-one: a rate from 8000 to 768000 and a block of one frame or more";
    return false;
  }
  try {
    rate = sampleRate;
    waveSet = &zentOneWaveSet();
    intake(parameters);
    for (int e = kMotion; e <= kVerb; ++e) {
      EffectSlot& slot = effects[static_cast<size_t>(e)];
      slot.processor.reset();
      slot.processor = makeProcessor(kEffectKeys[e], std::string_view(kEffectKeys[e]).size());
      if (!slot.processor) {
        error = std::string("zent-one: no ") + kEffectKeys[e];
        return false;
      }
    }
    for (std::vector<double>* buffer : {&dryLeft, &dryRight, &spareLeft, &spareRight})
      buffer->assign(static_cast<size_t>(maxFrames), 0.0);
    for (int layerIndex = 0; layerIndex < kLayerCount; ++layerIndex) applyLayer(layerIndex);
    applyGlobals();
    // Needs the processors made above, since it passes over an empty slot, and the globals it
    // reads for mixes and tempo.
    updateEffects(true);
    for (EffectSlot& slot : effects) slot.processor->prepare(kEffectBlock, rate);
  } catch (const std::bad_alloc&) {
    error = "zent-one: not enough memory";
    return false;
  } catch (const std::length_error&) {
    // assign throws this when the frame count exceeds what a vector can ever hold.
    error = "zent-one: not enough memory";
    return false;
  }
  // Multiplied in once per frame, this factor brings a level to exp(-4.6), about 1 percent, in 3
  // ms, or 144 frames at 48 kHz.
  stolenCoefficient = std::exp(-4.6 / (0.003 * rate));
  reset();
  engineClock = 0;
  arpCounter = 0;
  arrivalCounter = 0;
  tailFrames = 0;
  effectsPosition = 0;
  bend = 0.0;
  smoothedBend = 0.0;
  startCounter = 0;
  overflowCount = 0;
  modWheel = 0.0;
  // -1 equals no clock value, so the bend and effect steps both run at clock 0.
  lastBendClock = -1;
  lastEffectClock = -1;
  return true;
}

// Drops voices and pending notes by clearing flags and counts; the old array entries stay. The
// clock, bend, effect processors and tail countdown are left alone, so isActive can still be true
// afterwards.
void ZentOne::reset() {
  for (ZentOneVoice& voice : voices) voice.active = 0;
  strumSize = 0;
  arpSize = 0;
  arpReleaseSize = 0;
  for (MonoStack& stack : mono) {
    stack.count = 0;
    stack.voice = -1;
  }
  lastPitch.fill(-1.0);
}

bool ZentOne::isActive() const {
  if (strumSize > 0 || arpSize > 0 || arpReleaseSize > 0 || tailFrames > 0) return true;
  for (const ZentOneVoice& voice : voices)
    if (voice.active != 0) return true;
  return false;
}

void ZentOne::render(const NoteEvent* events, int eventCount, float* left, float* right, int frames) {
  // The share of the bend distance left after 16 frames, with a 4 ms time constant. At 48 kHz it
  // is about 0.92, so each step covers 8 percent of what remains.
  const double q = std::exp(-16.0 / (0.004 * rate));
  int next = 0;
  if (frames > 0 && !dryLeft.empty()) {
    // Frames beyond the prepared size are not rendered, and events that lie there are applied
    // after the loop.
    frames = std::min(frames, static_cast<int>(dryLeft.size()));
    std::fill_n(dryLeft.data(), frames, 0.0);
    std::fill_n(dryRight.data(), frames, 0.0);
    effectsPosition = 0;
    int pos = 0;
    // Events must be sorted by frame, since only the next one is examined. Those due at pos are
    // applied before the scheduler runs and before any voice renders that frame.
    while (pos < frames) {
      while (next < eventCount && events[next].frame <= pos) handleEvent(events[next++]);
      if (engineClock % 128 == 0 && engineClock != lastEffectClock) {
        // Sound already rendered passes through the effects with the old settings before
        // updateEffects changes them.
        runEffects(left, right, pos);
        updateEffects(false);
        lastEffectClock = engineClock;
      }
      runScheduler();
      if (engineClock % 16 == 0 && engineClock != lastBendClock) {
        lastBendClock = engineClock;
        smoothedBend += (bend * globals.bendRange - smoothedBend) * (1.0 - q);
      }
      // The chunk ends at the nearest boundary: at clock 20 the grid allows 12 frames, and an
      // event 5 frames ahead cuts that to 5. The minimum of 1 guarantees that the loop advances.
      int64_t c = std::min<int64_t>(16 - engineClock % 16, frames - pos);
      if (next < eventCount) c = std::min<int64_t>(c, events[next].frame - pos);
      const int64_t due = earliestDue();
      if (due > engineClock) c = std::min(c, due - engineClock);
      c = std::max<int64_t>(c, 1);
      renderVoices(dryLeft.data() + pos, dryRight.data() + pos, static_cast<int>(c));
      engineClock += c;
      pos += static_cast<int>(c);
    }
    bool sounding = false;
    for (const ZentOneVoice& voice : voices) sounding = sounding || voice.active != 0;
    runEffects(left, right, frames);
    bool effectOn = false;
    for (const EffectSlot& slot : effects) effectOn = effectOn || slot.active;
    if (!effectOn) {
      tailFrames = 0;
    } else if (sounding) {
      // Sounding voices keep the countdown full; it falls only in calls that end with no active
      // voice. A 2 s tail at 48 kHz starts at 96000 and drops to 95488 after 512 silent frames.
      tailFrames = static_cast<int64_t>(std::ceil(globals.tailTime * rate));
    } else {
      tailFrames = std::max<int64_t>(tailFrames - frames, 0);
    }
  }
  while (next < eventCount) handleEvent(events[next++]);
}

// Processes only the frames from effectsPosition up to upTo, so each stretch of a call passes
// through the chain once. render must set the position to 0 before its first chunk.
void ZentOne::runEffects(float* left, float* right, int upTo) {
  const int from = effectsPosition;
  if (from >= upTo) return;
  const int n = upTo - from;
  double* signal[2] = {dryLeft.data() + from, dryRight.data() + from};
  double* spare[2] = {spareLeft.data() + from, spareRight.data() + from};
  const bool runs[3] = {effects[kMotion].active, effects[kEcho].active, effects[kVerb].active};
  runEffectChain(effects, runs, signal, spare, left + from, right + from, n);
  effectsPosition = upTo;
}

void ZentOne::updateEffects(bool all) {
  double mix[3] = {globals.motionMix, globals.echoMix, globals.verbMix};
  for (const ZentOneModSlot& slot : globals.slots) {
    // Destinations 14, 15 and 16 map to mix entries 0, 1 and 2; the rest are not handled here.
    if (slot.destination < 14 || slot.destination > 16) continue;
    double source = 0.0;
    if (slot.source == 6) source = modWheel;
    if (slot.source >= 7 && slot.source <= 10) source = globals.macros[static_cast<size_t>(slot.source - 7)];
    // Slots with the same destination add up before the clamp: an echo mix of 0.25 with a macro at
    // 0.5 and amount 0.6 gives 0.55. Sources other than the mod wheel and macros add nothing.
    mix[slot.destination - 14] += source * slot.amount;
  }
  for (double& m : mix) m = std::clamp(m, 0.0, 1.0);
  // Beats to milliseconds: "echoSync" 2 is 0.75 beats, which is 375 ms at 120 bpm.
  const double T = one::kEchoBeats[static_cast<int>(values[at("echoSync")])] * 60000.0 / globals.bpm;
  const double sent[3][EffectSlot::kMaxValues] = {
      {values[at("motionMode")], values[at("motionRate")], values[at("motionDepth")], mix[0], 0.0,
       12.0, 800.0, 0.5, 0.0, 14000.0, 2.0},
      {values[at("echoMode")], T, T, values[at("echoFeedback")], values[at("echoTone")], mix[1],
       3.0},
      {values[at("verbMode")], values[at("verbSize")], values[at("verbDecay")],
       values[at("verbDamp")], mix[2], 3.0},
  };
  const bool switches[3] = {globals.motion, globals.echo, globals.verb};
  for (int e = kMotion; e <= kVerb; ++e) {
    EffectSlot& slot = effects[static_cast<size_t>(e)];
    if (!slot.processor) continue;
    // Settings are sent even to an effect that is switched off; the switch only decides whether
    // runEffects includes it.
    slot.send(kEffectNames[e].names, sent[e], kEffectNames[e].count, all);
    slot.active = switches[e];
  }
}

void ZentOne::adoptStateFrom(const NoteEngine& previous) {
  const ZentOne* old = dynamic_cast<const ZentOne*>(&previous);
  // Voice increments and due times count in frames, so they carry over only between engines at the
  // same rate. Parameters are not copied: this engine keeps its own.
  if (old == nullptr || old->rate != rate || old == this) return;
  voices = old->voices;
  strum = old->strum;
  strumSize = old->strumSize;
  arpNotes = old->arpNotes;
  arpSize = old->arpSize;
  arrivalCounter = old->arrivalCounter;
  arpReleases = old->arpReleases;
  arpReleaseSize = old->arpReleaseSize;
  nextStepTime = old->nextStepTime;
  stepIndex = old->stepIndex;
  arpCounter = old->arpCounter;
  arpRandom = old->arpRandom;
  mono = old->mono;
  lastPitch = old->lastPitch;
  bend = old->bend;
  smoothedBend = old->smoothedBend;
  engineClock = old->engineClock;
  lastBendClock = old->lastBendClock;
  startCounter = old->startCounter;
  modWheel = old->modWheel;
  tailFrames = old->tailFrames;
  // The previous engine is about to be dropped: it takes the fresh processors
  // and this one carries on with the ringing ones.
  ZentOne& donor = const_cast<ZentOne&>(*old);
  for (size_t e = 0; e < effects.size(); ++e) {
    std::swap(effects[e].processor, donor.effects[e].processor);
    effects[e].sent = old->effects[e].sent;
  }
  // Not taken from the old engine, so this engine's settings reach the adopted processors even if
  // the clock stands on a multiple of 128 already handled there.
  lastEffectClock = -1;
  // Adopted voices may belong to a layer that is off here, so they are marked stolen.
  for (ZentOneVoice& voice : voices)
    if (voice.active != 0 && !layers[static_cast<size_t>(voice.layer)].on) voice.stolen = 1;
  // A layer that is not mono here must not keep pointing at a mono voice.
  for (int layerIndex = 0; layerIndex < kLayerCount; ++layerIndex)
    if (!layers[static_cast<size_t>(layerIndex)].mono) mono[static_cast<size_t>(layerIndex)].voice = -1;
}

}  // namespace zent::instruments
