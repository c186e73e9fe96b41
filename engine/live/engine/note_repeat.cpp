/*
 * Turns held pads into timed note-on and note-off events, block by block. Presses and releases
 * only edit the table's entries; runNoteRepeat then walks each entry over the block's transport
 * segments, places its hits, appends to the caller's array and sorts the result. While playing,
 * hits after the first come from the tempo grid in song time; while stopped they are spaced from
 * the last hit in engine frames. prepareNoteRepeat has to run first, because the tempo lookup
 * relies on at least one step.
 */
#include "engine/live/engine/note_repeat.h"

#include <algorithm>
#include <cmath>

#include "engine/live/engine/sorted_in_place.h"

namespace zent::engine::live {

namespace {

const TempoStep& stepAt(const NoteRepeatTable& table, double seconds) {
  // The search starts at the second step, so a time before the first step still gets the first one
  // and it - 1 stays inside the vector.
  auto it = std::upper_bound(table.steps.begin() + 1, table.steps.end(), seconds,
                             [](double v, const TempoStep& s) { return v < s.start; });
  return *(it - 1);
}

// Seconds between two hits at the tempo step in force at `seconds`.
double hitInterval(const NoteRepeatTable& table, const RepeatEntry& e, double seconds) {
  return stepAt(table, seconds).secondsPerBeat / e.rate;
}

// The first grid hit at or after song frame u.
int64_t nextHit(const NoteRepeatTable& table, const RepeatEntry& e, int64_t u) {
  const double seconds = static_cast<double>(u) / table.rate;
  const TempoStep& step = stepAt(table, seconds);
  const double k = step.secondsPerBeat / e.rate;
  // Starts one index before the cell holding u, so rounding in the division cannot skip a hit. Odd
  // indexes are delayed by swing: at 0.5 s per beat, rate 4 and 48 kHz the interval is 6000
  // frames, and swing 1 moves hit 1 from frame 6000 to 9000.
  auto i = static_cast<int64_t>(std::floor((seconds - step.start) / k)) - 1;
  for (int32_t guard = 0; guard < 8; ++guard, ++i) {
    const double t = step.start + static_cast<double>(i) * k + ((i & 1) != 0 ? e.swing * k / 2.0 : 0.0);
    const int64_t frame = std::llround(t * table.rate);
    if (frame >= u) return frame;
  }
  return u;
}

struct Sink {
  RepeatEvent* out;
  int32_t count = 0;
  // Refers to the table's own counter, so dropped events add up across blocks.
  uint64_t& overflows;

