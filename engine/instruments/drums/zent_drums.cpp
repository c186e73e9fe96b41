/*
 * Turns note events into stereo audio by cutting each render call into short segments at event
 * frames, sample starts and fixed clock steps. In each segment the voices and sample players add
 * to the dry signal and the two send buses; the effects then follow in pieces, reading those
 * buffers up to the point already rendered. Parameters are stored and derived as events arrive,
 * but reach the processors only in sendSettings, after the audio before that point has been
 * processed. A drum voice refers to its sample player by index, and either may outlive the other,
 * so stealing and finishing both have to cut that link. prepare must succeed before render
 * produces anything.
 */
#include "engine/instruments/drums/zent_drums.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>
#include <utility>

#include "engine/instruments/effect_chain.h"
#include "engine/registry/registry.h"

namespace zent::instruments {

namespace {

// The position here is the processor number used in kSettings and in the arrays that prepare and
// sendSettings build, so the order must match in all of them.
constexpr std::string_view kProcessorKeys[3] = {"zent-verb", "zent-echo", "zent-sat"};
constexpr int kEffectBlock = 128;  // the effects run in blocks of at most this

// The processor parameters the engine sets, in the order they are sent.
struct Setting {
  int processor;  // 0 verb, 1 echo, 2 saturator
  std::string_view name;
};
constexpr Setting kSettings[] = {
    {0, "mode"},  {0, "size"},   {0, "decay"}, {0, "damp"},     {0, "mix"},  {0, "engine"}, {1, "mode"},
    {1, "timeL"}, {1, "timeR"},  {1, "feedback"}, {1, "highcut"}, {1, "mix"}, {1, "engine"}, {2, "model"},
    {2, "drive"}, {2, "mix"},    {2, "bias"},  {2, "tone"},     {2, "focus"}, {2, "out"},   {2, "os"},
};
// Rows are matched by position with the values in settingValue and with sentValues, whose size is
// kSent. A new setting needs a row here, a value at the same place there, and both counts raised.
static_assert(std::size(kSettings) == 21);

// Key to pad: -1 for keys that play nothing.
int padOfKey(int key) {
  if (key == 35) return 0;
  if (key >= 36 && key <= 51) return key - 36;
  if (key == 52 || key == 55 || key == 57) return 13;
  if (key == 53 || key == 59) return 15;
  if (key == 54 || key == 56 || key == 58) return 1;
  if (key >= 60 && key <= 127) return 14;
  return -1;
}

const VoiceEnvelope kSampleEnvelope{0.0005, 0.0, 0.0, 1.0, 0.03};

}  // namespace

// Reading an empty list gives the engine its parameter values before any prepare, so the parameter
// getters can already be used.
ZentDrums::ZentDrums() {
  readParameters({});
  for (DrumVoice& v : voices) v.active = 0;
}

ZentDrums::~ZentDrums() = default;

// A pad's sample number is an index into this list, which startSample checks against the list's
// size at each start.
bool ZentDrums::setSamples(const std::vector<EngineSample>& list, std::string& error) {
  try {
    samples = list;
  } catch (const std::bad_alloc&) {
    error = "Zent Drums: not enough memory";
    return false;
  }
  return true;
}

// Only the pointer is kept, so the caller's array must stay valid for as long as render may read
// it.
void ZentDrums::bindSources(const engine::Source* list, size_t count) {
  sources = list;
  sourceCount = count;
}

// Mirrors the allocations in prepare: for each of two channels, four double buffers and two float
// buffers. With 512 frames that is 2 * (16384 + 4096) = 40960 bytes, before the players and
// effects. A buffer added in prepare must be counted here too.
size_t ZentDrums::preparedBytes(int maxFrames, const std::vector<EngineParameter>&, double sampleRate) const {
  const size_t frames = static_cast<size_t>(std::max(maxFrames, 0));
  return 2 * (4 * frames * sizeof(double) + 2 * frames * sizeof(float)) + kSampleVoices * sizeof(Player) +
         effectBytes(kProcessorKeys, kEffectBlock, sampleRate);
}

bool ZentDrums::prepare(int maxFrames, const std::vector<EngineParameter>& given, std::string& error,
                        double sampleRate) {
  // The range test is written as a negation so that a NaN rate, which fails every comparison, is
  // refused as well.
  if (!(sampleRate >= 8000.0 && sampleRate <= 768000.0) || maxFrames < 1) {
    error = "Zent Drums: an unusable rate or block";
    return false;
  }
  rate = sampleRate;
  readParameters(given);
  // Copied once here because render picks its output buffers by satOn; a later change of the
  // parameter waits for the next prepare.
  satOn = sat;
  try {
    std::unique_ptr<dsp::Processor>* made[3] = {&verb, &echo, &saturator};
    for (int i = 0; i < 3; ++i) {
      *made[i] = dsp::createProcessor(kProcessorKeys[i].data(), kProcessorKeys[i].size());
      if (!*made[i]) {
        error = "Zent Drums: no " + std::string(kProcessorKeys[i]);
        return false;
      }
    }
    for (int c = 0; c < 2; ++c) {
      for (std::vector<double>* buffer : {&busVerb[c], &busEcho[c], &effectOut[c], &satIn[c]})
        buffer->assign(static_cast<size_t>(maxFrames), 0.0);
      dry[c].assign(static_cast<size_t>(maxFrames), 0.0f);
      scratch[c].assign(static_cast<size_t>(maxFrames), 0.0f);
    }
    players = std::make_unique<Player[]>(kSampleVoices);
    // One-pole coefficient with a 10 ms time constant for the effect returns: at 48000 Hz it is 1
    // - exp(-1/480), about 0.0021 of the remaining distance per sample.
    smoothing = 1.0 - std::exp(-1.0 / (0.01 * rate));
    // The processors are new, so what was sent to the old ones no longer counts. Clearing the
    // records makes sendSettings look up each index again and send each value, before the
    // processors are prepared.
    for (Sent& s : sentValues) s = Sent{};
    sendSettings();
    verb->prepare(kEffectBlock, rate);
    echo->prepare(kEffectBlock, rate);
    saturator->prepare(kEffectBlock, rate);
  } catch (const std::bad_alloc&) {
    error = "Zent Drums: not enough memory";
    return false;
  } catch (const std::length_error&) {
    error = "Zent Drums: not enough memory";
    return false;
  }
  // The returns start at the targets sendSettings has just set, so the first block does not ramp
  // up from an old level.
  verbGain = verbTarget;
  echoGain = echoTarget;
  reset();
  return true;
}

// Silences voices and players and restarts the clock, but leaves the processors alone. The stamp
// and serial counters run on, so later hits still rank as newer than earlier ones.
void ZentDrums::reset() {
  for (DrumVoice& v : voices) {
    v.active = 0;
    v.synthActive = 0;
    v.player = -1;
    v.samplePending = 0;
  }
  if (players) {
    for (int i = 0; i < kSampleVoices; ++i) players[i].voice.active = false;
  }
  std::fill(std::begin(robin), std::end(robin), 0);
  noteRandom = 625341585u;
  clock = 0;
  lastVerbInput = lastEchoInput = -2;
  // The clock is never negative, so -1 makes the next multiple of 128, including 0, send the
  // settings.
  lastSettingsClock = -1;
}

bool ZentDrums::isActive() const {
  for (const DrumVoice& v : voices) {
    if (v.active) return true;
  }
  if (players) {
    for (int i = 0; i < kSampleVoices; ++i) {
      if (players[i].voice.active) return true;
    }
  }
  // With no voice left, the engine still counts as active until the time since the last bus input
  // exceeds that effect's tail, given in seconds.
  return (verbActive && static_cast<double>(clock - lastVerbInput) < verbTail * rate) ||
         (echoActive && static_cast<double>(clock - lastEchoInput) < echoTail * rate);
}

double ZentDrums::settingValue(int i) const {
  // Beats become milliseconds through the tempo: half a beat at 120 bpm is 0.5 * 60000 / 120 = 250
  // ms. Both echo sides get the same time.
  const double echoMs = echoBeats(echoTime) * 60000.0 / bpm;
  const double values[] = {
      static_cast<double>(verbSpace), verbSize, verbDecay, verbDamp, 1.0, 3.0,
      static_cast<double>(echoMode), echoMs, echoMs, echoFeedback, echoTone, 1.0, 3.0,
      static_cast<double>(satModel), satDrive, satMix, 0.0, 0.0, 20.0, 0.0, 0.0,
  };
  return values[i];
}

// Decides whether each bus effect runs, updates the return targets and passes changed values on.
// An effect no longer in use keeps running until its tail has passed, so its sound is not cut off.
void ZentDrums::sendSettings() {
  verbActive = verbUsed || verbTail * rate > static_cast<double>(clock - lastVerbInput);
  echoActive = echoUsed || echoTail * rate > static_cast<double>(clock - lastEchoInput);
  verbTarget = verbReturn;
  echoTarget = echoReturn;
  dsp::Processor* made[3] = {verb.get(), echo.get(), saturator.get()};
  for (int i = 0; i < kSent; ++i) {
    dsp::Processor* p = made[kSettings[i].processor];
    Sent& s = sentValues[i];
    if (p == nullptr) continue;
    if (!s.sent) s.index = p->parameterIndex(kSettings[i].name.data(), kSettings[i].name.size());
    if (s.index < 0) continue;
    const double value = settingValue(i);
    // A value equal to the last one sent is skipped, so a steady setting costs only a comparison
    // at each boundary.
    if (!s.sent || value != s.last) p->setParameter(s.index, value);
    s.last = value;
    s.sent = true;
  }
}

// The largest stamp marks the latest hit. Voices already fading are passed over, so a glide does
// not continue from a choked hit.
int ZentDrums::newestVoiceOf(int p) const {
  int best = -1;
  for (int i = 0; i < kVoices; ++i) {
    const DrumVoice& v = voices[i];
    if (v.active && !v.choking && v.pad == p && (best < 0 || v.stamp > voices[best].stamp)) best = i;
  }
  return best;
}

void ZentDrums::choke(DrumVoice& v) {
  chokeDrumVoice(v, rate);
  if (v.player >= 0) players[v.player].voice.fadeOut(0.005);
  // Dropping the pending start keeps a delayed sample from sounding after its hit was choked.
  v.samplePending = 0;
}

void ZentDrums::startSample(DrumVoice& v) {
  // Cleared before the checks below, since a pending start keeps the voice active in renderVoices;
  // a pad without a usable sample would otherwise hold its voice.
  v.samplePending = 0;
  const int index = pads[v.pad].sample;
  if (index < 0 || static_cast<size_t>(index) >= samples.size()) return;
  int k = -1;
  for (int i = 0; i < kSampleVoices && k < 0; ++i) {
    if (!players[i].voice.active) k = i;
  }
  // With no free player, the one with the lowest serial, the earliest started, is taken over and
  // counted as an overflow.
  if (k < 0) {
    k = 0;
    for (int i = 1; i < kSampleVoices; ++i) {
      if (players[i].serial < players[k].serial) k = i;
    }
    ++overflows;
    // The voice that owned the stolen player must let go of it, or its glide would go on setting
    // the speed of the new sound in render.
    for (DrumVoice& other : voices) {
      if (other.player == k) other.player = -1;
    }
  }
  Player& player = players[k];
  player.voice.start(samples[static_cast<size_t>(index)], false, kSampleEnvelope, v.samplePitch * v.glideRatio, 1.0,
                     rate);
  player.serial = ++serialCounter;
  player.gainLeft = v.sampleGainLeft;
  player.gainRight = v.sampleGainRight;
  player.verbSend = v.verbSend;
  player.echoSend = v.echoSend;
  v.player = k;
}

void ZentDrums::padNoteOn(int p, double velocity, double pitch) {
  const DrumPad& pad = pads[p];
  if (pad.mute || (anySolo && !pad.solo)) return;
  double glideFrom = 0.0;
  if (pad.glide > 0.0) {
    const int newest = newestVoiceOf(p);
    if (newest >= 0) {
      // The pitch sounding now is the base frequency times the remaining glide ratio, so a hit
      // that interrupts a glide starts from where that glide had got to.
      glideFrom = voices[newest].frequency * voices[newest].glideRatio;
      choke(voices[newest]);
    }
  }
  // This also chokes earlier hits of the same pad when they carry the group. Voices already fading
  // are left alone, so their fade is not restarted.
  if (pad.choke > 0) {
    for (DrumVoice& v : voices) {
      if (v.active && !v.choking && v.chokeGroup == pad.choke) choke(v);
    }
  }
  DrumVoice* chosen = nullptr;
  for (int i = 0; i < kVoices && chosen == nullptr; ++i) {
    if (!voices[i].active) chosen = &voices[i];
  }
  // Choked voices stay active while they fade and still hold their slots, so a full set is
  // possible here. The voice with the lowest stamp is overwritten.
  if (chosen == nullptr) {
    ++overflows;
    chosen = &voices[0];
    for (DrumVoice& v : voices) {
      if (v.stamp < chosen->stamp) chosen = &v;
    }
    // The stolen voice's sample is faded out on its own player, which plays on without an owner.
    if (chosen->player >= 0) players[chosen->player].voice.fadeOut(0.005);
  }
  // The counters are passed by reference, so the hit advances the engine's stamps, its random
  // state and this pad's round-robin position.
  startDrumVoice(*chosen, p, pad, velocity, pitch, glideFrom, level, rate, {stamps, noteRandom, robin[p]});
  // A hit without a start delay gets its sample at once; a delayed one is started by render when
  // the count reaches zero.
  if (chosen->samplePending && chosen->startDelay == 0) startSample(*chosen);
}

// Bends the pad's newest hit to a new pitch without striking it again; velocity matters only when
// nothing is sounding and a fresh hit is started.
void ZentDrums::glideNote(int p, double pitch, double seconds, double velocity) {
  const int newest = newestVoiceOf(p);
  if (newest < 0) {
    padNoteOn(p, velocity, pitch);
    return;
  }
  DrumVoice& v = voices[newest];
  const DrumPad& pad = pads[p];
  const double from = v.frequency * v.glideRatio;
  // The voice's own detune in cents is kept, and the target is held to 0.45 of the rate, 21600 Hz
  // at 48000, below the Nyquist limit.
  v.frequency = std::min(0.45 * rate, pad.tune * std::exp2(pitch / 12.0 + v.cents / 1200.0));
  // The base jumps to the target while the ratio makes up the difference, so the pitch starts
  // unchanged: from 110 Hz to 55 Hz the ratio is 2. The clamp limits a glide to six octaves either
  // way.
  v.glideRatio = std::clamp(from / v.frequency, 1.0 / 64.0, 64.0);
  v.glideLeft = std::max<int64_t>(1, static_cast<int64_t>(std::floor(seconds * rate + 0.5)));
  // The factor which, applied glideLeft times, brings the ratio back to 1: for a ratio of 2 over 4
  // samples it is 0.5^(1/4), about 0.841. The minimum of one sample above avoids a division by
  // zero.
  v.glideStep = std::pow(1.0 / v.glideRatio, 1.0 / static_cast<double>(v.glideLeft));
  v.samplePitch = std::exp2((pitch + pad.sampleTune) / 12.0 + v.cents / 1200.0);
}

void ZentDrums::apply(const NoteEvent& event) {
  switch (event.type) {
    case NoteOn: {
      const int p = padOfKey(event.key);
      if (p < 0) break;
      // Only the melodic keys are transposed: key 64 plays pad 14 four semitones up, while kit
      // keys add just the event's own pitch.
      const double pitch = (event.key >= 60 ? event.key - 60 : 0) + event.pitch;
      if (event.glide > 0.0) {
        glideNote(p, pitch, event.glide, event.value);
      } else {
        padNoteOn(p, event.value, pitch);
      }
      break;
    }
    case Parameter:
      // For this event type the key is a parameter index. One out of range would write outside the
      // parameter array, and a non-finite value would spread into the derived settings.
      if (event.key < 0 || event.key >= kParameters || !std::isfinite(event.value)) break;
      readParameter(event.key, event.value);
      // Pad parameters come first, 32 to a pad, so index 70 belongs to pad 2; from 512 on they are
      // global.
      if (event.key < kPads * kPadParameters) {
        derivePad(event.key / kPadParameters);
      } else {
        deriveGlobals();
      }
      deriveFlags();
      break;
    case Reset:
      reset();
      break;
    default:
      break;
  }
}

// Processes what lies between effectsDone and upTo, so the voices must already be rendered that
// far. With the saturator on, dry signal and returns meet in satIn and only its output reaches the
// caller; otherwise the voices have already written there and only the returns are added.
void ZentDrums::runEffects(int upTo, float* left, float* right) {
  while (effectsDone < upTo) {
    // The limit must not exceed kEffectBlock, the block size the processors were prepared for.
    const int n = std::min(128, upTo - effectsDone);
    const size_t o = static_cast<size_t>(effectsDone);
    if (satOn) {
      for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < n; ++j) satIn[c][o + j] = dry[c][o + j];
      }
    }
    // Adds a processed bus, scaled by its smoothed return, to the
    // saturator's input or to the caller's buffers.
    const auto returnBus = [&](dsp::Processor& processor, std::vector<double>* bus, double& gain, double target) {
      const double* in[2] = {bus[0].data() + o, bus[1].data() + o};
      const dsp::InputBus input{in, 2};
      double* out[2] = {effectOut[0].data() + o, effectOut[1].data() + o};
      processor.process(&input, 1, out, 2, n);
      for (int j = 0; j < n; ++j) {
        gain += smoothing * (target - gain);
        if (satOn) {
          satIn[0][o + j] += out[0][j] * gain;
          satIn[1][o + j] += out[1][j] * gain;
        } else {
          left[o + j] = static_cast<float>(left[o + j] + out[0][j] * gain);
          right[o + j] = static_cast<float>(right[o + j] + out[1][j] * gain);
        }
      }
    };
    if (verbActive) returnBus(*verb, busVerb, verbGain, verbTarget);
    if (echoActive) returnBus(*echo, busEcho, echoGain, echoTarget);
    // Runs after both returns because it reuses effectOut, whose contents have by then been added
    // to satIn.
    if (satOn) {
      const double* in[2] = {satIn[0].data() + o, satIn[1].data() + o};
      const dsp::InputBus input{in, 2};
      double* out[2] = {effectOut[0].data() + o, effectOut[1].data() + o};
      saturator->process(&input, 1, out, 2, n);
      for (int j = 0; j < n; ++j) {
        left[o + j] = static_cast<float>(left[o + j] + out[0][j]);
        right[o + j] = static_cast<float>(right[o + j] + out[1][j]);
      }
    }
    effectsDone += n;
  }
}

