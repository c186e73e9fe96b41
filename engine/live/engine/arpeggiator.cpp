/*
 * Turns held keys into timed note events, one arpeggiator per track. buildArpeggiators sets up the
 * tracks, arpeggiatorInput edits the held keys and run flags as messages arrive, and
 * runArpeggiators walks each block's transport segments, picking notes from those keys at each
 * step. Input emits nothing itself: it stops notes by setting gateEnd, which the next run turns
 * into note-offs. The sounding list remembers what was started, so notes can be ended after their
 * keys have gone.
 */
#include "engine/live/engine/arpeggiator.h"

#include <algorithm>
#include <cmath>

#include "engine/live/engine/sorted_in_place.h"

namespace zent::engine::live {

namespace {

bool isNoteOff(uint32_t message) {
  const uint32_t kind = message & 0xF0;
  return kind == 0x80 || (kind == 0x90 && (message >> 16 & 0x7F) == 0);
}

// Also finds latched keys that are no longer down; callers check the down flag themselves.
int32_t findKey(const Arpeggiator& a, uint8_t note) {
  for (int32_t i = 0; i < a.heldCount; ++i) {
    if (a.held[static_cast<size_t>(i)].note == note) return i;
  }
  return -1;
}

// Collects a block's events; the ones past the room are counted.
struct EventSink {
  ArpEvent* out;
  int32_t count = 0;
  uint64_t& overflows;

