// Events into voices: chords, strum, the arpeggiator, key and velocity
// zones, mono layers, slides and the polyphony limit.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/instruments/one/zent_one.h"

namespace zent::instruments {

namespace {

// Turns incoming events into voices and keeps the timed work that follows from them. A note on is
// widened to a chord by noteOn, whose keys start at once, join the arpeggiator or wait in the
// strum queue. runScheduler then handles whatever is due at engineClock, and earliestDue tells
// when the next work falls. Both routes end in startNote, which offers the key to each layer and
// starts a voice or retunes the layer's mono voice. The note id ties these stages together, so one
// note off can clear queued notes, held arpeggiator notes and sounding voices.
constexpr int8_t kChordShapes[16][7] = {
    {3, 0, 4, 7},       {3, 0, 3, 7},        {4, 0, 4, 7, 10},  {4, 0, 4, 7, 11},
    {4, 0, 3, 7, 10},   {3, 0, 2, 7},        {3, 0, 5, 7},      {4, 0, 4, 7, 14},
    {5, 0, 4, 7, 10, 14}, {5, 0, 3, 7, 10, 14}, {3, 0, 3, 6},   {3, 0, 4, 8},
    {3, 0, 7, 12},      {4, 0, 4, 7, 9},     {4, 0, 3, 7, 9},   {6, 0, 3, 7, 10, 14, 17},
};  // count, then the offsets

constexpr int8_t kScales[7][7] = {
    {0, 2, 4, 5, 7, 9, 11}, {0, 2, 3, 5, 7, 8, 10}, {0, 2, 3, 5, 7, 9, 10}, {0, 2, 4, 5, 7, 9, 10},
    {0, 2, 3, 5, 7, 8, 11}, {0, 1, 3, 5, 7, 8, 10}, {0, 2, 4, 6, 7, 9, 11},
};

// value clamped to [low, high]; NaN reads as low.
double clampValue(double value, double low, double high) {
  return value > low ? (value < high ? value : high) : low;
}

// Stable ascending order of a few items by `before` (an insertion sort: no
// buffer, unlike std::stable_sort).
template <typename T, typename Before>
void sortSmall(T* x, int count, Before before) {
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && before(x[j], x[j - 1]); --j) std::swap(x[j - 1], x[j]);
}

void sortSmall(int* x, int count) {
  sortSmall(x, count, [](int a, int b) { return a < b; });
}

}  // namespace

void ZentOne::handleEvent(const NoteEvent& event) {
  switch (event.type) {
    case NoteOn:
      // The unsigned cast rejects negative keys together with those above 127.
      if (static_cast<uint32_t>(event.key) > 127) return;
      // A glide moves voices that are already held, and these keep their earlier note id. With
      // nothing to move, the event falls through to a normal note on.
      if (event.glide > 0.0 && slide(event.key, event.glide)) return;
      noteOn(event.key, event.noteId, clampValue(event.value, 0.0, 1.0));
      return;
    case NoteOff:
      noteOff(event.noteId);
      return;
    case PitchBend:
      // clampValue reads NaN as the low bound, which would throw the bend to -1, so NaN is ignored
      // instead.
      if (!std::isnan(event.value)) bend = clampValue(event.value, -1.0, 1.0);
      return;
    case Reset:
      reset();
      return;
    case Modulation:
      if (!std::isnan(event.value)) modWheel = clampValue(event.value, 0.0, 1.0);
      return;
    case Parameter:
      setParameter(static_cast<unsigned>(event.key), event.value);
      return;
    case NotePitch:
    case NotePressure:
    case NoteTimbre:
      if (std::isnan(event.value)) return;
      // Every active voice of the note is updated, across chord keys and layers, including voices
      // already in release.
      for (ZentOneVoice& voice : voices) {
        if (voice.active == 0 || voice.noteId != event.noteId) continue;
        if (event.type == NotePitch) {
          voice.notePitch = clampValue(event.value, -48.0, 48.0);
        } else if (event.type == NotePressure) {
          voice.notePressure = clampValue(event.value, 0.0, 1.0);
        } else {
          voice.noteTimbre = clampValue(event.value, 0.0, 1.0);
        }
      }
      return;
    default:
      return;
  }
}

