// Layer state: the sound, region, slices, envelope coefficients and play spans.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/instruments/origin/origin_layer.h"
#include "engine/instruments/origin/origin_parameters.h"

namespace zent::instruments::origin {
namespace {

// Checks how prepare values become a layer's state, and how frame spans, slices and stretch are
// then read from that state. Most tests send a short list of body values through
// applyPrepareValues and deriveLayer, so whatever a case leaves out takes its prepare default.
// Positions are given as fractions of the sound and come out as whole frames, with each end
// exclusive. No audio is rendered; the expected numbers follow from the sound length and the 48
// kHz rate.
constexpr double kRate = 48000.0;

// The body layer after prepare with the given body values.
LayerState body(const std::vector<EngineParameter>& given, int64_t toneFrames = 100000,
                 const std::vector<EngineSample>& samples = {}) {
  std::vector<EngineParameter> named;
  for (const EngineParameter& p : given) named.push_back({"body." + p.name, p.value});
  std::vector<double> values;
  applyPrepareValues(values, named);
  LayerState layer;
  // The body layer's values come first in the layer block, so kLayerBase needs no further offset
  // here. toneFrames matters only when the sample value picks no entry of samples.
  deriveLayer(layer, values.data() + kLayerBase, samples, toneFrames, kRate);
  return layer;
}

std::vector<int64_t> boundaries(const LayerState& layer) {
  // A layer of n slices has n + 1 boundaries, the last one being the end of the region.
  return {layer.boundaries, layer.boundaries + layer.sliceCount + 1};
}

TEST(OriginLayers, SliceForKey) {
  struct Case {
    int key, root, count, slice;
  };
  // The slice is key − root wrapped into 0..count−1, also below the root: 43 − 60 = −17, and −17 +
  // 24 = 7. A plain C++ remainder would give −1 there.
  const Case cases[] = {{60, 60, 8, 0}, {68, 60, 8, 0}, {59, 60, 8, 7}, {61, 60, 8, 1}, {43, 60, 8, 7},
                        {77, 60, 8, 1}, {0, 127, 16, 1}, {127, 0, 2, 1}, {5, 60, 1, 0}};
  for (const Case& c : cases) EXPECT_EQ(sliceForKey(c.key, c.root, c.count), c.slice) << c.key << " " << c.count;
}

TEST(OriginLayers, EqualSlices) {
  const LayerState layer = body({{"mode", 1}});
  // Eight slices is the default, so each has 100000 / 8 = 12500 frames.
  EXPECT_EQ(boundaries(layer), (std::vector<int64_t>{0, 12500, 25000, 37500, 50000, 62500, 75000, 87500, 100000}));
  const PlaySpan last = playSpan(layer, 7, kRate);
  EXPECT_EQ(last.start, 87500);
  EXPECT_EQ(last.end, 100000);
  // The loop switch is on by default, yet a slice in this mode plays once from boundary to
  // boundary.
  EXPECT_FALSE(last.loop);
  // 3 slices of frames 100..1001: 100 + 901·i / 3 in integers.
  const LayerState three = body({{"mode", 1}, {"slices", 3}, {"start", 0.1}}, 1001);
  // 901 / 3 gives 300 and 1802 / 3 gives 600, both cut down, so the last slice takes the spare
  // frame.
  EXPECT_EQ(boundaries(three), (std::vector<int64_t>{100, 400, 700, 1001}));
}

TEST(OriginLayers, SlicesAtMarks) {
  struct Case {
    std::vector<EngineParameter> values;
    std::vector<int64_t> boundaries;
  };
  // Marks are fractions of the whole sound, not of the region: with start at 0.3, a mark at 0.6
  // lands on frame 60000. They are sorted before the spacing check, so their numbering doesn't
  // matter.
  const Case cases[] = {
      // The second mark lies 10 frames after the first.
      {{{"mark1", 0.5}, {"mark2", 0.5001}}, {0, 50000, 100000}},
      {{{"mark1", 0.75}, {"mark2", 0.25}}, {0, 25000, 75000, 100000}},
      // Measured from the last kept mark: 25030 is dropped, 25040 kept.
      {{{"mark3", 0.25}, {"mark9", 0.2503}, {"mark15", 0.2504}}, {0, 25000, 25040, 100000}},
      // Within 32 frames of the end, or of the start.
      {{{"mark1", 0.9999}, {"mark2", 0.0003}}, {0, 100000}},
      // Outside the region, or on its first frame.
      {{{"start", 0.3}, {"mark1", 0.2}, {"mark2", 0.3}, {"mark3", 0.6}}, {30000, 60000, 100000}},
      {{{"end", 0.5}, {"mark1", 0.5}, {"mark2", 0.4}}, {0, 40000, 50000}},
      {{}, {0, 100000}},
  };
  for (const Case& c : cases) {
    std::vector<EngineParameter> given = c.values;
    // Slicing 1 takes the boundaries from the marks instead of equal parts. Mode stays at its
    // default, so boundaries are derived whatever the mode.
    given.push_back({"slicing", 1});
    EXPECT_EQ(boundaries(body(given)), c.boundaries);
  }
}

TEST(OriginLayers, RegionFrames) {
  struct Case {
    double start, end;
    int64_t first, last;
  };
  // With 1000 frames, 0.5 to 0.5 is widened to 500 + 32 = 532, while 0.99 can only reach 1000 and
  // keeps 10 frames. The cap at the end of the sound wins over the minimum length.
  const Case cases[] = {
      {0.5, 0.5, 500, 532},    // at least 32 frames
      {1.0, 1.0, 1000, 1000},  // but not past the sound: empty
      {0.99, 1.0, 990, 1000},
      {0.9, 0.2, 200, 900},  // the fractions in order
      {0.25, 0.75, 250, 750},
  };
  for (const Case& c : cases) {
    const LayerState layer = body({{"start", c.start}, {"end", c.end}}, 1000);
    EXPECT_EQ(layer.first, c.first) << c.start << " " << c.end;
    EXPECT_EQ(layer.last, c.last) << c.start << " " << c.end;
  }
  EXPECT_TRUE(body({}, 0).regionEmpty());  // a tone that was not fetched
  EXPECT_TRUE(body({{"start", 1}, {"end", 1}}, 1000).regionEmpty());
}

TEST(OriginLayers, SoundFromSamplesOrTone) {
  const std::vector<EngineSample> samples = {{3, 100, 1100, 60, 0, 0, 0, 0, 1.0}, {5, 2000, 6000, 48, 1, 0, 0, 0, 0.5}};
  // The sample value is an index into the list, and the entry's own first field becomes the
  // source. Region frames count from the start of that source: 2000 + 0.25 · 4000 = 3000.
  const LayerState entry = body({{"sample", 1}, {"start", 0.25}}, 500, samples);
  EXPECT_FALSE(entry.builtInTone);
  EXPECT_EQ(entry.source, 5);
  EXPECT_EQ(entry.soundStart, 2000);
  EXPECT_EQ(entry.soundEnd, 6000);
  EXPECT_EQ(entry.first, 3000);
  EXPECT_EQ(entry.last, 6000);
  // −1 is the default, and 2 is the first index past this two-entry list. Both fall back to the
  // built-in tone, whose length is the 500 passed in.
  for (double sample : {-1.0, 2.0, 1023.0}) {
    const LayerState tone = body({{"sample", sample}}, 500, samples);
    EXPECT_TRUE(tone.builtInTone) << sample;
    EXPECT_EQ(tone.source, 0);
    EXPECT_EQ(tone.first, 0);
    EXPECT_EQ(tone.last, 500);
  }
}

TEST(OriginLayers, LoopSpans) {
  struct Case {
    int64_t sound;
    std::vector<EngineParameter> values;
    bool loop;
    int64_t loopStart, loopEnd, fade;
  };
  // The fade is the smallest of the crossfade time in frames, half the loop and the loop start
  // frame. For 1000 frames these are 1152, 375 and 250, so 250. A loop needs 64 frames: 192 to 256
  // just passes, 189 to 252 doesn't. Reversed loop points are put in order.
  const Case cases[] = {
      {1000, {}, true, 250, 1000, 250},  // fade limited by the loop start frame
      {100000, {}, true, 25000, 100000, 1152},  // 24 ms
      {100000, {{"loopStart", 0.9}, {"loopEnd", 0.5}}, true, 50000, 90000, 1152},
      {100000, {{"xfade", 500}, {"loopStart", 0.5}, {"loopEnd", 0.6}}, true, 50000, 60000, 5000},  // half the loop
      {256, {{"loopStart", 0.75}}, true, 192, 256, 32},
      {252, {{"loopStart", 0.75}}, false, 0, 0, 0},  // 63 frames
      {100000, {{"loop", 0}}, false, 0, 0, 0},
      {100000, {{"pulse", 1}}, false, 0, 0, 0},
      {100000, {{"xfade", 0}}, true, 25000, 100000, 0},
  };
  for (const Case& c : cases) {
    // Slice −1 asks for the whole region rather than one slice.
    const PlaySpan span = playSpan(body(c.values, c.sound), -1, kRate);
    EXPECT_EQ(span.start, 0);
    EXPECT_EQ(span.end, c.sound);
    EXPECT_EQ(span.loop, c.loop) << c.sound;
    EXPECT_EQ(span.loopStart, c.loopStart) << c.sound;
    EXPECT_EQ(span.loopEnd, c.loopEnd) << c.sound;
    EXPECT_EQ(span.fade, c.fade) << c.sound;
  }
}

TEST(OriginLayers, EnvelopeAndPitchSettings) {
  const LayerState layer = body({{"tune", 3}, {"fine", -50}, {"velocity", 40}});
  // Semitones plus cents: 3 − 50 / 100 = 2.5.
  EXPECT_EQ(layer.pitchOffset, 2.5);
  EXPECT_EQ(layer.attack, 0.008);
  // Multiplied in once per frame, this factor would reach e^−6.9, about 0.001, after the 0.24 s
  // decay time.
  EXPECT_DOUBLE_EQ(layer.decayCoefficient, std::exp(-6.9 / (0.24 * 48000)));
  EXPECT_EQ(layer.sustain, 0.72);
  EXPECT_EQ(layer.release, 0.68);
  EXPECT_DOUBLE_EQ(layer.releaseCoefficient, std::exp(-6.9 / (0.68 * 48000)));
  EXPECT_EQ(layer.velocitySensitivity, 0.4);
  EXPECT_TRUE(layer.on);
  EXPECT_TRUE(layer.loop);
  EXPECT_EQ(layer.crossfade, 0.024);
  // A time of zero must give a coefficient of exactly 0, with no remaining tail.
  const LayerState sudden = body({{"decay", 0}, {"release", 0}});
  EXPECT_EQ(sudden.decayCoefficient, 0.0);
  EXPECT_EQ(sudden.releaseCoefficient, 0.0);
}

TEST(OriginLayers, BeatStretch) {
  struct Case {
    double beats, bpm, stretch;
  };
  // A 96000-frame region lasts 2 s at 48 kHz.
  const Case cases[] = {{4, 120, 1.0}, {2, 120, 2.0}, {8, 120, 0.5}, {64, 120, 0.125}, {0.125, 120, 8.0},
                        {0, 120, 1.0}, {4, 0, 1.0}};
  // Stretch is the region's length divided by the length of the beats: 2 beats at 120 last 1 s, so
  // 2 / 1 = 2. For 64 and 0.125 beats the plain quotients would be 0.0625 and 32, but the results
  // stop at 0.125 and 8. Zero beats or zero tempo means no stretch.
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(beatStretch(body({{"beats", c.beats}}, 96000), c.bpm, kRate), c.stretch) << c.beats;
  EXPECT_EQ(beatStretch(body({{"beats", 4}}, 0), 120, kRate), 1.0);  // empty region
}

}  // namespace
}  // namespace zent::instruments::origin