void ZentDrums::renderVoices(int from, int to) {
  bool toVerb = false, toEcho = false;
  for (DrumVoice& v : voices) {
    if (!v.active) continue;
    toVerb = toVerb || v.verbSend > 0.0;
    toEcho = toEcho || v.echoSend > 0.0;
    int i = from;
    if (v.synthActive) {
      i = renderDrumVoice(v, dryLeft, dryRight, busVerb[0].data(), busVerb[1].data(), busEcho[0].data(),
                          busEcho[1].data(), from, to, rate);
    }
    // When the synthetic part ends inside the segment, the remaining samples still have to count
    // down the start delay and then the glide, as the sample layer depends on both. If it ends at
    // 40 of 64, this loop covers the other 24.
    for (; i < to; ++i) {
      if (v.startDelay > 0) {
        --v.startDelay;
      } else if (v.glideLeft > 0) {
        glideStep(v);
      } else {
        break;
      }
    }
  }
  const int n = to - from;
  for (int k = 0; k < kSampleVoices; ++k) {
    Player& p = players[k];
    if (!p.voice.active) continue;
    toVerb = toVerb || p.verbSend > 0.0;
    toEcho = toEcho || p.echoSend > 0.0;
    // Without sends the player adds straight to the dry signal. With them it goes through scratch
    // first, so the same samples can also be scaled onto the buses.
    if (p.verbSend <= 0.0 && p.echoSend <= 0.0) {
      p.voice.render(sources, sourceCount, dryLeft + from, dryRight + from, n, p.gainLeft, p.gainRight);
      continue;
    }
    std::fill_n(scratch[0].data(), n, 0.0f);
    std::fill_n(scratch[1].data(), n, 0.0f);
    p.voice.render(sources, sourceCount, scratch[0].data(), scratch[1].data(), n, p.gainLeft, p.gainRight);
    for (int j = 0; j < n; ++j) {
      const size_t at = static_cast<size_t>(from + j);
      const double l = scratch[0][static_cast<size_t>(j)], r = scratch[1][static_cast<size_t>(j)];
      dryLeft[at] = static_cast<float>(dryLeft[at] + l);
      dryRight[at] = static_cast<float>(dryRight[at] + r);
      if (p.verbSend > 0.0) {
        busVerb[0][at] += l * p.verbSend;
        busVerb[1][at] += r * p.verbSend;
      }
      if (p.echoSend > 0.0) {
        busEcho[0][at] += l * p.echoSend;
        busEcho[1][at] += r * p.echoSend;
      }
    }
  }
  // Done after the players have rendered, so a sample that ended in this segment frees its voice
  // now. A voice lives while its sample, its synthetic part or a pending start remains.
  for (DrumVoice& v : voices) {
    if (!v.active) continue;
    if (v.player >= 0 && !players[v.player].voice.active) v.player = -1;
    v.active = v.player >= 0 || v.synthActive || v.samplePending;
  }
  // Input anywhere in a 128-frame block counts as lasting to the block's end: at clock 300 the
  // mark is 384. The tail then starts at the same point however the block was divided.
  const int64_t next = (clock / 128 + 1) * 128;
  if (toVerb) lastVerbInput = next;
  if (toEcho) lastEchoInput = next;
}