  void add(const RepeatEvent& e) {
    if (count < kRepeatEventsPerBlock) {
      out[count++] = e;
    } else {
      ++overflows;
    }
  }
};

// Keeps the channel and note and sends velocity 0: status 0x99 with note 0x3C gives 0x3C89.
uint32_t noteOff(const RepeatEntry& e) { return 0x80u | (e.message & 0x0F) | static_cast<uint32_t>(e.note) << 8; }

}  // namespace

void prepareNoteRepeat(NoteRepeatTable& table, const ClickSettings& click, int32_t rate) {
  table.rate = std::max(rate, 1);
  table.steps.clear();
  for (const ClickSegment& s : click.segments) table.steps.push_back({s.time, s.beat, s.numerator, s.phase});
  if (table.steps.empty()) table.steps.push_back({0.0, click.beat > 0.01 ? click.beat : 0.5, click.numerator, 0});
  for (TempoStep& s : table.steps) {
    // The negated test also replaces a NaN, which would otherwise reach every hit time.
    if (!(s.secondsPerBeat > 0.0)) s.secondsPerBeat = 0.5;
  }
  table.count = 0;
  table.overflows = 0;
}

bool setNoteRepeat(NoteRepeatTable& table, int32_t track, uint32_t message, int64_t time, double rate, double swing) {
  const auto note = static_cast<uint8_t>(message >> 8 & 0x7F);
  RepeatEntry* found = nullptr;
  for (int32_t i = 0; i < table.count && found == nullptr; ++i) {
    RepeatEntry& e = table.entries[static_cast<size_t>(i)];
    if (e.track == track && e.note == note) found = &e;
  }
  if ((message >> 16 & 0x7F) == 0) {
    // The entry stays in the table so that runNoteRepeat can still send its pending note-off; a
    // release without an entry also counts as success.
    if (found != nullptr) found->released = true;
    return true;
  }
  swing = std::isfinite(swing) ? std::clamp(swing, 0.0, 1.0) : 0.0;
  if (!(rate > 0.0) || !std::isfinite(rate)) return false;
  rate = std::clamp(rate, 0.25, 64.0);
  if (found == nullptr) {
    if (table.count == kRepeatEntries) {
      ++table.overflows;
      return false;
    }
    found = &table.entries[static_cast<size_t>(table.count++)];
    *found = RepeatEntry{};
    // Marked released so that a new entry passes the test below and gets its start values.
    found->released = true;
  }
  RepeatEntry& e = *found;
  e.message = message & 0xFFFFFF;
  e.rate = rate;
  e.swing = swing;
  // A press on a pad that is still held changes only message, rate and swing; its hit timing runs
  // on.
  if (!e.released) return true;
  // A released pad starts again; a note-off still due stays due.
  e.track = track;
  e.note = note;
  e.start = time;
  e.released = false;
  e.lastHit = -1;
  e.nextAllowed = time;
  return true;
}

void releaseNoteRepeats(NoteRepeatTable& table) {
  for (int32_t i = 0; i < table.count; ++i) table.entries[static_cast<size_t>(i)].released = true;
}

int32_t runNoteRepeat(NoteRepeatTable& table, int64_t block, int32_t blockFrames, const TransportSegment* segments,
                      int32_t segmentCount, RepeatEvent* out) {
  Sink sink{out, 0, table.overflows};
  const double rate = table.rate;
  for (int32_t i = 0; i < table.count; ++i) {
    RepeatEntry& e = table.entries[static_cast<size_t>(i)];
    for (int32_t k = 0; k < segmentCount; ++k) {
      const TransportSegment& s = segments[k];
      const int64_t h = block * blockFrames + s.offset;
      const int64_t end = h + s.frames;
      const int64_t p = s.position;
      const bool playing = s.playing != 0;
      // An overdue note-off is moved to the segment's start, since frames before it can no longer
      // be played.
      if (e.pendingOff >= 0 && e.pendingOff < h) e.pendingOff = h;
      for (;;) {
        int64_t m = -1;
        double interval = hitInterval(table, e, static_cast<double>(p) / rate);
        if (!e.released) {
          m = std::max(h, e.nextAllowed);
          if (e.lastHit >= 0 && playing) {
            int64_t u = p + (m - h);
            interval = hitInterval(table, e, static_cast<double>(u) / rate);
            const int64_t limit = e.lastHitPosition + std::llround(0.45 * interval * rate);
            // Skips a grid hit that falls within 0.45 of an interval after the last one. With
            // 6000-frame intervals and no swing, a press at song frame 4000 sounds at once, the
            // limit is 6700, so 6000 is passed over and 12000 comes next. After a jump back in the
            // song the limit does not apply.
            if (u >= e.lastHitPosition && u < limit) u = limit;
            m = h + (nextHit(table, e, u) - p);
          } else if (e.lastHit >= 0) {
            m = std::max(m, e.lastHit + std::max<int64_t>(1, std::llround(interval * rate)));
          }
          if (m >= end) m = -1;
        }
        // At equal frames the note-off goes first, so it cannot silence the hit that follows.
        if (e.pendingOff >= h && e.pendingOff < end && (m < 0 || e.pendingOff <= m)) {
          const int64_t at = e.pendingOff;
          sink.add({e.track, noteOff(e), at, playing ? p + (at - h) : p, playing});
          e.pendingOff = -1;
          continue;
        }
        if (m < 0) break;
        const int64_t position = playing ? p + (m - h) : p;
        // A hit that arrives before the previous note-off is due ends the old note on its own
        // frame.
        if (e.pendingOff >= 0) sink.add({e.track, noteOff(e), m, position, playing});
        sink.add({e.track, e.message, m, position, playing});
        // The note lasts half an interval, but at least 2 ms: 3000 frames for an interval of 6000.
        e.pendingOff = m + std::max<int64_t>(1, std::llround(std::max(0.002, interval / 2.0) * rate));
        e.lastHit = m;
        e.lastHitPosition = position;
        // Moves past this hit, so the loop advances and two hits of a pad never share a frame.
        e.nextAllowed = m + 1;
      }
    }
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < table.count; ++i) {
    const RepeatEntry& e = table.entries[static_cast<size_t>(i)];
    // A released pad leaves only once its note-off has been emitted; the others are packed to the
    // front in their old order.
    if (e.released && e.pendingOff < 0) continue;
    table.entries[static_cast<size_t>(kept++)] = e;
  }
  table.count = kept;
  // Events were gathered pad by pad, so their frames are not yet in order.
  sortInPlace(out, out + sink.count, [](const RepeatEvent& x, const RepeatEvent& y) { return x.frame < y.frame; });
  return sink.count;
}

}  // namespace zent::engine::live
