// The 17 scales of the parameter "scale" and the two readings of them: the
// correction targets among the twelve pitch classes, and a scale's pitch
// classes as a 12-bit mask. Pure functions.
#pragma once

#include <array>
#include <cstdint>

namespace zent::tune {

struct Scale {
  int32_t stepCount;              // steps used
  std::array<int32_t, 12> steps;  // semitones above the key, the rest 0
};

// Chromatic, major, natural/harmonic/melodic minor, dorian, phrygian,
// lydian, mixolydian, locrian, major and minor pentatonic, blues, phrygian
// dominant, the two diminished scales and whole tone.
extern const std::array<Scale, 17> scales;

// Note states per pitch class from "note0".."note11", "key" and "scale":
// 0 not a target, 1 a target, 2 left as sung (a note value of 3 or more).
// Key and scale are rounded half up and clamped (0..11, 0..16); values that
// are not finite count as 0.
void noteStates(const double notes[12], int states[12], double key, double scale);

// Bit j set for each pitch class j of the scale on the key. Keys wrap
// modulo 12; the chromatic scale, a scale out of range or not a number give
// major.
int scaleMask(double key, double scale);

}  // namespace zent::tune