// Adds to the caller's buffers without clearing them, and renders no more frames than prepare made
// room for. Events are expected in frame order; those at or past the end are applied after the
// last segment and sound from the next call.
void ZentDrums::render(const NoteEvent* events, int eventCount, float* left, float* right, int frames) {
  if (!players) return;
  frames = std::min(frames, static_cast<int>(dry[0].size()));
  dryLeft = satOn ? dry[0].data() : left;
  dryRight = satOn ? dry[1].data() : right;
  const size_t count = static_cast<size_t>(std::max(frames, 0));
  if (satOn) {
    std::fill_n(dry[0].data(), count, 0.0f);
    std::fill_n(dry[1].data(), count, 0.0f);
  }
  for (int c = 0; c < 2; ++c) {
    std::fill_n(busVerb[c].data(), count, 0.0);
    std::fill_n(busEcho[c].data(), count, 0.0);
  }
  effectsDone = 0;
  int e = 0;
  int pos = 0;
  while (true) {
    while (e < eventCount && events[e].frame <= pos) apply(events[e++]);
    if (pos >= frames) break;
    if (clock % 128 == 0 && clock != lastSettingsClock) {
      // Frames before this boundary must go through the effects under the old settings, so this
      // comes before sendSettings.
      runEffects(pos, left, right);
      sendSettings();
      lastSettingsClock = clock;
    }
    for (DrumVoice& v : voices) {
      if (v.active && v.samplePending && v.startDelay == 0) startSample(v);
    }
    // A segment never crosses a multiple of 128 on the clock: at clock 200 at most 56 frames
    // remain.
    int end = std::min(frames, pos + static_cast<int>(128 - clock % 128));
    // The lower bound of pos + 1 keeps the loop moving forward.
    if (e < eventCount) end = std::min(end, std::max(events[e].frame, pos + 1));
    bool linked = false;
    for (DrumVoice& v : voices) {
      if (!v.active) continue;
      // Ending the segment where the delay runs out lets the sample start on its exact frame in
      // the next pass.
      if (v.samplePending) end = static_cast<int>(std::min<int64_t>(end, pos + v.startDelay));
      if (v.player >= 0 && players[v.player].voice.active) linked = true;
    }
    // While a voice drives a sample, segments also stop at multiples of 16, where the speed is
    // refreshed from the voice's glide.
    if (linked) {
      end = std::min(end, pos + static_cast<int>(16 - clock % 16));
      if (clock % 16 == 0) {
        for (DrumVoice& v : voices) {
          if (v.active && v.player >= 0 && players[v.player].voice.active)
            players[v.player].voice.step = std::max(0.0, v.samplePitch * v.glideRatio);
        }
      }
    }
    renderVoices(pos, end);
    clock += end - pos;
    pos = end;
  }
  while (e < eventCount) apply(events[e++]);
  runEffects(frames, left, right);
}