// Queued strum notes go first, otherwise they would start after their key was let go. Voices
// started by the arpeggiator carry ids of their own, so they end by their gate and not here.
void ZentOne::noteOff(int64_t noteId) {
  int kept = 0;
  for (int i = 0; i < strumSize; ++i)
    if (strum[static_cast<size_t>(i)].noteId != noteId) strum[static_cast<size_t>(kept++)] = strum[static_cast<size_t>(i)];
  strumSize = kept;
  if (globals.arp) {
    kept = 0;
    for (int i = 0; i < arpSize; ++i)
      if (arpNotes[static_cast<size_t>(i)].noteId != noteId)
        arpNotes[static_cast<size_t>(kept++)] = arpNotes[static_cast<size_t>(i)];
    arpSize = kept;
  }
  releaseNote(noteId);
}

// Writes the chord's keys in ascending order and returns how many there are. notes has room for
// six, which the longest shape fills exactly, so chordSize must not exceed six.
int ZentOne::buildChord(int key, int notes[6]) const {
  int offsets[6];
  int count = 0;
  int base = key;
  const ZentOneGlobals& g = globals;
  // Chord 1 reads the shape {3, 0, 4, 7}, so key 60 becomes 60, 64, 67.
  if (g.chord >= 1 && g.chord <= 16) {
    const int8_t* shape = kChordShapes[g.chord - 1];
    count = shape[0];
    for (int i = 0; i < count; ++i) offsets[i] = shape[i + 1];
  } else if (g.chord == 17) {
    const int8_t* degree = kScales[g.scale];
    // The second modulo keeps the result in 0 to 11 when the key lies below g.key: key 0 with
    // g.key 2 gives 10.
    const int l = ((key - g.key) % 12 + 12) % 12;
    int pos = 0;
    // Finds the highest scale degree at or below the key, so a key outside the scale snaps
    // downward. In scale 0 with g.key 0, key 61 becomes base 60.
    for (int d = 0; d < 7; ++d)
      if (l >= degree[d]) pos = d;
    base = key - l + degree[pos];
    count = g.chordSize;
    for (int i = 0; i < count; ++i) {
      // Takes every second degree and adds an octave for each wrap past the seventh. In scale 0
      // from degree 1, three notes use degrees 1, 3, 5 and give offsets 0, 3, 7.
      const int t = pos + 2 * i;
      offsets[i] = degree[t % 7] + 12 * (t / 7) - degree[pos];
    }
  } else {
    offsets[0] = 0;
    count = 1;
  }
  // Raises the lowest notes by an octave, one per inversion, but leaves at least one in place. 0,
  // 4, 7 at inversion 1 becomes 4, 7, 12 after the sort.
  for (int i = 0; i < std::min(count - 1, static_cast<int>(g.inversion)); ++i) offsets[i] += 12;
  sortSmall(offsets, count);
  // Voicings pick notes by rank, so they need the sorted offsets. From 0, 4, 7, voicing 1 gives
  // -8, 0, 7, voicing 2 gives 0, 7, 16, and the remaining case gives -12, 4, 7. The second sort
  // restores the order that strumming relies on.
  if (count >= 3 && g.voicing != 0) {
    if (g.voicing == 1) {
      offsets[count - 2] -= 12;
    } else if (g.voicing == 2) {
      for (int i = 1; i < count; i += 2) offsets[i] += 12;
    } else {
      offsets[0] -= 12;
    }
    sortSmall(offsets, count);
  }
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const int note = base + offsets[i];
    // Notes outside 0 to 127 are dropped rather than folded back, so the result can be empty.
    if (note >= 0 && note <= 127) notes[kept++] = note;
  }
  return kept;
}

void ZentOne::addToArpeggiator(int key, int64_t noteId, double velocity) {
  // The first held note restarts the step grid at the current frame. The fixed seed makes the
  // random mode repeat the same sequence after each restart.
  if (arpSize == 0) {
    nextStepTime = static_cast<double>(engineClock);
    stepIndex = 0;
    arpRandom = 0x2545f491u;
  }
  // Notes beyond the capacity are dropped. The arrival number lets mode 4 play them in the order
  // they came.
  if (arpSize < kArpCapacity) arpNotes[static_cast<size_t>(arpSize++)] = {key, noteId, velocity, arrivalCounter++};
}

