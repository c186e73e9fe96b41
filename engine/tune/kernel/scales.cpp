/*
 * Reads the scale table in two ways. noteStates combines the key and scale with the user's twelve
 * note overrides, while scaleMask packs the scale alone into bits. They treat odd input
 * differently: noteStates clamps the key and accepts the chromatic row, scaleMask wraps the key
 * and replaces that row with major.
 */
#include "engine/tune/kernel/scales.h"

#include <algorithm>
#include <cmath>

#include "engine/tune/kernel/tables.h"

namespace zent::tune {

const std::array<Scale, 17> scales = {{
    {12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {7, {0, 2, 4, 5, 7, 9, 11}},
    {7, {0, 2, 3, 5, 7, 8, 10}},
    {7, {0, 2, 3, 5, 7, 8, 11}},
    {7, {0, 2, 3, 5, 7, 9, 11}},
    {7, {0, 2, 3, 5, 7, 9, 10}},
    {7, {0, 1, 3, 5, 7, 8, 10}},
    {7, {0, 2, 4, 6, 7, 9, 11}},
    {7, {0, 2, 4, 5, 7, 9, 10}},
    {7, {0, 1, 3, 5, 6, 8, 10}},
    {5, {0, 2, 4, 7, 9}},
    {5, {0, 3, 5, 7, 10}},
    {6, {0, 3, 5, 6, 7, 10}},
    {7, {0, 1, 4, 5, 7, 8, 10}},
    {8, {0, 2, 3, 5, 6, 8, 9, 11}},
    {8, {0, 1, 3, 4, 6, 7, 9, 10}},
    {6, {0, 2, 4, 6, 8, 10}},
}};

namespace {

double finiteOrZero(double x) { return std::isfinite(x) ? x : 0.0; }

// Non-finite values must become 0 before the cast, since converting a NaN to int is undefined.
int roundedClamp(double x, double high) {
  return static_cast<int>(std::clamp(roundHalfUp(finiteOrZero(x)), 0.0, high));
}

}  // namespace

void noteStates(const double notes[12], int states[12], double key, double scale) {
  const int k = roundedClamp(key, 11);
  const Scale& row = scales[static_cast<size_t>(roundedClamp(scale, 16))];
  for (int j = 0; j < 12; ++j) {
    bool inScale = false;
    for (int s = 0; s < row.stepCount; ++s) inScale = inScale || (k + row.steps[static_cast<size_t>(s)]) % 12 == j;
    const double u = roundHalfUp(finiteOrZero(notes[j]));
    // An override of 1, 2 or at least 3 beats the scale; anything lower follows it.
    if (u == 1) {
      states[j] = 1;
    } else if (u == 2) {
      states[j] = 0;
    } else if (u >= 3) {
      states[j] = 2;
    } else {
      states[j] = inScale ? 1 : 0;
    }
  }
}

int scaleMask(double key, double scale) {
  const double s = roundHalfUp(scale);
  const Scale* row = &scales[1];
  // A NaN fails both comparisons, so row stays at major.
  if (s >= 0 && s < 17 && scales[static_cast<size_t>(s)].stepCount < 12) row = &scales[static_cast<size_t>(s)];
  // The second fmod brings negative keys into 0..11: -1 becomes 11, while 12 becomes 0.
  const int k = static_cast<int>(std::fmod(std::fmod(roundHalfUp(finiteOrZero(key)), 12) + 12, 12));
  int mask = 0;
  for (int i = 0; i < row->stepCount; ++i) mask |= 1 << ((k + row->steps[static_cast<size_t>(i)]) % 12);
  return mask;
}

}  // namespace zent::tune