// Takes over the sounding state of an engine of the same kind and rate, both prepared; otherwise
// it does nothing and this engine starts silent.
void ZentDrums::adoptStateFrom(const NoteEngine& previous) {
  const auto* other = dynamic_cast<const ZentDrums*>(&previous);
  if (other == nullptr || other == this || other->rate != rate || !other->players || !players) return;
  std::copy(std::begin(other->voices), std::end(other->voices), std::begin(voices));
  for (int k = 0; k < kSampleVoices; ++k) {
    Player& mine = players[k];
    const Player& theirs = other->players[k];
    mine.voice.copyStateFrom(theirs.voice);
    mine.serial = theirs.serial;
    mine.gainLeft = theirs.gainLeft;
    mine.gainRight = theirs.gainRight;
    mine.verbSend = theirs.verbSend;
    mine.echoSend = theirs.echoSend;
    const EngineSample& s = theirs.voice.sample;
    // Sample lists may differ between the engines, so a player goes on only if its source and
    // range also appear in this engine's list.
    const bool known = std::any_of(samples.begin(), samples.end(), [&](const EngineSample& m) {
      return m.source == s.source && m.start == s.start && m.end == s.end;
    });
    if (!known) mine.voice.active = false;
  }
  serialCounter = other->serialCounter;
  std::copy(std::begin(other->robin), std::end(other->robin), std::begin(robin));
  noteRandom = other->noteRandom;
  clock = other->clock;
  stamps = other->stamps;
  overflows = other->overflows;
  // These records describe the processors swapped in below, so they have to move with them;
  // otherwise changed settings might not be sent.
  std::copy(std::begin(other->sentValues), std::end(other->sentValues), std::begin(sentValues));
  verbActive = other->verbActive;
  echoActive = other->echoActive;
  lastVerbInput = other->lastVerbInput;
  lastEchoInput = other->lastEchoInput;
  verbGain = other->verbGain;
  echoGain = other->echoGain;
  // The tails carry on: the retiring engine gets this engine's processors.
  auto& retiring = const_cast<ZentDrums&>(*other);
  // Swapping leaves the other engine with valid processors and frees nothing here.
  std::swap(verb, retiring.verb);
  std::swap(echo, retiring.echo);
  std::swap(saturator, retiring.saturator);
  // Makes the next boundary compare this engine's own settings with those the adopted processors
  // last received.
  lastSettingsClock = -1;
}

}  // namespace zent::instruments