void ZentOne::noteOn(int key, int64_t noteId, double velocity) {
  int keys[6];
  int count = 1;
  keys[0] = key;
  if (globals.chord != 0) count = buildChord(key, keys);
  if (count == 0) return;
  if (globals.strumDown) std::reverse(keys, keys + count);
  // A strum of 0.02 s at 48000 Hz is 960 frames, so the third key starts 1920 frames after the
  // first. Times under half a frame round to zero, and the keys then start together.
  const double strumFrames = std::floor(globals.strum * rate + 0.5);
  const int64_t s = static_cast<int64_t>(strumFrames);
  for (int j = 0; j < count; ++j) {
    if (s >= 1 && j > 0) {
      if (strumSize < kStrumCapacity)
        strum[static_cast<size_t>(strumSize++)] = {engineClock + j * s, keys[j], noteId, velocity};
    } else if (globals.arp) {
      addToArpeggiator(keys[j], noteId, velocity);
    } else {
      startNote(keys[j], noteId, velocity);
    }
  }
}

// Prefers a released voice over a held one, then the one with the lowest start stamp. Voices
// already marked stolen are passed over; -1 means none is left.
int ZentOne::stealCandidate() const {
  int best = -1;
  for (int slot = 0; slot < kVoices; ++slot) {
    const ZentOneVoice& v = voices[static_cast<size_t>(slot)];
    if (v.active == 0 || v.stolen != 0) continue;
    if (best < 0) {
      best = slot;
      continue;
    }
    const ZentOneVoice& b = voices[static_cast<size_t>(best)];
    if (v.released != b.released ? v.released != 0 : v.startStamp < b.startStamp) best = slot;
  }
  return best;
}

// Must run before a voice is started, to make room for it. The victim is only marked and stays
// active, so it no longer counts towards the limit although its slot is still taken.
void ZentOne::applyPolyphonyLimit() {
  int sounding = 0;
  for (const ZentOneVoice& v : voices) sounding += v.active != 0 && v.stolen == 0;
  if (sounding < globals.voices) return;
  const int victim = stealCandidate();
  if (victim < 0) return;
  ZentOneVoice& v = voices[static_cast<size_t>(victim)];
  v.stolen = 1;
  MonoStack& stack = mono[static_cast<size_t>(v.layer)];
  // Forgetting the stolen voice makes the mono layer start a fresh one instead of retuning it.
  if (stack.voice == victim) stack.voice = -1;
}

void ZentOne::startNote(int key, int64_t noteId, double velocity) {
  // Scales velocity to 1 to 127 for the zone test: 0.5 gives 64, and 0 still counts as 1.
  const int v = std::clamp(static_cast<int>(std::floor(127.0 * velocity + 0.5)), 1, 127);
  for (int layerIndex = 0; layerIndex < kLayerCount; ++layerIndex) {
    const ZentOneLayer& L = layers[static_cast<size_t>(layerIndex)];
    // Zones are tested against the played key, before the layer's transposition.
    if (!L.on || key < L.keyLo || key > L.keyHi || v < L.velLo || v > L.velHi) continue;
    const double pitch = L.transpose + key;
    if (!L.mono) {
      applyPolyphonyLimit();
      startVoice(layerIndex, key, noteId, pitch, velocity);
      continue;
    }
    MonoStack& stack = mono[static_cast<size_t>(layerIndex)];
    // A full stack loses its oldest note, so the newest key is never refused.
    if (stack.count == kMonoCapacity) {
      std::move(stack.notes.begin() + 1, stack.notes.end(), stack.notes.begin());
      --stack.count;
    }
    stack.notes[static_cast<size_t>(stack.count++)] = {pitch, noteId, velocity, key};
    ZentOneVoice* held = stack.voice >= 0 ? &voices[static_cast<size_t>(stack.voice)] : nullptr;
    if (held == nullptr || held->active == 0 || held->released != 0 || held->stolen != 0 ||
        held->layer != layerIndex) {
      applyPolyphonyLimit();
      stack.voice = startVoice(layerIndex, key, noteId, pitch, velocity);
      continue;
    }
    // The held voice is retuned without calling startVoice. Clearing the ticks cancels a slide in
    // progress, and without glide the pitch jumps to the target. The expression values return to
    // neutral because they belonged to the previous note.
    held->targetPitch = pitch;
    held->glideTicksLeft = 0;
    if (L.glideCoefficient >= 1.0) held->pitch = pitch;
    held->noteId = noteId;
    held->key = key;
    held->notePitch = 0.0;
    held->notePressure = 0.0;
    held->noteTimbre = 0.5;
    lastPitch[static_cast<size_t>(layerIndex)] = pitch;
  }
}

