// The spectral edit's selection: boxes, brush strokes and lasso outlines read
// from the job's f64 array "shapes".
//
// Layout: the number of shapes S (1 to 64), then S entries back to back:
//   box   1, H, start s, end s, low Hz, high Hz
//   brush 2, H, time radius s, octave radius, n, n x (time s, frequency Hz)
//   lasso 3, H, n, n x (time s, frequency Hz)
// H (1 to 16) repeats the shape at 2, 3, ... H times its frequencies. The
// first fault fails with its sentence; nothing is clamped or repaired.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zent::engine::jobs::spectral {

enum class ShapeKind : int32_t { Box = 1, Brush = 2, Lasso = 3 };

struct SpectralShape {
  ShapeKind kind = ShapeKind::Box;
  int32_t harmonics = 1;
  double start = 0, end = 0, low = 0, high = 0;  // box
  double timeRadius = 0, octaveRadius = 0;       // brush
  std::vector<std::pair<double, double>> points;  // brush and lasso: (time s, frequency Hz)
};

// Appends the shapes of `numbers` to `shapes`; false with the first fault's
// sentence (shapes read before it may remain).
bool parseSpectralSelection(const std::vector<double>& numbers, std::vector<SpectralShape>& shapes,
                            std::string& error);

}  // namespace zent::engine::jobs::spectral
