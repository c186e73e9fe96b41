/*
 * Checks how findUnvoiced turns a cleaned track into sample ranges marked as sibilant or breath. A
 * case starts from a silent track, paints levels, brightness and voicing over some frames, and
 * compares the regions found. Brightness separates the two kinds, each kind has its own shortest
 * length, and a breath must also be well below the sung level around it.
 */
#include "engine/analysis/pitch/unvoiced_regions.h"

#include <gtest/gtest.h>

namespace zent::engine::analysis {
namespace {

using Regions = std::vector<UnvoicedRegion>;

// A cleaned track at 48 kHz, hop 240, of unvoiced silent frames.
PitchTrack silentTrack(size_t frames) {
  PitchTrack t;
  t.rate = 48000;
  t.hop = 240;
  t.frames = static_cast<int64_t>(frames);
  // As an amplitude this is 10^(-60 / 20) = 0.001, so the 0.00099 used below falls just under it.
  t.floorDb = -60;
  t.voiced.assign(frames, 0);
  t.level.assign(frames, 0.0f);
  t.brightness.assign(frames, 0);
  return t;
}

// Paints frames from `from` up to but not including `to`; later calls overwrite earlier ones.
void set(PitchTrack& t, size_t from, size_t to, float level, uint8_t brightness, uint8_t voiced = 0) {
  for (size_t k = from; k < to; ++k) {
    t.level[k] = level;
    t.brightness[k] = brightness;
    t.voiced[k] = voiced;
  }
}

TEST(FindUnvoiced, Table) {
  struct Case {
    const char* what;
    void (*fill)(PitchTrack&);
    Regions expected;
  };
  // Borders lie half a hop before a frame's centre: frames 10 to 13 give 10 * 240 - 120 = 2280 to
  // 14 * 240 - 120 = 3240, which is 960 samples or 20 ms. A start at frame 0 is held at sample 0,
  // leaving 840 samples for four frames.
  const std::vector<Case> cases = {
      {"a 4-frame sibilant is 20 ms", [](PitchTrack& t) { set(t, 10, 14, 0.01f, 255); }, {{2280, 3240, true}}},
      {"3 frames are too short", [](PitchTrack& t) { set(t, 10, 13, 0.01f, 255); }, {}},
      {"from frame 0 the first half hop is lost", [](PitchTrack& t) { set(t, 0, 4, 0.01f, 255); }, {}},
      {"frames 0 to 4", [](PitchTrack& t) { set(t, 0, 5, 0.01f, 255); }, {{0, 1080, true}}},
      {"brightness 14 reads 3613 Hz", [](PitchTrack& t) { set(t, 10, 14, 0.01f, 14); }, {{2280, 3240, true}}},
      {"brightness 13 reads 3480 Hz: a breath, too short", [](PitchTrack& t) { set(t, 10, 14, 0.01f, 13); }, {}},
      {"under -60 dBFS nothing", [](PitchTrack& t) { set(t, 10, 60, 0.00099f, 255); }, {}},
      {"24 breath frames without voice nearby are 120 ms",
       [](PitchTrack& t) { set(t, 30, 54, 0.01f, 0); }, {{7080, 12840, false}}},
      {"23 are too short", [](PitchTrack& t) { set(t, 30, 53, 0.01f, 0); }, {}},
      {"6 dB under the sung level is no breath",
       [](PitchTrack& t) {
         set(t, 0, 100, 0.5f, 0, 1);
         set(t, 100, 150, 0.25f, 0);
       },
       {}},
      {"12 dB under is",
       [](PitchTrack& t) {
         set(t, 0, 100, 0.5f, 0, 1);
         set(t, 100, 150, 0.125f, 0);
       },
       {{23880, 35880, false}}},
      {"a sibilant then a breath",
       [](PitchTrack& t) {
         set(t, 10, 20, 0.01f, 255);
         set(t, 20, 50, 0.01f, 0);
       },
       {{2280, 4680, true}, {4680, 11880, false}}},
      {"voice two blocks away does not count, one block away does",
       [](PitchTrack& t) {
         set(t, 1000, 1010, 0.01f, 0, 1);
         set(t, 0, 50, 0.01f, 0);
         set(t, 800, 850, 0.01f, 0);
       },
       {{0, 11880, false}}},
  };
  for (const Case& c : cases) {
    // A fresh track per case, long enough for the voiced frames painted up to 1010.
    PitchTrack t = silentTrack(1200);
    c.fill(t);
    EXPECT_EQ(findUnvoiced(t), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zent::engine::analysis