void ZentOne::releaseNote(int64_t noteId) {
  for (ZentOneVoice& v : voices) {
    // Mono layers are left to the second loop, since their voice may have to return to another
    // held key.
    if (v.active != 0 && v.released == 0 && v.noteId == noteId && !layers[static_cast<size_t>(v.layer)].mono)
      releaseVoice(v);
  }
  for (int layerIndex = 0; layerIndex < kLayerCount; ++layerIndex) {
    const ZentOneLayer& L = layers[static_cast<size_t>(layerIndex)];
    if (!L.mono) continue;
    MonoStack& stack = mono[static_cast<size_t>(layerIndex)];
    int kept = 0;
    for (int i = 0; i < stack.count; ++i)
      if (stack.notes[static_cast<size_t>(i)].noteId != noteId)
        stack.notes[static_cast<size_t>(kept++)] = stack.notes[static_cast<size_t>(i)];
    stack.count = kept;
    if (stack.voice < 0) continue;
    ZentOneVoice& v = voices[static_cast<size_t>(stack.voice)];
    // Releasing a key that is not the sounding one only removes it from the stack.
    if (v.active == 0 || v.layer != layerIndex || v.noteId != noteId) continue;
    if (stack.count == 0) {
      if (v.released == 0) releaseVoice(v);
      stack.voice = -1;
      continue;
    }
    // Falls back to the most recent key still held: with 60 held and 64 played over it, letting go
    // of 64 returns the voice to 60.
    const MonoNote& top = stack.notes[static_cast<size_t>(stack.count - 1)];
    v.targetPitch = top.pitch;
    v.glideTicksLeft = 0;
    if (L.glideCoefficient >= 1.0) v.pitch = top.pitch;
    v.noteId = top.noteId;
    v.key = top.key;
    lastPitch[static_cast<size_t>(layerIndex)] = top.pitch;
  }
}

bool ZentOne::slide(int key, double seconds) {
  // A tick count in 64 bits: a day-long slide at 768 kHz needs 4.1e9 ticks.
  const double whole = std::floor(seconds * rate / 16.0 + 0.5);
  // A slide of 0.1 s at 48000 Hz is 300 ticks, and very short ones take one tick, which keeps the
  // later division valid. The cap avoids converting a value too large for 64 bits.
  const int64_t ticks = whole >= 1.0 ? (whole < 0x1p62 ? static_cast<int64_t>(whole) : int64_t{1} << 62) : 1;
  bool moved = false;
  for (int layerIndex = 0; layerIndex < kLayerCount; ++layerIndex) {
    const ZentOneLayer& L = layers[static_cast<size_t>(layerIndex)];
    if (!L.on) continue;
    int newest = -1;
    for (int slot = 0; slot < kVoices; ++slot) {
      const ZentOneVoice& v = voices[static_cast<size_t>(slot)];
      if (v.active == 0 || v.released != 0 || v.stolen != 0 || v.layer != layerIndex) continue;
      // Only the latest held voice of a layer slides; older ones keep their pitch.
      if (newest < 0 || v.startStamp > voices[static_cast<size_t>(newest)].startStamp) newest = slot;
    }
    if (newest < 0) continue;
    ZentOneVoice& v = voices[static_cast<size_t>(newest)];
    const double target = L.transpose + key;
    v.targetPitch = target;
    v.glideStep = (target - v.pitch) / static_cast<double>(ticks);
    v.glideTicksLeft = ticks;
    lastPitch[static_cast<size_t>(layerIndex)] = target;
    MonoStack& stack = mono[static_cast<size_t>(layerIndex)];
    // The stack entry follows the slide, so a later return to this note lands on the new pitch.
    for (int i = 0; i < stack.count; ++i)
      if (stack.notes[static_cast<size_t>(i)].noteId == v.noteId) stack.notes[static_cast<size_t>(i)].pitch = target;
    moved = true;
  }
  return moved;
}

// Strum notes go first so that those joining the arpeggiator can sound in a step due now. Releases
// precede the steps, so a gate ending on a step lets go before the next note starts.
void ZentOne::runScheduler() {
  int kept = 0;
  for (int i = 0; i < strumSize; ++i) {
    const StrumNote note = strum[static_cast<size_t>(i)];
    if (note.due > engineClock) {
      strum[static_cast<size_t>(kept++)] = note;
      continue;
    }
    if (globals.arp) {
      addToArpeggiator(note.key, note.noteId, note.velocity);
    } else {
      startNote(note.key, note.noteId, note.velocity);
    }
  }
  strumSize = kept;
  // The index stays put after a removal because the next entry has moved into its place.
  for (int i = 0; i < arpReleaseSize;) {
    if (arpReleases[static_cast<size_t>(i)].due > engineClock) {
      ++i;
      continue;
    }
    const int64_t noteId = arpReleases[static_cast<size_t>(i)].noteId;
    std::move(arpReleases.begin() + i + 1, arpReleases.begin() + arpReleaseSize, arpReleases.begin() + i);
    --arpReleaseSize;
    releaseNote(noteId);
  }
  // Catches up on several steps if the clock has passed them. The loop ends because each step
  // moves nextStepTime forward, which needs a positive step length.
  if (globals.arp)
    while (arpSize > 0 && nextStepTime <= static_cast<double>(engineClock)) arpStep();
}

