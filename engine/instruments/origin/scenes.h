// Scene morphing of zent-origin: an entry's value between the four scene
// corners, the LFO shapes, and the glide of the morph position.
#pragma once

#include <vector>

namespace zent::instruments::origin {

// The value of scene entry 0..16 at morph position (x, y): the base parameter
// when no scene sets it, else the bilinear blend of the corners s0 (0, 0),
// s1 (1, 0), s2 (0, 1), s3 (1, 1), unset corners taking the base. Cutoffs
// blend as log2 values. `values` holds all 398 parameters.
double sceneValue(const std::vector<double>& values, int entry, double x, double y);

// LFO shape 0 sine, 1 triangle, 2 square, 3 falling and 4 rising ramp, 5 the
// sample-and-hold value; phase in [0, 1).
double lfoShape(int shape, double phase, double sampleHold);

// Moves (x, y) toward the target by `step` along the larger axis (a straight
// line); true when it arrived.
bool glideToward(double& x, double& y, double targetX, double targetY, double step);

}  // namespace zent::instruments::origin
