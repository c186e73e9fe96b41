/*
 * Turns beat times into short synth notes and mixes them into a mono buffer. render first settles
 * whether the position continues from the last call, then schedule starts the beats that fall in
 * the range, and mix renders and adds the sounding voices. The first soundingVoices entries of
 * sounding name the busy voices. Beats are found in timeline time but voices run on the cursor,
 * and the two may differ after a loop. configure must have succeeded before render makes any
 * sound.
 */
#include "engine/instruments/synth/click.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/instruments/synth/param.h"

namespace zent::instruments {

namespace {

constexpr int64_t kBlock = 128;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Start of the 128-frame block that holds the frame, rounding down below zero too: 200 gives 128
// and -1 gives -128.
int64_t blockOf(int64_t frame) { return (frame >= 0 ? frame : frame - (kBlock - 1)) / kBlock * kBlock; }

// A segment that can carry beats.
bool beats(const engine::ClickSegment& s) { return s.beat > 0.01 && s.numerator >= 1; }

bool accented(int64_t k, const engine::ClickSegment& s) {
  const int64_t m = s.numerator;
  // The second remainder brings a negative k + phase into 0 to m - 1. With phase 2 and four beats
  // to the bar, beat 2 is accented.
  return ((k + s.phase) % m + m) % m == 0;
}

}  // namespace

bool Click::configure(const engine::ClickSettings& settings, std::string& error, double sampleRate) {
  if (settings.on && !(settings.beat > 0.01 && settings.numerator >= 1)) {
    error = "the click needs a beat over 10 ms and a bar of at least one beat";
    return false;
  }
  for (size_t i = 0; i < settings.segments.size(); ++i) {
    const engine::ClickSegment& s = settings.segments[i];
    // The first segment may start at 0 or later; each one after must start strictly later than the
    // one before.
    const bool timeOk = i == 0 ? std::isfinite(s.time) && s.time >= 0.0
                               : std::isfinite(s.time) && s.time > settings.segments[i - 1].time;
    if (!(s.beat > 0.01) || s.numerator < 1 || s.phase < 0 || !timeOk) {
      error = "the click's segments have beats over 10 ms, bars of a beat or more and rising times";
      return false;
    }
  }
  // Everything that can fail or allocate comes before the first member is written, so a refusal
  // leaves the click as it was.
  std::shared_ptr<const wa::Waves> tables = getWaves(sampleRate);
  std::vector<engine::ClickSegment> list = settings.segments;
  // The list thus never ends up empty, which setCountInBeat relies on when it takes the front.
  if (list.empty()) list.push_back({0.0, settings.beat, settings.numerator, 0});
  isPresent = settings.enabled;
  on = settings.on;
  beatSeconds = settings.beat;
  beatsPerBar = settings.numerator;
  segmentList = std::move(list);
  rate = sampleRate;
  waves = std::move(tables);
  soundingVoices = 0;
  cursor = 0;
  expected = -1;
  return true;
}

void Click::setCountInBeat(double beat, int32_t numerator) {
  beatSeconds = beat;
  beatsPerBar = numerator;
  segmentList.front().beat = beat;
  segmentList.front().numerator = numerator;
}

// The caller passes a voice that is not listed and makes sure that fewer than kVoices are
// sounding.
void Click::startBeat(int32_t voice, const engine::ClickSegment& segment, int64_t k, double time) {
  voices[static_cast<size_t>(voice)].startClick(accented(k, segment), *waves, time, rate);
  sounding[static_cast<size_t>(soundingVoices++)] = voice;
}

// The beats of the last 0.1 s before `position`, started as if the click had
// been playing, each rendered up to the block of `position`.
void Click::catchUpAt(int64_t position) {
  const double t = static_cast<double>(position) / rate;
  const double from = t - 0.1;
  size_t index = 0;
  for (size_t i = 1; i < segmentList.size() && segmentList[i].time <= from; ++i) index = i;
  const engine::ClickSegment& s = segmentList[index];
  if (!beats(s)) return;
  const double next = index + 1 < segmentList.size() ? segmentList[index + 1].time : kInfinity;
  const int64_t last = blockOf(position);
  auto j = static_cast<int64_t>(std::ceil((from - s.time) / s.beat));
  for (double d = s.time + static_cast<double>(j) * s.beat; d < t && soundingVoices < kVoices;
       d = s.time + static_cast<double>(++j) * s.beat) {
    const int64_t frame = frameOf(d, rate);
    if (!(d < next && d >= 0.0 && frame < position)) continue;
    const int32_t voice = soundingVoices;
    startBeat(voice, s, j, d);
    Synth& synth = voices[static_cast<size_t>(voice)];
    for (int64_t b = blockOf(frame); b < last; b += kBlock) synth.render(b, scratch);
  }
}

void Click::schedule(int64_t position, int32_t frames, int32_t beatLimit) {
  const double t0 = static_cast<double>(position) / rate;
  const double t1 = static_cast<double>(position + frames) / rate;
  // Moves a beat from the timeline to the voices' own clock.
  const double shift = static_cast<double>(cursor - position) / rate;
  for (size_t i = 0; i < segmentList.size(); ++i) {
    const engine::ClickSegment& seg = segmentList[i];
    const double s = seg.time, b = seg.beat;
    const double u = i + 1 < segmentList.size() ? segmentList[i + 1].time : kInfinity;
    // Skips segments that do not overlap the range or cannot carry beats.
    if (!(t0 < u && t1 > s) || !beats(seg)) continue;
    auto k = s == 0.0 ? static_cast<int64_t>(std::ceil(t0 / b))
                      : std::max<int64_t>(static_cast<int64_t>(std::ceil((t0 - s) / b)) - 1, 0);
    // A beat that would fall on the start of the next segment belongs to that segment.
    for (double c = s + static_cast<double>(k) * b; c < t1 && c < u; c = s + static_cast<double>(++k) * b) {
      // Past time zero the search begins a beat early to allow for rounding, so beats before t0
      // are dropped here: with s = 2, b = 0.5 and t0 = 3, k starts at 1 (2.5 s) and the first to
      // sound is k = 2.
      const bool sounds = frameOf(c, rate) >= position && (s == 0.0 || c >= t0) &&
                          (beatLimit < 0 || (k >= 0 && k < beatLimit));
      if (!sounds) continue;
      int32_t voice = 0;
      while (voice < kVoices &&
             std::find(sounding.begin(), sounding.begin() + soundingVoices, voice) != sounding.begin() + soundingVoices) {
        ++voice;
      }
      // With all voices busy, the remaining beats of this segment in the range are dropped.
      if (voice == kVoices) break;
      startBeat(voice, seg, k, c + shift);
    }
  }
}

void Click::mix(int32_t frames, float* out) {
  for (int32_t v = 0; v < soundingVoices; ++v) {
    Synth& synth = voices[static_cast<size_t>(sounding[static_cast<size_t>(v)])];
    // Synths render whole aligned blocks while a call may start or end inside one. With cursor 100
    // and 256 frames, the pieces are 28, 128 and 100 frames long.
    for (int32_t i = 0; i < frames;) {
      const int64_t f = cursor + i;
      const int64_t start = blockOf(f);
      synth.render(start, scratch);
      const auto o = static_cast<int32_t>(f - start);
      const int32_t m = std::min<int32_t>(static_cast<int32_t>(kBlock) - o, frames - i);
      for (int32_t j = 0; j < m; ++j) out[i + j] += synth.out[o + j];
      i += m;
    }
  }
  int32_t kept = 0;
  for (int32_t v = 0; v < soundingVoices; ++v) {
    const int32_t voice = sounding[static_cast<size_t>(v)];
    const Synth& synth = voices[static_cast<size_t>(voice)];
    // A finished voice stays listed while its last block reaches past this call, because the next
    // call still has to play the rest. kept never passes v, so the list is compacted in place.
    if (synth.done == 0 || synth.lastBlock + kBlock > cursor + frames) sounding[static_cast<size_t>(kept++)] = voice;
  }
  soundingVoices = kept;
}

void Click::render(int64_t position, int32_t frames, bool playing, int64_t loopStart, float* out, int32_t beatLimit) {
  if (!playing) {
    soundingVoices = 0;
    // Makes the next playing call count as a jump.
    expected = -1;
    return;
  }
  if (!waves) return;
  if (position != expected) {
    if (catchUp != nullptr && *catchUp == 1) {
      soundingVoices = 0;
      cursor = position;
      expected = position;
      if (on) catchUpAt(position);
    } else if (expected == -1 || position != loopStart) {
      soundingVoices = 0;
    }
  }
  // Scheduling comes before mixing so that a beat sounds in the call that contains it. Turning the
  // click off stops new beats only; those in progress are still mixed.
  if (on) schedule(position, frames, beatLimit);
  if (frames >= 1) mix(frames, out);
  cursor += frames;
  expected = position + frames;
}

}  // namespace zent::instruments