void ZentOne::arpStep() {
  ArpNote notes[kArpCapacity];
  int count = 0;
  for (int i = 0; i < arpSize; ++i) {
    const ArpNote& note = arpNotes[static_cast<size_t>(i)];
    bool seen = false;
    // A key held under several ids plays once per cycle, using its first entry.
    for (int j = 0; j < count && !seen; ++j) seen = notes[j].key == note.key;
    if (!seen) notes[count++] = note;
  }
  if (globals.arpMode == 4) {
    sortSmall(notes, count, [](const ArpNote& a, const ArpNote& b) { return a.arrival < b.arrival; });
  } else {
    sortSmall(notes, count, [](const ArpNote& a, const ArpNote& b) { return a.key < b.key; });
  }
  // Even steps are lengthened and odd ones shortened by the same share, so a pair keeps its total:
  // swing 0.2 on 6000 frames gives 7200 and 4800.
  const double w = stepIndex % 2 == 0 ? globals.arpSwing : -globals.arpSwing;
  const double stepLength = (1.0 + w) * globals.arpStepFrames;
  const int64_t gate = std::max<int64_t>(1, static_cast<int64_t>(std::floor(globals.arpGate * stepLength)));
  const int64_t E = static_cast<int64_t>(count) * globals.arpOctaves;
  const auto play = [&](int64_t q) {
    // Positions run through the notes and then repeat an octave up: with three notes, position 4
    // is the second note plus 12. Keys above 127 stay silent but still use up their step.
    const int key = notes[q % count].key + 12 * static_cast<int>(q / count);
    if (key > 127) return;
    // The complement turns counter values 0, 1, 2 into -1, -2, -3, which keeps these ids apart
    // from non-negative note ids.
    const int64_t noteId = ~arpCounter++;
    startNote(key, noteId, notes[q % count].velocity);
    // When the queue is full, the oldest entry is released early, so its voice is not left without
    // a release.
    if (arpReleaseSize == kArpCapacity) {
      const int64_t oldest = arpReleases[0].noteId;
      std::move(arpReleases.begin() + 1, arpReleases.end(), arpReleases.begin());
      --arpReleaseSize;
      releaseNote(oldest);
    }
    arpReleases[static_cast<size_t>(arpReleaseSize++)] = {engineClock + gate, noteId};
  };
  const int64_t n = stepIndex;
  switch (globals.arpMode) {
    case 1:
      play(E - 1 - n % E);
      break;
    case 2: {
      // Goes up and back without repeating either end: four positions give a cycle of six, 0 1 2 3
      // 2 1. A single position needs a cycle of one to avoid a modulo by zero.
      const int64_t G = E < 2 ? 1 : 2 * E - 2;
      const int64_t m = n % G;
      play(m < E ? m : G - m);
      break;
    }
    case 3:
      arpRandom = one::xorshift(arpRandom);
      play(static_cast<int64_t>(arpRandom % static_cast<uint32_t>(E)));
      break;
    case 5:
      for (int64_t q = 0; q < E; ++q) play(q);
      break;
    default:
      play(n % E);
      break;
  }
  // Adds to the planned time and not to the clock, so fractions of a frame carry over and the
  // tempo does not drift.
  nextStepTime += stepLength;
  ++stepIndex;
}

int64_t ZentOne::earliestDue() const {
  int64_t due = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < strumSize; ++i) due = std::min(due, strum[static_cast<size_t>(i)].due);
  for (int i = 0; i < arpReleaseSize; ++i) due = std::min(due, arpReleases[static_cast<size_t>(i)].due);
  // Rounds up because a step at 100.25 is first due at frame 101 in runScheduler's comparison.
  // With nothing pending, the largest 64-bit value is returned.
  if (globals.arp && arpSize > 0) due = std::min(due, static_cast<int64_t>(std::ceil(nextStepTime)));
  return due;
}

}  // namespace zent::instruments
