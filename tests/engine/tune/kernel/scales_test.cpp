// Note states and scale masks against hand-listed pitch classes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/tune/kernel/scales.h"

namespace {

std::vector<int> states(double key, double scale, std::vector<double> notes = std::vector<double>(12, 0.0)) {
  std::vector<int> out(12, -1);
  zent::tune::noteStates(notes.data(), out.data(), key, scale);
  return out;
}

TEST(TuneScales, NoteStatesFollowKeyAndScale) {
  EXPECT_EQ(states(0, 1), (std::vector<int>{1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}));
  // D major: 2 4 6 7 9 11 1.
  EXPECT_EQ(states(2, 1), (std::vector<int>{0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1}));
  // A key of 15 counts as 11 (B), a scale of 20 as 16 (whole tone).
  EXPECT_EQ(states(15, 20), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(states(NAN, NAN), std::vector<int>(12, 1));  // chromatic on C
  EXPECT_EQ(states(0, 11), (std::vector<int>{1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0}));
}

TEST(TuneScales, NoteParametersOverrideTheScale) {
  std::vector<double> notes(12, 0.0);
  notes[1] = 1;     // forced on
  notes[0] = 2;     // forced off
  notes[2] = 3;     // left as sung
  notes[4] = 7;     // left as sung
  notes[5] = -1;    // follows the scale
  notes[7] = NAN;   // follows the scale
  notes[9] = 1.4;   // rounds to 1
  notes[11] = 2.5;  // rounds to 3
  EXPECT_EQ(states(0, 1, notes), (std::vector<int>{0, 1, 2, 0, 2, 1, 0, 1, 0, 1, 0, 2}));
}

TEST(TuneScales, ScaleMasks) {
  using zent::tune::scaleMask;
  EXPECT_EQ(scaleMask(0, 1), 0xAB5);
  EXPECT_EQ(scaleMask(0, 0), 0xAB5);   // chromatic gives major
  EXPECT_EQ(scaleMask(0, 17), 0xAB5);  // out of range
  EXPECT_EQ(scaleMask(0, -1), 0xAB5);
  EXPECT_EQ(scaleMask(0, NAN), 0xAB5);
  EXPECT_EQ(scaleMask(-1, 1), scaleMask(11, 1));
  EXPECT_EQ(scaleMask(-13, 1), scaleMask(11, 1));
  EXPECT_EQ(scaleMask(12, 1), 0xAB5);
  EXPECT_EQ(scaleMask(NAN, 1), 0xAB5);
  EXPECT_EQ(scaleMask(2, 11), (1 << 2) | (1 << 5) | (1 << 7) | (1 << 9) | (1 << 0));  // D minor pentatonic
  EXPECT_EQ(scaleMask(0, 16), 0x555);
}

}  // namespace
