// Layer state, slices and play spans.
#include "engine/instruments/origin/origin_layer.h"

#include <algorithm>
#include <cmath>

#include "engine/instruments/origin/origin_tables.h"

namespace zent::instruments::origin {

namespace {

// exp(−6.9 / (seconds × rate)): the per-sample fall to 0.001 over the time; 0 for no time.
double fallCoefficient(double seconds, double rate) { return seconds > 0.0 ? std::exp(-6.9 / (seconds * rate)) : 0.0; }

int asInt(double x) { return static_cast<int>(x); }

// Either way boundaries[0] is first and boundaries[sliceCount] is last, which playSpan relies on
// when it reads the entry after a slice.
void findSlices(LayerState& layer, const double* values, bool slicing) {
  const int64_t first = layer.first, last = layer.last;
  if (!slicing) {
    layer.sliceCount = layer.slices;
    // Multiplying before dividing keeps rounding from adding up and makes the final boundary
    // exactly last: 0..100 in 8 slices gives 12, 25, 37. The slice count must be 1 to 16, as it is
    // the divisor and the array has 17 entries.
    for (int i = 0; i <= layer.slices; ++i) layer.boundaries[i] = first + (last - first) * i / layer.slices;
    return;
  }
  const int64_t g = layer.soundStart, length = layer.soundEnd - layer.soundStart;
  int64_t marks[15];
  int count = 0;
  for (int m = 0; m < 15; ++m) {
    const double mark = values[layerRow("mark1") + m];
    // Written as a negated comparison so that NaN is dropped along with zero and negative marks.
    if (!(mark > 0.0)) continue;
    // Marks are fractions of the whole sound, not of the region, so they stay on the same audio
    // when the region moves. Those on or outside the region's ends are dropped below.
    const int64_t at = std::llround(mark * static_cast<double>(length));
    if (!(at > first - g && g + at < last)) continue;
    int i = count++;  // kept in ascending order
    for (; i > 0 && marks[i - 1] > g + at; --i) marks[i] = marks[i - 1];
    marks[i] = g + at;
  }
  layer.boundaries[0] = first;
  int kept = 0;
  // Each mark is measured against the last one kept, so the order matters. In a region 0..1000,
  // marks 100, 120 and 990 leave only 100: 120 is too close to it and 990 too close to the end.
  for (int i = 0; i < count; ++i)
    if (marks[i] - layer.boundaries[kept] >= kMinRegionFrames && last - marks[i] >= kMinRegionFrames)
      layer.boundaries[++kept] = marks[i];
  layer.sliceCount = kept + 1;
  layer.boundaries[kept + 1] = last;
}

}  // namespace

// The order matters at the end: the sound's bounds give the region, and the region with the slice
// count gives the slices. The plain values above are converted from milliseconds, percent and
// cents to seconds, fractions and semitones.
void deriveLayer(LayerState& layer, const double* v, const std::vector<EngineSample>& samples, int64_t toneFrames,
                 double rate) {
  layer.on = v[layerRow("on")] > 0.5;
  layer.mute = v[layerRow("mute")] > 0.5;
  layer.solo = v[layerRow("solo")] > 0.5;
  layer.loop = v[layerRow("loop")] > 0.5;
  layer.reverse = v[layerRow("reverse")] > 0.5;
  layer.pulse = v[layerRow("pulse")] > 0.5;
  layer.mode = asInt(v[layerRow("mode")]);
  layer.tone = asInt(v[layerRow("tone")]);
  layer.sample = asInt(v[layerRow("sample")]);
  layer.root = asInt(v[layerRow("root")]);
  layer.keyLo = asInt(v[layerRow("keyLo")]);
  layer.keyHi = asInt(v[layerRow("keyHi")]);
  layer.slices = asInt(v[layerRow("slices")]);
  layer.rate = asInt(v[layerRow("rate")]);
  layer.steps = asInt(v[layerRow("steps")]);
  layer.pattern = asInt(v[layerRow("pattern")]);
  layer.filterType = asInt(v[layerRow("filterType")]);
  layer.pitchOffset = v[layerRow("tune")] + v[layerRow("fine")] / 100.0;
  layer.attack = v[layerRow("attack")] / 1000.0;
  layer.decayCoefficient = fallCoefficient(v[layerRow("decay")] / 1000.0, rate);
  layer.sustain = v[layerRow("sustain")] / 100.0;
  layer.release = v[layerRow("release")] / 1000.0;
  layer.releaseCoefficient = fallCoefficient(layer.release, rate);
  layer.resonance = v[layerRow("resonance")] / 100.0;
  layer.envAmount = v[layerRow("env")] / 100.0;
  layer.velocitySensitivity = v[layerRow("velocity")] / 100.0;
  // Start and end may be set crossed; sorting them here, and the loop points below, means later
  // code need not handle a reversed range.
  layer.regionStart = std::min(v[layerRow("start")], v[layerRow("end")]);
  layer.regionEnd = std::max(v[layerRow("start")], v[layerRow("end")]);
  layer.loopStart = std::min(v[layerRow("loopStart")], v[layerRow("loopEnd")]);
  layer.loopEnd = std::max(v[layerRow("loopStart")], v[layerRow("loopEnd")]);
  layer.crossfade = v[layerRow("xfade")] / 1000.0;
  layer.grain = v[layerRow("grain")] / 1000.0;
  layer.density = v[layerRow("density")];
  layer.position = v[layerRow("position")];
  layer.spray = v[layerRow("spray")];
  layer.spread = v[layerRow("spread")];
  layer.jitter = v[layerRow("jitter")];
  layer.gate = v[layerRow("gate")] / 100.0;
  layer.swing = v[layerRow("swing")] / 100.0;
  layer.chance = v[layerRow("chance")] / 100.0;
  layer.beats = v[layerRow("beats")];
  layer.drive = v[layerRow("drive")] / 100.0;
  layer.scan = v[layerRow("scan")] / 100.0;

  // An index below zero or past the list falls back to the built-in tone, so the lookup below
  // stays within the samples.
  layer.builtInTone = layer.sample < 0 || static_cast<size_t>(layer.sample) >= samples.size();
  if (layer.builtInTone) {
    layer.source = 0;
    layer.soundStart = 0;
    layer.soundEnd = toneFrames;
  } else {
    const EngineSample& entry = samples[static_cast<size_t>(layer.sample)];
    layer.source = entry.source;
    layer.soundStart = entry.start;
    layer.soundEnd = entry.end;
  }
  const double length = static_cast<double>(layer.soundEnd - layer.soundStart);
  layer.first = layer.soundStart + std::llround(layer.regionStart * length);
  layer.last = layer.soundStart + std::llround(layer.regionEnd * length);
  // A region that is too short grows to the right, but not past the sound's end, so one near the
  // end can stay shorter than the minimum. With toneFrames 0 both ends are 0 and regionEmpty() is
  // true.
  if (layer.last < layer.first + kMinRegionFrames) layer.last = std::min(layer.first + kMinRegionFrames, layer.soundEnd);
  findSlices(layer, v, v[layerRow("slicing")] > 0.5);
}

// The remainder of a negative distance is negative in C++, so count is added before the second
// modulo. Key 58 with root 60 and 8 slices gives -2, then 6. The count must not be zero.
int sliceForKey(int key, int root, int count) { return (count + (key - root) % count) % count; }

double beatStretch(const LayerState& layer, double bpm, double rate) {
  // The negated comparisons also catch NaN, and the empty region is turned away before its length
  // is used.
  if (!(layer.beats > 0.0) || !(bpm > 0.0) || layer.regionEmpty()) return 1.0;
  const double seconds = static_cast<double>(layer.last - layer.first) / rate;
  // A two-second region set to 4 beats gives 1 at 120 bpm and 0.5 at 60 bpm, where the beats last
  // four seconds.
  return std::clamp(seconds / (layer.beats * 60.0 / bpm), 0.125, 8.0);
}

PlaySpan playSpan(const LayerState& layer, int slice, double rate) {
  PlaySpan span;
  if (layer.mode == 1) {
    // The slice count may have shrunk since the slice was chosen, so the index is limited before
    // it reads the boundaries.
    slice = std::clamp(slice, 0, layer.sliceCount - 1);
    span.start = layer.boundaries[slice];
    span.end = layer.boundaries[slice + 1];
    return span;
  }
  span.start = layer.first;
  span.end = layer.last;
  if (!layer.loop || layer.pulse) return span;
  const double length = static_cast<double>(layer.last - layer.first);
  span.loopStart = layer.first + std::llround(layer.loopStart * length);
  span.loopEnd = layer.first + std::llround(layer.loopEnd * length);
  // A loop that is too short is dropped, not widened: loop stays false and the region plays once.
  if (span.loopEnd - span.loopStart < kMinLoopFrames) {
    span.loopStart = span.loopEnd = 0;
    return span;
  }
  span.loop = true;
  // The fade is the smallest of the frames ahead of the loop start, half the loop and the set
  // time. A loop of 1000..1400 with 10 ms at 48 kHz asks for 480 frames and gets 200.
  span.fade = std::min<int64_t>({std::max<int64_t>(span.loopStart, 0), (span.loopEnd - span.loopStart) / 2,
                        std::llround(layer.crossfade * rate)});
  return span;
}

}  // namespace zent::instruments::origin