  void add(int32_t track, uint32_t message, int64_t frame) {
    if (count < kArpEventsPerBlock) {
      out[count++] = {track, message, frame};
    } else {
      ++overflows;
    }
  }
};

// Sends a note-off for each sounding note on the channel it started on, then sets gateEnd to -1,
// which marks that no end is pending.
void endSounding(Arpeggiator& a, int32_t track, int64_t frame, EventSink& sink) {
  for (int32_t i = 0; i < a.soundingCount; ++i) {
    const ArpNote& n = a.sounding[static_cast<size_t>(i)];
    sink.add(track, 0x80u | n.channel | static_cast<uint32_t>(n.note) << 8, frame);
  }
  a.soundingCount = 0;
  a.gateEnd = -1;
}

char patternAt(const Arpeggiator& a, int64_t step) {
  // Without a pattern each step plays. In a pattern "x" plays, "X" plays louder, "-" extends a
  // tied note and other characters are rests.
  if (a.patternLength <= 0) return 'x';
  return a.pattern[static_cast<size_t>(step % a.patternLength)];
}

}  // namespace

void buildArpeggiators(Arpeggiators& out, const std::vector<ArpSettings>& settings, int32_t rate,
                       const TempoMap& tempo) {
  out.tracks.assign(settings.size(), Arpeggiator{});
  out.rate = std::max(rate, 1);
  // Only the address is kept, so the tempo map must outlive the arpeggiators.
  out.tempo = &tempo;
  out.overflows = 0;
  for (size_t t = 0; t < settings.size(); ++t) {
    const ArpSettings& s = settings[t];
    Arpeggiator& a = out.tracks[t];
    a.on = s.on;
    a.mode = s.mode;
    // Zero, negative or NaN falls back to 4, which keeps the later divisions by stepsPerBeat
    // valid.
    a.stepsPerBeat = s.per > 0.0 ? s.per : 4.0;
    a.octaves = std::clamp(s.octaves, 1, 4);
    a.gate = s.gate;
    a.swing = s.swing;
    a.latch = s.latch;
    a.pattern = s.pattern;
    a.patternLength = std::clamp(s.patternLength, 0, 32);
  }
}

bool arpeggiatorInput(Arpeggiators& arps, int32_t track, uint32_t message, int64_t time) {
  if (track < 0 || static_cast<size_t>(track) >= arps.tracks.size()) return false;
  Arpeggiator& a = arps.tracks[static_cast<size_t>(track)];
  if (!a.on) return false;
  const uint32_t kind = message & 0xF0;
  const auto note = static_cast<uint8_t>(message >> 8 & 0x7F);
  const auto velocity = static_cast<uint8_t>(message >> 16 & 0x7F);
  if (kind == 0xB0) {
    // Controllers 120 (all sound off) and 123 (all notes off) drop the keys and bring the gate's
    // end forward to now, even for a tied note at kArpNever. The message still goes on its normal
    // way.
    if (note == 120 || note == 123) {
      a.tied = false;
      a.heldCount = 0;
      a.keysDown = 0;
      a.running = false;
      if (a.gateEnd >= 0) a.gateEnd = time;
    }
    return false;
  }
  if (kind == 0x90 && velocity > 0) {
    if (a.keysDown > 0) {
      const int32_t i = findKey(a, note);
      if (i >= 0) {
        ArpKey& k = a.held[static_cast<size_t>(i)];
        k.velocity = velocity;
        k.channel = static_cast<uint8_t>(message & 0x0F);
        // A latched key pressed again counts as down once more; a repeated note-on for a key
        // already down must not raise keysDown twice.
        if (!k.down) {
          k.down = true;
          ++a.keysDown;
        }
        return true;
      }
      // A key beyond the table is swallowed and counted on the track, apart from the block event
      // count in Arpeggiators.
      if (a.heldCount == kArpHeldKeys) {
        ++a.overflows;
        return true;
      }
    } else {
      // The first key after all were up starts a new phrase and discards latched keys. lastStep =
      // -1 makes the first step sound at the press instead of waiting for the grid, and the fixed
      // seed makes the random mode repeat its sequence.
      a.running = true;
      a.stepCounter = 0;
      a.random = kArpSeed;
      a.nextStepAt = time;
      a.lastStep = -1;
      a.tied = false;
      a.heldCount = 0;
    }
    a.held[static_cast<size_t>(a.heldCount++)] = {note, velocity, static_cast<uint8_t>(message & 0x0F), true, time};
    ++a.keysDown;
    return true;
  }
  if (!isNoteOff(message)) return false;
  const int32_t i = findKey(a, note);
  // No such key is held here, so the note-off passes on to whatever took its note-on.
  if (i < 0) return false;
  ArpKey& k = a.held[static_cast<size_t>(i)];
  if (!k.down) return true;
  k.down = false;
  --a.keysDown;
  // With latch on, the key stays in the list and goes on being played.
  if (a.latch) return true;
  // Closing the gap by shifting keeps the remaining keys in order of arrival.
  std::copy(a.held.begin() + i + 1, a.held.begin() + a.heldCount, a.held.begin() + i);
  --a.heldCount;
  if (a.heldCount == 0) {
    a.running = false;
    // A tied note has no finite gate end, and no further step will give it one. It ends at the
    // length its last step allowed, or now if that has passed.
    if (a.tied) {
      a.tied = false;
      a.gateEnd = std::max(time, a.tiedEnd);
    }
  }
  return true;
}

int32_t pickArpeggioNotes(const ArpKey* held, int32_t count, int64_t pick, int32_t mode, int32_t octaves,
                          uint32_t& random, ArpNote* out) {
  std::array<ArpKey, kArpHeldKeys> notes;
  int32_t n = 0;
  for (int32_t i = 0; i < count && i < kArpHeldKeys; ++i) {
    bool seen = false;
    for (int32_t j = 0; j < n && !seen; ++j) seen = notes[static_cast<size_t>(j)].note == held[i].note;
    if (!seen) notes[static_cast<size_t>(n++)] = held[i];
  }
  if (n == 0) return 0;
  auto first = notes.begin();
  if (mode == 4) {
    sortInPlace(first, first + n, [](const ArpKey& a, const ArpKey& b) {
      return a.time != b.time ? a.time < b.time : a.note < b.note;
    });
  } else {
    sortInPlace(first, first + n, [](const ArpKey& a, const ArpKey& b) { return a.note < b.note; });
  }
  // The cycle runs through the keys, then through them again an octave higher: with 3 keys and 2
  // octaves c is 6, and index 4 is the second key plus 12 semitones.
  const int64_t c = static_cast<int64_t>(n) * std::max(octaves, 1);
  auto noteAt = [&](int64_t k, ArpNote& note) {
    const ArpKey& key = notes[static_cast<size_t>(k % n)];
    const int64_t value = key.note + 12 * (k / n);
    // A note above the MIDI range is skipped, so a single-note pick can yield nothing and leave
    // its step silent.
    if (value > 127) return false;
    note = {static_cast<uint8_t>(value), key.velocity, key.channel};
    return true;
  };
  if (mode == 5) {
    int32_t made = 0;
    for (int64_t k = 0; k < c && made < kArpSounding; ++k) {
      if (noteAt(k, out[made])) ++made;
    }
    return made;
  }
  const int64_t s = std::max<int64_t>(pick, 0);
  int64_t k = s % c;
  if (mode == 1) {
    k = c - 1 - k;
  } else if (mode == 2) {
    // Neither end repeats: with c = 4 the period is 6 and the indices run 0 1 2 3 2 1. One note
    // needs its own case, since 2 * 1 - 2 would make the modulo divide by zero.
    const int64_t p = c < 2 ? 1 : 2 * c - 2;
    k = s % p;
    if (k >= c) k = p - k;
  } else if (mode == 3) {
    // This xorshift never leaves zero once there, so the state must start nonzero, as kArpSeed
    // does.
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    k = static_cast<int64_t>(random % static_cast<uint64_t>(c));
  }
  return noteAt(k, out[0]) ? 1 : 0;
}

int64_t nextArpeggioStep(const TempoMap& tempo, int32_t rate, int64_t from, int64_t before, double stepsPerBeat,
                         double swing) {
  const double beats = beatsAtSeconds(tempo, static_cast<double>(from) / rate);
  // Odd steps come late by swing * 0.5 of a step, so the step the floor names may still be ahead.
  // At 4 steps a beat and swing 0.5, step 1 lies at 0.25 + 0.0625 = 0.3125 beats; from beat 0.3
  // the floor of 1.2 is 1, and that step is still found.
  auto i = static_cast<int64_t>(std::floor(beats * stepsPerBeat)) - 1;
  for (int32_t guard = 0; guard < 8; ++guard, ++i) {
    const double beat = static_cast<double>(i) / stepsPerBeat + ((i & 1) != 0 ? swing * 0.5 / stepsPerBeat : 0.0);
    const int64_t frame = std::llround(secondsAtBeats(tempo, beat) * rate);
    if (frame < from) continue;
    return frame >= before ? -1 : frame;
  }
  return -1;
}

int32_t runArpeggiators(Arpeggiators& arps, int64_t block, int32_t blockFrames, const TransportSegment* segments,
                        int32_t segmentCount, ArpEvent* out) {
  EventSink sink{out, 0, arps.overflows};
  const TempoMap& tempo = *arps.tempo;
  const double rate = arps.rate;
  for (size_t t = 0; t < arps.tracks.size(); ++t) {
    Arpeggiator& a = arps.tracks[t];
    // A stopped arpeggiator is still visited while a gate end is pending, or its last notes would
    // not get their note-offs.
    if (!a.running && a.gateEnd < 0) continue;
    const auto track = static_cast<int32_t>(t);
    for (int32_t k = 0; k < segmentCount; ++k) {
      const TransportSegment& s = segments[k];
      const int64_t h = block * blockFrames + s.offset;
      const int64_t end = h + s.frames;
      const int64_t p = s.position;
      // An end that fell before this segment, as one set by input can, is moved to its first frame
      // so that the test below finds it.
      if (a.gateEnd >= 0 && a.gateEnd < h) a.gateEnd = h;
      // Each round handles the earlier of the next gate end and the next step, until neither falls
      // within the segment.
      for (;;) {
        int64_t e = -1;
        if (a.running && a.nextStepAt <= end - 1) {
          e = std::max(h, a.nextStepAt);
          if (a.lastStep >= 0 && s.playing) {
            int64_t position = p + (e - h);
            // Grid steps less than 0.45 of a step after the last one are passed over. At 120 BPM,
            // 4 steps a beat and rate 48000 a step is 6000 frames, so a key pressed 1000 frames
            // before a grid step sounds at once and next 7000 frames later. A position behind the
            // last step, as after a loop wrap, is not held back.
            const int64_t limit = a.lastStepPosition + std::llround(0.45 * a.stepLength * rate);
            if (position >= a.lastStepPosition && position < limit) position = limit;
            const int64_t step = nextArpeggioStep(tempo, arps.rate, position, p + s.frames, a.stepsPerBeat, a.swing);
            e = step < 0 ? -1 : h + (step - p);
          } else if (a.lastStep >= 0) {
            // While stopped the position stands still, so steps are spaced from the last one at
            // the tempo found there.
            const double seconds = 60.0 / bpmAtSeconds(tempo, static_cast<double>(p) / rate) / a.stepsPerBeat;
            e = std::max(e, a.lastStep + std::max<int64_t>(1, std::llround(seconds * rate)));
          }
          if (e >= end) e = -1;
        }
        // An end at the same frame as a step goes first, so a repeated note is released before it
        // starts again.
        if (a.gateEnd >= h && a.gateEnd < end && (e < 0 || e >= a.gateEnd)) {
          endSounding(a, track, a.gateEnd, sink);
          continue;
        }
        if (e < 0) break;
        const int64_t position = s.playing ? p + (e - h) : p;
        const char c = patternAt(a, a.stepCounter);
        const bool nextTies = a.patternLength > 0 && patternAt(a, a.stepCounter + 1) == '-';
        ++a.stepCounter;
        a.stepLength = 60.0 / bpmAtSeconds(tempo, static_cast<double>(position) / rate) / a.stepsPerBeat;
        // A gate of 0.8 on a 0.125 s step gives 0.1 s, 4800 frames at rate 48000; the minimum is 2
        // ms and at least one frame.
        const int64_t noteEnd = e + std::max<int64_t>(1, std::llround(std::max(0.002, a.gate * a.stepLength) * rate));
        // A tie only moves the end of the notes already sounding; a "-" with nothing tied falls to
        // the other branch and is a rest.
        if (c == '-' && a.tied) {
          a.tiedEnd = noteEnd;
          a.tied = nextTies;
          a.gateEnd = a.tied ? kArpNever : noteEnd;
        } else {
          // Notes still sounding, as with a gate above 1, end here. This also empties the list, so
          // one pick of up to kArpSounding notes fits.
          endSounding(a, track, e, sink);
          a.tied = false;
          if (c == 'x' || c == 'X') {
            std::array<ArpNote, kArpSounding> picked;
            const int32_t count = pickArpeggioNotes(a.held.data(), a.heldCount, a.pickCounter, a.mode, a.octaves,
                                                    a.random, picked.data());
            // Only played steps advance the pick, so rests and ties do not use up notes of the
            // sequence.
            ++a.pickCounter;
            for (int32_t i = 0; i < count; ++i) {
              ArpNote n = picked[static_cast<size_t>(i)];
              if (c == 'X') n.velocity = static_cast<uint8_t>(std::min(127, n.velocity + 32));
              sink.add(track, 0x90u | n.channel | static_cast<uint32_t>(n.note) << 8 | static_cast<uint32_t>(n.velocity) << 16,
                       e);
              a.sounding[static_cast<size_t>(a.soundingCount++)] = n;
            }
            if (a.soundingCount > 0) {
              a.tiedEnd = noteEnd;
              a.tied = nextTies;
              a.gateEnd = a.tied ? kArpNever : noteEnd;
            }
          }
        }
        a.lastStep = e;
        a.lastStepPosition = position;
        // Moving past e guarantees progress: the same frame cannot yield a second step.
        a.nextStepAt = e + 1;
      }
    }
  }
  // Tracks were handled one after another, so frames can jump back where the next track's events
  // begin.
  sortInPlace(out, out + sink.count, [](const ArpEvent& x, const ArpEvent& y) { return x.frame < y.frame; });
  return sink.count;
}

}  // namespace zent::engine::live
