/*
 * Plays sample slots through a fixed pool of voices and bends them with held performance keys.
 * render walks the block in stretches that end at an event or at a 16-frame boundary of
 * frameCounter: due events are applied first, then controlStep updates speeds, gain and filter
 * targets on a boundary, then renderStretch mixes the voices, filters the sum and ramps the gain.
 * Key state lives in keyStamp, where 0 means released and a larger number means pressed later. The
 * samples must be set before prepare, which sizes the tail from them and makes the voices that
 * render needs.
 */
#include "engine/instruments/loops/zent_loops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <string_view>

namespace zent::instruments {

namespace {

// Filled by position as name, default, low, high, whole.
struct Row {
  std::string_view name;
  double defaultValue;
  double low;
  double high;
  bool whole;
};

constexpr Row kGlobalRows[ZentLoops::kGlobals] = {
    {"bpm", 120, 20, 999, false},      {"gain", 0, -60, 12, false},        {"velocity", 0.5, 0, 1, false},
    {"pitch", 0, -24, 24, true},       {"lowpass", 600, 100, 8000, false}, {"highpass", 1500, 100, 8000, false},
    {"tape", 1, 0.125, 4, false},
};

// The enumerators are positions in kSlotRows, so the two lists must keep the same order.
enum SlotParameter { Sample, Mode, Beats, Tune, Fine, Gain, Pan, AttackTime, ReleaseTime, Reverse, Choke };

constexpr Row kSlotRows[ZentLoops::kSlotParameters] = {
    {"sample", -1, -1, 1023, true}, {"mode", 0, 0, 3, true},          {"beats", 4, 0, 64, false},
    {"tune", 0, -24, 24, true},     {"fine", 0, -100, 100, false},    {"gain", 0, -60, 12, false},
    {"pan", 0, -1, 1, false},       {"attack", 0.002, 0.001, 5, false}, {"release", 0.03, 0.001, 10, false},
    {"reverse", 0, 0, 1, true},     {"choke", 0, 0, 8, true},
};

// Positions in kGlobalRows, in the same order.
enum Global { Bpm, GainDb, VelocityAmount, Pitch, Lowpass, Highpass, TapeBeats };

// Globals come first, then one block of 11 per slot. Index 18 gives (18 - 7) % 11 = 0, which is
// "sample", here of slot 1.
const Row& rowOf(int index) {
  return index < ZentLoops::kGlobals ? kGlobalRows[index]
                                     : kSlotRows[(index - ZentLoops::kGlobals) % ZentLoops::kSlotParameters];
}

// A filled-in state-variable filter step (trapezoidal, damping k).
struct Svf {
  // Coefficients for one cutoff, shared by both channels. g is the tangent of pi * cutoff / rate,
  // as set in controlStep.
  double a1, a2, a3;
  static Svf of(double g, double k) {
    const double a1 = 1.0 / (1.0 + g * (g + k));
    return {a1, g * a1, g * g * a1};
  }
};

// Used both to build the coefficients and to form the highpass output in renderStretch; the two
// uses must have the same value.
constexpr double kDamping = 1.25;

// One sample through a state-variable filter; band and low outputs.
inline void svfStep(const Svf& f, double& ic1, double& ic2, double in, double& band, double& low) {
  // Both outputs are computed from the old states, so ic1 and ic2 may only be updated after them.
  const double h = in - ic2;
  band = f.a1 * ic1 + f.a2 * h;
  low = ic2 + f.a2 * ic1 + f.a3 * h;
  ic1 = 2.0 * band - ic1;
  ic2 = 2.0 * low - ic2;
}

}  // namespace

ZentLoops::ZentLoops() = default;
ZentLoops::~ZentLoops() = default;

double ZentLoops::parameter(int index) const {
  return index >= 0 && index < kParameters ? parameters[index] : 0.0;
}

void ZentLoops::setParameter(int index, double value) {
  // Dropping -1 here lets prepare pass on the result of parameterIndex for an unknown name without
  // a check.
  if (index < 0 || index >= kParameters) return;
  const Row& row = rowOf(index);
  if (!std::isfinite(value)) {
    parameters[index] = row.defaultValue;
    return;
  }
  value = std::clamp(value, row.low, row.high);
  // Rounds halves upward, so -2.5 becomes -2.
  parameters[index] = row.whole ? std::floor(value + 0.5) : value;
}

std::vector<NoteEngineParameter> ZentLoops::listParameters() {
  std::vector<NoteEngineParameter> list;
  for (int index = 0; index < kParameters; ++index) {
    const Row& row = rowOf(index);
    std::string name(row.name);
    if (index >= kGlobals) name = "s" + std::to_string((index - kGlobals) / kSlotParameters) + "." + name;
    list.push_back({name, row.defaultValue, row.low, row.high, row.whole, true});
  }
  return list;
}

int ZentLoops::parameterIndex(const char* name, size_t length) const {
  if (name == nullptr) return -1;
  const std::string_view text(name, length);
  for (int i = 0; i < kGlobals; ++i) {
    if (text == kGlobalRows[i].name) return i;
  }
  // Globals were tried first, so what remains must be a slot name. "s12.tune" gives slot 12 and
  // row 3, index 7 + 12 * 11 + 3 = 142.
  if (text.size() < 3 || text[0] != 's') return -1;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot > 3) return -1;
  int slot = 0;
  for (size_t i = 1; i < dot; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    slot = slot * 10 + (text[i] - '0');
  }
  // Refuses "s05.tune" as a second spelling of "s5.tune", and slots beyond the last.
  if ((dot == 3 && text[1] == '0') || slot >= kSlots) return -1;
  const std::string_view rest = text.substr(dot + 1);
  for (int p = 0; p < kSlotParameters; ++p) {
    if (rest == kSlotRows[p].name) return kGlobals + slot * kSlotParameters + p;
  }
  return -1;
}

