// The built-in branch of an instrument track: the graph's synth and drum
// voices and the live keys on pools of built-in voices.
#include <algorithm>
#include <cmath>

#include "engine/instruments/track/instrument_track.h"

namespace zent::instruments {

namespace {

constexpr double kVibratoRadians = 34.55751918948772;  // 5.5 Hz
// Voices render in blocks of this many frames, aligned to multiples of it on their own timeline.
constexpr int64_t kBlock = 128;

// Rounds down for negative frames as well, so -1 belongs to the block at -128. The 10-second
// look-back in rebuildVoices can reach below zero.
int64_t blockOf(int64_t frame) { return frame >= 0 ? frame / kBlock * kBlock : -((-frame + kBlock - 1) / kBlock) * kBlock; }

int64_t nearestFrame(double seconds, double rate) { return static_cast<int64_t>(std::floor(seconds * rate + 0.5)); }

// The drum kind of a key on a drum channel, or 0 (synth).
uint8_t drumKind(int32_t key) {
  // Keys outside this range return 0, so even on a drum channel they play as pitched synth voices.
  if (key < 35 || key > 81) return 0;
  switch (key) {
    case 35: case 36: return 1;
    case 38: case 40: return 2;
    case 39: return 6;
    case 41: case 43: case 45: case 47: case 48: case 50: return 3;
    case 42: case 44: case 46: return 4;
    default: return 5;
  }
}

// Renders a voice over [from, from + frames) of its timeline in the 128-frame
// blocks that cover it and adds it at out[frame - from].
template <typename Factor>
void addVoice(Synth& voice, int64_t from, int32_t frames, float* left, float* right, SynthScratch& scratch,
              Factor factor) {
  const int64_t end = from + frames;
  // For from = 100 and 100 frames the blocks are 0 and 128. The first adds its samples 100 to 127
  // at left[0], the second its samples 0 to 71 at left[28]. The next call, from 200, asks for
  // block 128 again to get the rest.
  for (int64_t b = blockOf(from); b < end; b += kBlock) {
    // Bend and vibrato reach only voices of mode 0, and the factor is taken once per block at the
    // block's first frame.
    if (voice.mode == 0) {
      const float f = factor(b);
      voice.oscA.frequencyFactor = f;
      voice.oscB.frequencyFactor = f;
    }
    voice.render(b, scratch);
    const int64_t a = std::max(b, from), z = std::min(b + kBlock, end);
    const float* out = voice.out + (a - b);
    float* l = left + (a - from);
    const int64_t count = z - a;
    for (int64_t i = 0; i < count; ++i) l[i] += out[i];
    if (right != nullptr) {
      const float* outRight = voice.outRight + (a - b);
      float* r = right + (a - from);
      for (int64_t i = 0; i < count; ++i) r[i] += outRight[i];
    }
  }
}

// Removes the element at i keeping the order.
void eraseAt(std::vector<int32_t>& list, size_t i) { list.erase(list.begin() + static_cast<std::ptrdiff_t>(i)); }

}  // namespace

// Returns the scheduled voices to the free list without a release. They fall silent at once
// because rendering walks poolActive; key voices are not touched.
void InstrumentTrack::dropScheduled() {
  for (int32_t v : poolActive) poolFree.push_back(v);
  poolActive.clear();
}

// Describes a scheduled voice in keys frames so that voiceLimit can compare it with live key
// voices. With keysPosition 5000 and position 1000 the shift is 4000, and an offset of 1100
// becomes a start of 5100. kNever is passed on unshifted, since adding to it would destroy the
// marker.
void InstrumentTrack::setPoolSlot(int32_t voice, int32_t index, int64_t keysPosition, int64_t position) {
  const size_t i = static_cast<size_t>(index);
  const engine::InstrumentVoice& v = settings.voices[i];
  const int64_t shift = keysPosition >= 0 ? keysPosition - position : 0;
  VoiceSlot& slot = poolSlots[static_cast<size_t>(voice)];
  slot.group = v.kind == 0 ? 0 : 1;
  slot.start = offset[i] + shift;
  slot.rank = v.rank >= 0 ? v.rank : index;
  slot.end = slot.start + ringLength[i];
  slot.cut = stealFrame[i] == kNever ? kNever : stealFrame[i] + shift;
  // The limit is applied here only when a live key voice of the same group is still sounding at
  // this start.
  for (int32_t k : keyActive) {
    const KeySlot& other = keySlots[static_cast<size_t>(k)];
    if (other.group == slot.group && other.live && other.end > slot.start && other.cut > slot.start) {
      voiceLimit(slot.group, slot.start);
      break;
    }
  }
}

void InstrumentTrack::startScheduled(int32_t index, int64_t position, int64_t keysPosition) {
  int32_t voice = -1;
  if (!poolFree.empty()) {
    voice = poolFree.back();
    poolFree.pop_back();
  } else {
    // Counts a start that found no free voice, even if a finished voice can be taken over below.
    // If none has finished, the note is not played.
    ++droppedNotes;
    for (size_t i = 0; i < poolActive.size(); ++i) {
      if (pool[static_cast<size_t>(poolActive[i])].done != 0) {
        voice = poolActive[i];
        eraseAt(poolActive, i);
        break;
      }
    }
    if (voice < 0) return;
  }
  const engine::InstrumentVoice& v = settings.voices[static_cast<size_t>(index)];
  // Converts timeline seconds to the voices' clock, which does not jump back at a loop. At rate
  // 48000 with clock 96000 and position 48000, u is 1 second, so a note at 1.5 starts at 2.5. A
  // negative steal time means none and stays -1.
  const double u = static_cast<double>(clock - position) / rate;
  pool[static_cast<size_t>(voice)].start(v, settings.synth, *waves, *noise, settings.synth.level, v.time + u,
                                         v.steal >= 0.0 ? v.steal + u : -1.0, rate);
  // The voice has to be in poolActive before setPoolSlot, because voiceLimit counts from that list
  // and may take this very voice out again.
  poolActive.push_back(voice);
  if (settings.hasKeys) setPoolSlot(voice, index, keysPosition, position);
}

// Recreates the voices that would be sounding at p. The clock is set to p, so clock and timeline
// agree and the note times need no shift.
void InstrumentTrack::rebuildVoices(int64_t p, int64_t keysPosition) {
  clock = p;
  keysOffset = keysPosition >= 0 ? keysPosition - clock : 0;
  // A voice is rebuilt from at most the last 10 seconds before p.
  const int64_t earliest = blockOf(p - static_cast<int64_t>(std::floor(rate * 10.0)));
  const int64_t last = blockOf(p);
  for (int32_t index : order) {
    const size_t i = static_cast<size_t>(index);
    // order lists the voices by start frame, so nothing after this one can be sounding yet.
    if (startFrame[i] >= p) break;
    if (endFrame[i] <= p || poolFree.empty()) continue;
    const int32_t voice = poolFree.back();
    poolFree.pop_back();
    const engine::InstrumentVoice& v = settings.voices[i];
    Synth& synth = pool[static_cast<size_t>(voice)];
    synth.start(v, settings.synth, *waves, *noise, settings.synth.level, v.time, v.steal, rate);
    if (settings.hasKeys) setPoolSlot(voice, index, keysPosition, p);
    // Stops before the block that holds p, which addVoice renders itself. For p = 1000 the last
    // block rendered here is 768, and playback goes on with 896.
    for (int64_t b = std::max(blockOf(startFrame[i]), earliest); b < last; b += kBlock) synth.render(b, scratch);
    poolActive.push_back(voice);
  }
  voiceCursor = 0;
  while (voiceCursor < static_cast<int64_t>(order.size()) &&
         startFrame[static_cast<size_t>(order[static_cast<size_t>(voiceCursor)])] < p) {
    ++voiceCursor;
  }
}

bool InstrumentTrack::renderVoices(int64_t position, int32_t frames, bool rolling, int64_t loopStart, float* left,
                                   float* right, int64_t keysPosition) {
  const bool keys = settings.hasKeys && keysPosition >= 0;
  if (!rolling) {
    // Scheduled voices end with the transport, while live keys go on playing below.
    dropScheduled();
    lastEnd = -1;
    if (!keys) return false;
    applyKeyMessages(keysPosition, frames);
    return renderKeyVoices(keysPosition, frames, left, right);
  }
  if (position != lastEnd) {
    if (rebuildOnJump != nullptr && *rebuildOnJump == 1) {
      dropScheduled();
      rebuildVoices(position, keysPosition);
      lastEnd = position;
    } else {
      // On a wrap to the loop start the active voices ring on. They run on the clock, which this
      // branch leaves alone, so only the cursor goes back.
      if (lastEnd < 0 || position != loopStart) dropScheduled();
      voiceCursor = 0;
      while (voiceCursor < static_cast<int64_t>(order.size()) &&
             startFrame[static_cast<size_t>(order[static_cast<size_t>(voiceCursor)])] < position) {
        ++voiceCursor;
      }
    }
  }
  // Has to be up to date before messages and starts are handled, as voiceLimit uses it to turn
  // keys frames into clock frames. Key messages come before the scheduled starts so that
  // setPoolSlot sees the new key voices.
  keysOffset = keysPosition >= 0 ? keysPosition - clock : 0;
  if (keys) applyKeyMessages(keysPosition, frames);

  const int64_t end = position + frames;
  while (voiceCursor < static_cast<int64_t>(order.size())) {
    const int32_t index = order[static_cast<size_t>(voiceCursor)];
    if (startFrame[static_cast<size_t>(index)] >= end) break;
    ++voiceCursor;
    startScheduled(index, position, keysPosition);
  }

  float* r = stereo ? right : nullptr;
  const std::vector<double>& bend = settings.bend;
  const std::vector<double>& mod = settings.mod;
  const bool bendMod = bendModActive;
  // Takes a block's clock frame back to the timeline, where the bend and mod curves are defined.
  const int64_t shift = position - clock;
  for (int32_t v : poolActive) {
    addVoice(pool[static_cast<size_t>(v)], clock, frames, left, r, scratch, [&](int64_t b) {
      if (!bendMod) return 1.0f;
      const double t = static_cast<double>(b + shift) / rate;
      // Bend is in semitones, so 12 doubles the frequency. Full mod adds a vibrato of 40 cents
      // either way.
      double factor = std::exp2(curveValue(bend, t) / 12.0);
      const double m = curveValue(mod, t);
      if (m > 0.0) factor *= std::exp2(std::sin(t * kVibratoRadians) * m * 40.0 / 1200.0);
      return static_cast<float>(factor);
    });
  }
  const int64_t clockEnd = clock + frames;
  for (size_t i = 0; i < poolActive.size();) {
    const Synth& voice = pool[static_cast<size_t>(poolActive[i])];
    // A finished voice is kept until its last block has been played out. With lastBlock 128 and
    // clockEnd 200, frames 200 to 255 are still needed by the next call.
    if (voice.done != 0 && voice.lastBlock + kBlock <= clockEnd) {
      poolFree.push_back(poolActive[i]);
      eraseAt(poolActive, i);
    } else {
      ++i;
    }
  }
  if (keys) renderKeyVoices(keysPosition, frames, left, right);
  clock = clockEnd;
  lastEnd = end;
  return true;
}

void InstrumentTrack::applyKeyMessages(int64_t k, int32_t n) {
  takeQueued(k + n, [&](size_t i) {
    // The queue is still emptied when the keys are silent, so old messages do not sound later.
    if (settings.keysSilent) return;
    const int32_t message = queueMessages[i];
    // Late messages take effect at the first frame of this call.
    const int64_t f = std::max(queueFrames[i], k);
    const int32_t type = message & 0xF0;
    const int32_t channel = message & 0x0F;
    const int32_t first = (message >> 8) & 0x7F;
    const int32_t second = (message >> 16) & 0x7F;
    const bool noteOn = type == 0x90 && second > 0;
    const bool noteOff = type == 0x80 || (type == 0x90 && second == 0);
    ChannelState& ch = channels[static_cast<size_t>(channel)];
    if ((message & (1 << 24)) != 0) {
      if (noteOn) {
        startKeyVoice(first, second / 127.0, f, false, queueLengths[i], channel);
        ch.note = first;
        // Read back after the start, since the note may have found no voice or may have been
        // removed by the voice limit. The bend is set afterwards because startKeyVoice resets it
        // to 0.
        const int32_t voice = keyVoice[static_cast<size_t>(first)];
        if (voice >= 0 && ch.bend != 0.0) {
          keyVoiceBend[static_cast<size_t>(voice)] = ch.bend;
          bendKeyVoice(voice, f);
        }
      } else if (noteOff) {
        releaseKey(first, f);
        if (ch.note == first) ch.note = -1;
      } else if (type == 0xE0) {
        ch.bend = normalisedBend(message) * 48.0;
        const int32_t voice = ch.note >= 0 ? keyVoice[static_cast<size_t>(ch.note)] : -1;
        if (voice >= 0) {
          keyVoiceBend[static_cast<size_t>(voice)] = ch.bend;
          bendKeyVoice(voice, f);
        }
      }
      return;
    }
    if (type == 0xB0 && first == 1) {
      keysMod = second / 127.0;
    } else if (noteOn) {
      startKeyVoice(first, second / 127.0, f, channel == 9, queueLengths[i], channel);
    } else if (noteOff) {
      releaseKey(first, f);
    } else if (type == 0xE0) {
      keysBend = normalisedBend(message) * 2.0;
      // Covers the voices still held by a key; released ones keep the bend they had.
      for (int32_t voice : keyVoice) {
        if (voice >= 0) bendKeyVoice(voice, f);
      }
    }
  });
}

void InstrumentTrack::bendKeyVoice(int32_t voice, int64_t f) {
  // Adds the bend shared by the keys and the voice's own, both in semitones: 1 and 12 give 13.
  keyPool[static_cast<size_t>(voice)].bend(keysBend + keyVoiceBend[static_cast<size_t>(voice)],
                                           static_cast<double>(f) / rate);
}

void InstrumentTrack::startKeyVoice(int32_t key, double velocity, int64_t f, bool drum, int64_t length, int32_t) {
  // A length below 1 means the note lasts until its key is released. Pressing a key that still
  // holds a voice releases the old one first, so keyVoice never loses track of a held voice.
  const bool held = length < 1;
  if (held && keyVoice[static_cast<size_t>(key)] >= 0) releaseKey(key, f);
  engine::InstrumentVoice v;
  v.kind = drum || settings.keysDrums ? drumKind(key) : 0;
  v.freq = 440.0 * std::exp2((key - 69) / 12.0);
  v.velocity = velocity;
  v.placed = settings.keysPlaced ? 1 : 0;
  v.pan = 0.0;
  v.wide = settings.keysWide ? 1 : 0;
  v.duration = held ? 0.0 : static_cast<double>(length) / rate;
  v.time = static_cast<double>(f) / rate;

  int32_t voice = -1;
  if (!keyFree.empty()) {
    voice = keyFree.back();
    keyFree.pop_back();
  } else {
    ++droppedKeyNotes;
    for (size_t i = 0; i < keyActive.size(); ++i) {
      const int32_t candidate = keyActive[i];
      if (keyPool[static_cast<size_t>(candidate)].done == 0) continue;
      // A finished voice can still belong to a pressed key. That link is cut before reuse, or the
      // old key's release would end the new note.
      const int32_t holder = keySlots[static_cast<size_t>(candidate)].key;
      if (holder >= 0) keyVoice[static_cast<size_t>(holder)] = -1;
      voice = candidate;
      eraseAt(keyActive, i);
      break;
    }
    if (voice < 0) return;
  }
  KeySlot& slot = keySlots[static_cast<size_t>(voice)];
  slot.group = v.kind == 0 ? 0 : 1;
  slot.start = f;
  // Grows with each start, so among key voices with the same start frame the later one ranks as
  // younger.
  slot.rank = ++keyCounter;
  if (v.kind == 0) {
    // slot.end is the frame at which voiceLimit stops counting the voice. A timed note of 24000
    // frames at rate 48000 counts for 0.5 + 0.4 seconds, that is 43200 frames; a held one counts
    // until releaseKey sets an end.
    slot.end = held ? kNever : f + nearestFrame(static_cast<double>(length) / rate + 0.4, rate);
  } else {
    slot.end = f + nearestFrame(v.kind <= 3 ? 0.3 : 0.2, rate);
  }
  slot.cut = kNever;
  slot.key = held ? key : -1;
  slot.live = true;
  Synth& synth = keyPool[static_cast<size_t>(voice)];
  if (held || v.kind != 0) {
    synth.startHeld(v, settings.synth, *waves, *noise, settings.synth.level, v.time, rate);
  } else {
    synth.start(v, settings.synth, *waves, *noise, settings.synth.level, v.time, -1.0, rate);
  }
  keyActive.push_back(voice);
  if (held) {
    keyVoice[static_cast<size_t>(key)] = voice;
    keyVoiceBend[static_cast<size_t>(voice)] = 0.0;
    voiceLimit(slot.group, f);
    // voiceLimit may just have removed this voice and cleared its key, hence the second look at
    // keyVoice before bending.
    if (v.kind == 0 && keysBend != 0.0 && keyVoice[static_cast<size_t>(key)] == voice) bendKeyVoice(voice, f);
  } else {
    voiceLimit(slot.group, f);
  }
}

void InstrumentTrack::releaseKey(int32_t key, int64_t f) {
  const int32_t voice = keyVoice[static_cast<size_t>(key)];
  if (voice < 0) return;
  // The key lets go at once, so a repeated release does nothing, while the voice stays in
  // keyActive to ring out. Drum slots keep the fixed end set at their start.
  keyVoice[static_cast<size_t>(key)] = -1;
  KeySlot& slot = keySlots[static_cast<size_t>(voice)];
  slot.key = -1;
  Synth& synth = keyPool[static_cast<size_t>(voice)];
  const double at = static_cast<double>(f) / rate;
  synth.release(at);
  if (slot.group == 0) slot.end = std::min(slot.end, nearestFrame(std::max(synth.startTime, at) + 0.4, rate));
}

bool InstrumentTrack::renderKeyVoices(int64_t k, int32_t n, float* left, float* right) {
  const bool any = !keyActive.empty();
  if (!any) return false;
  float* r = stereo ? right : nullptr;
  const double mod = keysMod;
  for (int32_t v : keyActive) {
    addVoice(keyPool[static_cast<size_t>(v)], k, n, left, r, scratch, [&](int64_t b) {
      if (mod <= 0.0) return 1.0f;
      const double t = static_cast<double>(b) / rate;
      return static_cast<float>(std::exp2(std::sin(t * kVibratoRadians) * mod * 40.0 / 1200.0));
    });
  }
  for (size_t i = 0; i < keyActive.size();) {
    const int32_t v = keyActive[i];
    const Synth& voice = keyPool[static_cast<size_t>(v)];
    // Unlike scheduled voices, one that is still linked to a pressed key is not freed even when
    // finished, because keyVoice still refers to it.
    if (voice.done != 0 && voice.lastBlock + kBlock <= k + n && keySlots[static_cast<size_t>(v)].key < 0) {
      keyFree.push_back(v);
      eraseAt(keyActive, i);
    } else {
      ++i;
    }
  }
  return any;
}

// Counts the voices of a group sounding at keys frame a and, above 32 synth or 48 drum voices,
// ends the oldest. It ends at most one per call, and key starts call it each time, so a 33rd synth
// voice costs one voice.
void InstrumentTrack::voiceLimit(uint8_t group, int64_t a) {
  const int64_t limit = group == 0 ? 32 : 48;
  int64_t count = 0;
  // The oldest: smallest start, then scheduled before key voices, then rank.
  int32_t oldest = -1;
  bool oldestKey = false;
  const VoiceSlot* best = nullptr;
  auto consider = [&](const VoiceSlot& slot, int32_t voice, bool key) {
    if (slot.group != group || slot.start > a || a >= std::min(slot.end, slot.cut)) return;
    ++count;
    if (best == nullptr || slot.start < best->start ||
        (slot.start == best->start && ((!key && oldestKey) || (key == oldestKey && slot.rank < best->rank)))) {
      best = &slot;
      oldest = voice;
      oldestKey = key;
    }
  };
  for (int32_t v : poolActive) consider(poolSlots[static_cast<size_t>(v)], v, false);
  for (int32_t v : keyActive) {
    // A key voice that was already cut is no longer live and is passed over, even though it may
    // still be fading in keyActive.
    if (keySlots[static_cast<size_t>(v)].live) consider(keySlots[static_cast<size_t>(v)], v, true);
  }
  if (count <= limit || oldest < 0) return;
  if (oldestKey) {
    KeySlot& slot = keySlots[static_cast<size_t>(oldest)];
    slot.cut = a;
    slot.live = false;
    // The oldest is the voice just added, starting at a itself. It goes straight back to the free
    // list, and its key is unlinked so that no later release or bend reaches it.
    if (slot.start >= a && keyActive.back() == oldest) {
      if (slot.key >= 0) keyVoice[static_cast<size_t>(slot.key)] = -1;
      slot.key = -1;
      keyActive.pop_back();
      keyFree.push_back(oldest);
      return;
    }
    const Synth& voice = keyPool[static_cast<size_t>(oldest)];
    // Blocks already rendered cannot be changed, so the cut moves to the next block: with a = 300
    // and lastBlock 256 it happens at 384. A negative lastBlock means nothing has been rendered
    // yet. The slot still stops counting at a.
    const int64_t at = voice.lastBlock < 0 ? a : std::max(a, voice.lastBlock + kBlock);
    keyPool[static_cast<size_t>(oldest)].cut(static_cast<double>(at) / rate);
    return;
  }
  VoiceSlot& slot = poolSlots[static_cast<size_t>(oldest)];
  slot.cut = a;
  if (slot.start >= a) {
    for (size_t i = 0; i < poolActive.size(); ++i) {
      if (poolActive[i] == oldest) {
        eraseAt(poolActive, i);
        break;
      }
    }
    poolFree.push_back(oldest);
    return;
  }
  const Synth& voice = pool[static_cast<size_t>(oldest)];
  // Scheduled voices run on the clock, so the keys frame is converted back: with keysOffset 4000,
  // frame 5100 is clock frame 1100.
  const int64_t local = a - keysOffset;
  const int64_t at = voice.lastBlock < 0 ? local : std::max(local, voice.lastBlock + kBlock);
  pool[static_cast<size_t>(oldest)].cut(static_cast<double>(at) / rate);
}

}  // namespace zent::instruments
