/*
 * Checks how splitPitchSteps cuts note spans where the pitch moves from one level to another. A
 * case builds a curve in cents, one value per frame, passes it with the spans and the shortest
 * note, and compares the returned half-open frame ranges. Several cases sit just either side of a
 * limit on step size, gap or plateau length.
 */
#include <gtest/gtest.h>

#include "engine/analysis/pitch/note_cutter.h"
#include "tests/engine/analysis/pitch/cents_pieces.h"

namespace zent::engine::analysis {
namespace {

using Spans = std::vector<NoteSpan>;

// Joins pairs of frame count and cents into one curve; a value of 0 stands for unvoiced frames.
const auto curve = test::centsPieces;

TEST(SplitPitchSteps, Table) {
  struct Case {
    const char* what;
    std::vector<double> cents;
    // In frames, and it applies to both pieces: the first glide is cut into 21 and 22 frames,
    // which 10 allows and 22 forbids.
    int64_t shortest;
    Spans expected;
  };
  const std::vector<Case> cases = {
      {"C4 then D4 through a 3-frame glide: cut where it crosses 6100",
       curve({{20, 6000}, {1, 6050}, {1, 6100}, {1, 6150}, {20, 6200}}), 10, {{0, 21}, {21, 43}}},
      {"the same, a falling step", curve({{20, 6200}, {1, 6150}, {1, 6100}, {1, 6050}, {20, 6000}}), 10,
       {{0, 21}, {21, 43}}},
      {"a piece shorter than the shortest note: no cut",
       curve({{20, 6000}, {1, 6050}, {1, 6100}, {1, 6150}, {20, 6200}}), 22, {{0, 43}}},
      {"C4-D4-C4: each midpoint has a plateau on the wrong side",
       curve({{20, 6000}, {1, 6050}, {1, 6100}, {1, 6150}, {20, 6200}, {1, 6150}, {1, 6100}, {1, 6050}, {20, 6000}}),
       10, {{0, 66}}},
      {"a 40-cent step is no step", curve({{20, 6000}, {20, 6040}}), 10, {{0, 40}}},
      {"more than 1150 cents is no step", curve({{20, 6000}, {20, 7160}}), 10, {{0, 40}}},
      {"17 frames apart: too far", curve({{20, 6000}, {17, 0}, {20, 6200}}), 10, {{0, 57}}},
      {"16 unvoiced frames: slope 12.5 with 20-frame plateaus cuts at the second",
       curve({{20, 6000}, {16, 0}, {20, 6200}}), 10, {{0, 36}, {36, 56}}},
      {"slope 12.5 with 8-frame plateaus does not", curve({{8, 6000}, {8, 0}, {8, 6100}}), 5, {{0, 24}}},
      {"slope 12.5 with 10-frame plateaus does", curve({{10, 6000}, {8, 0}, {10, 6100}}), 5, {{0, 18}, {18, 28}}},
      {"stretches of 5 frames are no plateaus", curve({{5, 6000}, {5, 6200}, {5, 6000}}), 2, {{0, 15}}},
      {"three rising steps: cut at each", curve({{12, 6000}, {12, 6100}, {12, 6200}}), 6,
       {{0, 12}, {12, 24}, {24, 36}}},
  };
  for (const Case& c : cases) {
    const auto end = static_cast<int64_t>(c.cents.size());
    EXPECT_EQ(splitPitchSteps({{0, end}}, c.cents, c.shortest), c.expected) << c.what;
  }
}

TEST(SplitPitchSteps, SpansAreCutOnTheirOwn) {
  // Two notes: only the second holds a step; frames outside the curve count
  // as unvoiced.
  const std::vector<double> cents = curve({{20, 5000}, {20, 6000}, {20, 6200}});
  // The jump at frame 20 is already a border between the two notes, so the one new cut is at frame
  // 40.
  EXPECT_EQ(splitPitchSteps({{0, 20}, {20, 60}}, cents, 10), (Spans{{0, 20}, {20, 40}, {40, 60}}));
  // The curve ends at frame 60; the span still keeps its own end of 80.
  EXPECT_EQ(splitPitchSteps({{50, 80}}, cents, 5), (Spans{{50, 80}}));
  EXPECT_EQ(splitPitchSteps({}, cents, 5), Spans{});
}

}  // namespace
}  // namespace zent::engine::analysis