bool ZentLoops::setSamples(const std::vector<EngineSample>& list, std::string& error) {
  try {
    samples = list;
  } catch (const std::bad_alloc&) {
    error = "zent-loops: not enough memory";
    return false;
  }
  return true;
}

void ZentLoops::bindSources(const engine::Source* list, size_t count) {
  // Only the pointer is kept, so the array must stay alive for as long as render may use it.
  sources = list;
  sourceCount = count;
}

size_t ZentLoops::preparedBytes(int, const std::vector<EngineParameter>&, double) const {
  return kVoices * sizeof(LoopVoice);
}

bool ZentLoops::prepare(int maxFrames, const std::vector<EngineParameter>& given, std::string& error,
                        double sampleRate) {
  // The negated comparison also rejects a NaN rate, which a plain "<= 0" test would let through.
  if (!(maxFrames > 0) || !(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
    error = "zent-loops: a rate and a block are needed";
    return false;
  }
  rate = sampleRate;
  for (int i = 0; i < kParameters; ++i) parameters[i] = rowOf(i).defaultValue;
  // Values are applied in list order, so the last of several entries with one name wins.
  for (const EngineParameter& p : given) setParameter(parameterIndex(p.name.data(), p.name.size()), p.value);
  try {
    voices = std::make_unique<LoopVoice[]>(kVoices);
  } catch (const std::bad_alloc&) {
    error = "zent-loops: not enough memory";
    return false;
  }
  // The tail is the largest need of the slots that have a sample, between 0.05 and 30 s. A
  // one-shot ignores note-off, so four times its length is added to its release: 48000 frames at
  // 48000 Hz with a release of 0.03 s give 4.03 s.
  tail = 0.05;
  for (int slot = 0; slot < kSlots; ++slot) {
    const double index = slotValue(slot, Sample);
    if (index < 0 || index >= static_cast<double>(samples.size())) continue;
    const EngineSample& s = samples[static_cast<size_t>(index)];
    double t = slotValue(slot, ReleaseTime);
    if (slotValue(slot, Mode) == 1) t += 4.0 * static_cast<double>(s.end - s.start) / rate;
    tail = std::max(tail, std::min(t, 30.0));
  }
  // Must follow the parameters, because the starting gain is taken from them. The clock values
  // below make the first rendered frame run a control step.
  restPerformance();
  frameCounter = 0;
  lastControlFrame = -1;
  return true;
}

// Silences the voices and releases the performance keys. Parameters, bend, modulation and the
// frame clock are kept, so a reset does not shift the 16-frame grid.
void ZentLoops::restPerformance() {
  if (voices) {
    for (int i = 0; i < kVoices; ++i) voices[i].voice.active = false;
  }
  std::memset(keyStamp, 0, sizeof keyStamp);
  rollIndex = -1;
  reverseLatch = false;
  tape = 1.0;
  gatePosition = 0;
  lowpassCutoff = 20000.0;
  highpassCutoff = 20.0;
  filterActive = false;
  lowpassState[0] = lowpassState[1] = SvfState{};
  highpassState[0] = highpassState[1] = SvfState{};
  // Setting both ends of the ramp to the same gain avoids a glide from an older level.
  previousGain = currentGain = std::pow(10.0, parameters[GainDb] / 20.0);
}

void ZentLoops::reset() { restPerformance(); }

bool ZentLoops::isActive() const {
  if (!voices) return false;
  for (int i = 0; i < kVoices; ++i) {
    if (voices[i].voice.active) return true;
  }
  return false;
}

// Finds the key pressed last among those still held. Released keys have stamp 0 and can never pass
// the strict comparison. Both bounds must lie within 36 to 59, the range keyStamp covers.
int ZentLoops::latestHeld(int from, int to) const {
  int best = -1;
  uint64_t stamp = 0;
  for (int key = from; key <= to; ++key) {
    if (keyStamp[key - 36] > stamp) {
      stamp = keyStamp[key - 36];
      best = key;
    }
  }
  return best;
}

// Combines all that affects a voice's speed into one step. If several transpose keys are held, the
// latest one counts.
double ZentLoops::stepOf(const LoopVoice& v) const {
  const int key = latestHeld(36, 47);
  // Keys 36 to 41 give 0 to +5 semitones and 42 to 47 give -6 to -1, so key 43 is 43 - 48 = -5.
  const double transpose = key < 0 ? 0.0 : key <= 41 ? key - 36 : key - 48;
  // A full bend of 1 is two semitones.
  const double semitones = 2.0 * bend + parameters[Pitch] + transpose;
  // Half and double speed cancel out when both keys are held.
  double speed = held(53) ? 0.5 : 1.0;
  if (held(54)) speed *= 2.0;
  return std::max(0.0, std::exp2(semitones / 12.0) * v.pitchRatio * speed * tape);
}

void ZentLoops::recomputeSteps() {
  for (int i = 0; i < kVoices; ++i) {
    if (voices[i].voice.active) voices[i].voice.step = stepOf(voices[i]);
  }
}

// Index 1 is one beat and each further index halves it. At 120 bpm and 48000 Hz, index 1 gives
// 24000 frames and index 4 gives 3000. The idle index -1 gives 0, which applyRoll then passes to
// the voices.
int64_t ZentLoops::rollFrames(int index) const {
  if (index < 1) return 0;
  const double beats = 1.0 / static_cast<double>(1 << (index - 1));
  return std::llround(beats * 60.0 / parameters[Bpm] * rate);
}

void ZentLoops::applyRoll() {
  const int64_t frames = rollFrames(rollIndex);
  for (int i = 0; i < kVoices; ++i) {
    if (voices[i].voice.active) voices[i].voice.setRoll(frames);
  }
}

void ZentLoops::setDirections() {
  for (int i = 0; i < kVoices; ++i) {
    LoopVoice& v = voices[i];
    // The inequality works as an exclusive or: while key 48 is held, a slot set to reverse plays
    // forward.
    if (v.voice.active) v.voice.setReverse((slotValue(v.slot, Reverse) > 0.5) != reverseLatch);
  }
}

void ZentLoops::apply(const NoteEvent& event) {
  switch (event.type) {
    case NoteOn:
      noteOn(event);
      break;
    case NoteOff:
      noteOff(event.noteId);
      break;
    case PitchBend:
      // NaN leaves the last bend in place; infinities are clamped to an end of the range.
      bend = std::isnan(event.value) ? bend : std::clamp(event.value, -1.0, 1.0);
      break;
    case Modulation:
      modulation = std::isnan(event.value) ? modulation : std::clamp(event.value, 0.0, 1.0);
      break;
    case Reset:
      restPerformance();
      break;
    case Parameter:
      // For this event type, key carries the parameter index.
      setParameter(event.key, event.value);
      break;
    default:
      break;
  }
}

void ZentLoops::noteOn(const NoteEvent& event) {
  const int key = event.key;
  if (key >= 60 && key <= 75) {
    slotNoteOn(key - 60, event);
    return;
  }
  if (key < 36 || key > 59) return;
  // The stamp must be written before the branches below, since recomputeSteps finds the transpose
  // key through it. Keys 53 to 57 need nothing more, as the next control step reads them.
  keyStamp[key - 36] = ++pressCounter;
  keyNoteId[key - 36] = event.noteId;
  if (key <= 47) {
    recomputeSteps();
  } else if (key == 48) {
    reverseLatch = true;
    setDirections();
  } else if (key <= 52) {
    rollIndex = key - 48;
    applyRoll();
  } else if (key >= 58) {
    // Restarts the gate cycle so that it begins with its open half at the press.
    gatePosition = 0;
  }
}

// Releases every voice started by this note, then at most one transpose key and one other
// performance key. One-shots (mode 1) play on.
void ZentLoops::noteOff(int32_t noteId) {
  for (int i = 0; i < kVoices; ++i) {
    LoopVoice& v = voices[i];
    if (v.voice.active && v.noteId == noteId && slotValue(v.slot, Mode) != 1) v.voice.release();
  }
  for (int key = 47; key >= 36; --key) {
    // keyNoteId keeps its old value after a release, so the held test is needed to ignore outdated
    // matches.
    if (held(key) && keyNoteId[key - 36] == noteId) {
      keyStamp[key - 36] = 0;
      recomputeSteps();
      break;
    }
  }
  for (int key = 59; key >= 48; --key) {
    if (!held(key) || keyNoteId[key - 36] != noteId) continue;
    keyStamp[key - 36] = 0;
    if (key == 48) {
      reverseLatch = false;
      setDirections();
    } else if (key <= 52) {
      // Returns to the latest roll key still held. With 49 held, pressing and releasing 51 brings
      // rollIndex back to 1; the voices are touched only when the index changes.
      const int latest = latestHeld(49, 52);
      const int next = latest < 0 ? -1 : latest - 48;
      if (next != rollIndex) {
        rollIndex = next;
        applyRoll();
      }
    }
    break;
  }
}

void ZentLoops::slotNoteOn(int slot, const NoteEvent& event) {
  const double index = slotValue(slot, Sample);
  if (index < 0 || index >= static_cast<double>(samples.size())) return;
  const int choke = static_cast<int>(slotValue(slot, Choke));
  for (int i = 0; i < kVoices; ++i) {
    LoopVoice& v = voices[i];
    // A new note fades the slot's own earlier voices whatever its choke group, and voices of other
    // slots only when both share a group above 0. This runs before a voice is chosen, so the new
    // one is not faded.
    if (v.voice.active && (v.slot == slot || (choke > 0 && slotValue(v.slot, Choke) == choke))) {
      v.voice.fadeOut(0.005);
    }
  }
  // A copy, because the loop fields are changed below for this note only.
  EngineSample sample = samples[static_cast<size_t>(index)];
  const int mode = static_cast<int>(slotValue(slot, Mode));
  // Modes 0 and 3 must loop. A sample without loop points loops over its whole range, with a fade
  // of at most half its length, the frames before its start, or 256: a start of 100 and an end of
  // 10000 give 100.
  if (mode == 0 || mode == 3) {
    if (sample.looped == 0) {
      sample.looped = 1;
      sample.loopStart = sample.start;
      sample.loopEnd = sample.end;
      sample.fade = std::min({(sample.end - sample.start) / 2, sample.start, int64_t{256}});
    }
  } else {
    sample.looped = 0;
  }
  double ratio = std::exp2((slotValue(slot, Tune) + slotValue(slot, Fine) / 100.0) / 12.0);
  const double beats = slotValue(slot, Beats);
  if (mode == 0 && beats > 0.0) {
    // Replaces the tune and fine ratio so the loop lasts the given beats. A loop of 96000 frames
    // over 4 beats at 48000 Hz gives 1.0 at 120 bpm and 0.5 at 60 bpm. It is worked out only here,
    // so a later tempo change does not alter a sounding voice's ratio.
    ratio = static_cast<double>(sample.loopEnd - sample.loopStart) / (beats * 60.0 / parameters[Bpm] * rate);
  }
  LoopVoice* chosen = nullptr;
  for (int i = 0; i < kVoices && chosen == nullptr; ++i) {
    if (!voices[i].voice.active) chosen = &voices[i];
  }
  // With all voices busy, the one started earliest is taken over and counted as an overflow.
  if (chosen == nullptr) {
    chosen = &voices[0];
    for (int i = 1; i < kVoices; ++i) {
      if (voices[i].startStamp < chosen->startStamp) chosen = &voices[i];
    }
    ++overflows;
  }
  LoopVoice& v = *chosen;
  v.slot = slot;
  v.sampleIndex = static_cast<int32_t>(index);
  v.noteId = event.noteId;
  v.pitchRatio = std::exp2(event.pitch / 12.0) * ratio;
  const double velocity = std::isnan(event.value) ? 0.0 : std::clamp(event.value, 0.0, 1.0);
  // The amount sets how far velocity lowers the gain. Velocity 0.5 with amount 0.5 gives 0.75, and
  // amount 0 always gives 1.
  v.velocityGain = 1.0 - (1.0 - velocity) * parameters[VelocityAmount];
  v.startStamp = ++voiceCounter;
  const VoiceEnvelope envelope{slotValue(slot, AttackTime), 0.0, 0.0, 1.0, slotValue(slot, ReleaseTime)};
  v.voice.start(sample, (slotValue(slot, Reverse) > 0.5) != reverseLatch, envelope, v.pitchRatio, 1.0, rate);
  // Replaces the plain ratio passed to start with one that includes bend, held keys and tape, so
  // the voice begins at the current speed. stepOf reads pitchRatio, which must be set by now.
  v.voice.step = stepOf(v);
  if (rollIndex >= 0) v.voice.setRoll(rollFrames(rollIndex));
}

void ZentLoops::controlStep() {
  lastControlFrame = static_cast<int64_t>(frameCounter);
  const double beat = 60.0 / parameters[Bpm] * rate;
  if (held(57)) {
    // Falls in a straight line from 1 to 0 over the tape beats: one beat at 120 bpm and 48000 Hz
    // is 24000 frames, or 1500 steps. After release it climbs back within 0.05 s.
    tape = std::max(0.0, tape - 16.0 / (parameters[TapeBeats] * beat));
  } else {
    tape = std::min(1.0, tape + 16.0 / (0.05 * rate));
  }
  // Comes after the tape update because each step is multiplied by it.
  recomputeSteps();
  double gate = 1.0;
  if (held(58) || held(59)) {
    // Key 58 repeats every half beat and 59 every quarter, the later press deciding. Each period
    // is open for its first half: at 120 bpm and 48000 Hz key 58 passes 6000 frames, then mutes
    // 6000.
    const double period = (latestHeld(58, 59) == 58 ? 0.5 : 0.25) * beat;
    gate = std::fmod(static_cast<double>(gatePosition), period) < period / 2.0 ? 1.0 : 0.0;
  }
  // The old target becomes the start of the next ramp, so gate and gain changes glide over 16
  // frames instead of jumping.
  previousGain = currentGain;
  currentGain = std::pow(10.0, parameters[GainDb] / 20.0) * gate * tape;

  double lowTarget = held(55) ? parameters[Lowpass] : 20000.0;
  // Modulation moves the cutoff down by ratio. With a lowpass of 600 Hz, 0.5 gives 20000 *
  // sqrt(0.03), about 3464 Hz, and 1 gives 600 Hz.
  if (modulation > 0.0) lowTarget = std::min(lowTarget, 20000.0 * std::pow(parameters[Lowpass] / 20000.0, modulation));
  const double highTarget = held(56) ? parameters[Highpass] : 20.0;
  const double k = std::exp(-16.0 / (0.04 * rate));
  // Smooths the logarithm of each cutoff with a time constant of 40 ms, so sweeps move evenly in
  // octaves.
  for (auto [cutoff, target] : {std::pair{&lowpassCutoff, lowTarget}, std::pair{&highpassCutoff, highTarget}}) {
    *cutoff = std::exp((std::log(*cutoff) - std::log(target)) * k + std::log(target));
    // The approach alone would never quite arrive. Snapping within 0.1 percent lets the exact
    // comparisons below turn the filter off.
    if (std::abs(*cutoff - target) <= 0.001 * target) *cutoff = target;
  }
  const bool wasActive = filterActive;
  filterActive = lowpassCutoff < 20000.0 || highpassCutoff > 20.0;
  // Clears the filter memory on switching off, so the next sweep does not start from old signal.
  if (wasActive && !filterActive) {
    lowpassState[0] = lowpassState[1] = SvfState{};
    highpassState[0] = highpassState[1] = SvfState{};
  }
  // The limit of 0.45 of the rate keeps the tangent's argument below pi / 2, where it would blow
  // up.
  lowpassG = std::tan(std::numbers::pi * std::min(lowpassCutoff, 0.45 * rate) / rate);
  highpassG = std::tan(std::numbers::pi * std::min(highpassCutoff, 0.45 * rate) / rate);
}

// frames must not exceed 16, the size of the scratch buffers; render keeps to this.
void ZentLoops::renderStretch(float* left, float* right, int frames) {
  std::fill_n(scratchLeft, frames, 0.0f);
  std::fill_n(scratchRight, frames, 0.0f);
  for (int i = 0; i < kVoices; ++i) {
    LoopVoice& v = voices[i];
    if (!v.voice.active) continue;
    // Constant-power panning scaled so that the centre has gain 1 on both sides; a full turn left
    // gives about 1.414 and 0.
    const double theta = (slotValue(v.slot, Pan) + 1.0) * std::numbers::pi / 4.0;
    const double g = std::pow(10.0, slotValue(v.slot, Gain) / 20.0) * v.velocityGain * std::numbers::sqrt2;
    v.voice.render(sources, sourceCount, scratchLeft, scratchRight, frames, std::cos(theta) * g,
                   std::sin(theta) * g);
  }
  const Svf low = Svf::of(lowpassG, kDamping);
  const Svf high = Svf::of(highpassG, kDamping);
  // The ramp position comes from the clock, not from the stretch. If an event splits 16 frames
  // into 5 and 11, the second stretch goes on at 6/16 of the ramp.
  const double phase = static_cast<double>(frameCounter % 16);
  const double slope = (currentGain - previousGain) / 16.0;
  for (int j = 0; j < frames; ++j) {
    double frame[2] = {scratchLeft[j], scratchRight[j]};
    if (filterActive) {
      for (int c = 0; c < 2; ++c) {
        double band, lowOut;
        svfStep(low, lowpassState[c].ic1, lowpassState[c].ic2, frame[c], band, lowOut);
        const double x = lowOut;
        svfStep(high, highpassState[c].ic1, highpassState[c].ic2, x, band, lowOut);
        // The highpass output is its input minus the damped band and the low output. It is fed
        // with the lowpass result, so the two filters run in series.
        frame[c] = x - kDamping * band - lowOut;
      }
    }
    const double gain = previousGain + (phase + j + 1.0) * slope;
    left[j] = static_cast<float>(left[j] + frame[0] * gain);
    right[j] = static_cast<float>(right[j] + frame[1] * gain);
  }
  gatePosition += frames;
  frameCounter += static_cast<uint64_t>(frames);
}

// Expects events in order of frame. Without a successful prepare there are no voices, and the
// buffers and events are left alone.
void ZentLoops::render(const NoteEvent* events, int eventCount, float* left, float* right, int frames) {
  if (!voices) return;
  int e = 0;
  int pos = 0;
  // Events due at a position are applied before its control step and audio, so a key counts from
  // its own frame. Events stamped past the block are applied after the loop, so none are lost.
  while (true) {
    while (e < eventCount && events[e].frame <= pos) apply(events[e++]);
    if (pos >= frames) break;
    if (frameCounter % 16 == 0 && static_cast<int64_t>(frameCounter) != lastControlFrame) controlStep();
    // Stops at the next 16-frame boundary: with the counter at 10, at most 6 frames are rendered.
    // The next line also stops at the next event.
    int stretch = std::min(static_cast<int>(16 - frameCounter % 16), frames - pos);
    if (e < eventCount) stretch = std::min(stretch, events[e].frame - pos);
    renderStretch(left + pos, right + pos, stretch);
    pos += stretch;
  }
  while (e < eventCount) apply(events[e++]);
}

// Takes over the playing state so sound continues across a change of engine, while parameters,
// samples and rate stay this engine's own. Another engine type, or either side without voices,
// leaves this engine as it is.
void ZentLoops::adoptStateFrom(const NoteEngine& previous) {
  const auto* other = dynamic_cast<const ZentLoops*>(&previous);
  if (other == nullptr || other == this || !other->voices || !voices) return;
  const auto same = [&](int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= samples.size() ||
        static_cast<size_t>(index) >= other->samples.size())
      return false;
    const EngineSample& a = samples[static_cast<size_t>(index)];
    const EngineSample& b = other->samples[static_cast<size_t>(index)];
    // An index may mean a different sample in the new list, so the source and range are compared
    // too.
    return a.source == b.source && a.start == b.start && a.end == b.end;
  };
  for (int i = 0; i < kVoices; ++i) {
    LoopVoice& v = voices[i];
    const LoopVoice& o = other->voices[i];
    v.slot = o.slot;
    v.sampleIndex = o.sampleIndex;
    v.noteId = o.noteId;
    v.pitchRatio = o.pitchRatio;
    v.velocityGain = o.velocityGain;
    v.startStamp = o.startStamp;
    v.voice.copyStateFrom(o.voice);
    // Must follow copyStateFrom, so that the copied state cannot set the voice active again.
    if (!same(o.sampleIndex)) v.voice.active = false;
  }
  std::memcpy(keyStamp, other->keyStamp, sizeof keyStamp);
  std::memcpy(keyNoteId, other->keyNoteId, sizeof keyNoteId);
  pressCounter = other->pressCounter;
  voiceCounter = other->voiceCounter;
  rollIndex = other->rollIndex;
  reverseLatch = other->reverseLatch;
  bend = other->bend;
  modulation = other->modulation;
  tape = other->tape;
  gatePosition = other->gatePosition;
  previousGain = other->previousGain;
  currentGain = other->currentGain;
  lowpassCutoff = other->lowpassCutoff;
  highpassCutoff = other->highpassCutoff;
  filterActive = other->filterActive;
  lowpassG = other->lowpassG;
  highpassG = other->highpassG;
  lowpassState[0] = other->lowpassState[0];
  lowpassState[1] = other->lowpassState[1];
  highpassState[0] = other->highpassState[0];
  highpassState[1] = other->highpassState[1];
  // Both clock values move together, which keeps the 16-frame grid and the gain ramp in step with
  // the previous engine.
  frameCounter = other->frameCounter;
  lastControlFrame = other->lastControlFrame;
}

}  // namespace zent::instruments
