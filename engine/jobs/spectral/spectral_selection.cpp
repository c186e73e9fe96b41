// Reading the selection array.
#include "engine/jobs/spectral/spectral_selection.h"

#include <cmath>

namespace zent::engine::jobs::spectral {

namespace {

constexpr const char* kCutShort = "a spectral selection's numbers are cut short or run on";

// NaN fails this test, but an infinity passes it, so each caller needs a range or finiteness check
// as well.
bool whole(double x) { return x == std::floor(x); }

// Reads the points of a brush or lasso whose count stands at numbers[at].
bool readPoints(const std::vector<double>& numbers, size_t& at, const char* word, double minimum,
                SpectralShape& shape, std::string& error) {
  const bool present = at < numbers.size();
  const double n = present ? numbers[at] : NAN;
  // The negated comparison also refuses NaN. Room is tested before the limit of 8192: each point
  // takes two numbers after the count, so n = 3 needs 6 more, and a huge count is reported as cut
  // short.
  if (!present || !(n >= 0) || !whole(n) || 2 * n > double(numbers.size() - at - 1)) {
    error = "a shape's points are cut short";
    return false;
  }
  if (n < minimum || n > 8192) {
    error = std::string("a ") + word + " has " + (minimum == 1 ? "1" : "3") + " to 8192 points";
    return false;
  }
  // From here `at` moves past the count and then two per point, ending where the next shape
  // begins.
  ++at;
  for (size_t j = 0; j < size_t(n); ++j, at += 2) {
    const double time = numbers[at], frequency = numbers[at + 1];
    if (!std::isfinite(time) || !std::isfinite(frequency) || !(frequency > 0)) {
      error = std::string("a ") + word + "'s points are times and frequencies above 0 Hz";
      return false;
    }
    shape.points.emplace_back(time, frequency);
  }
  return true;
}

}  // namespace

bool parseSpectralSelection(const std::vector<double>& numbers, std::vector<SpectralShape>& shapes,
                            std::string& error) {
  if (numbers.empty() || !whole(numbers[0])) {
    error = "a spectral selection starts with its number of shapes";
    return false;
  }
  if (numbers[0] < 1 || numbers[0] > 64) {
    error = "a spectral selection has 1 to 64 shapes";
    return false;
  }
  const size_t count = size_t(numbers[0]);
  size_t at = 1;
  for (size_t i = 0; i < count; ++i) {
    // No step moves `at` past the end, since each advance is checked first, so this unsigned
    // subtraction cannot wrap.
    if (numbers.size() - at < 2) {
      error = kCutShort;
      return false;
    }
    const double kind = numbers[at], harmonics = numbers[at + 1];
    // Exact comparison refuses fractions and NaN too, so the cast to ShapeKind below only receives
    // 1, 2 or 3.
    if (kind != 1 && kind != 2 && kind != 3) {
      error = "a shape is a box (1), a brush (2) or a lasso (3)";
      return false;
    }
    if (!std::isfinite(harmonics) || harmonics < 1 || harmonics > 16 || !whole(harmonics)) {
      error = "a shape's harmonics are a whole number from 1 to 16";
      return false;
    }
    SpectralShape shape;
    shape.kind = ShapeKind(int32_t(kind));
    shape.harmonics = int32_t(harmonics);
    at += 2;
    if (shape.kind == ShapeKind::Box) {
      if (numbers.size() - at < 4) {
        error = kCutShort;
        return false;
      }
      shape.start = numbers[at];
      shape.end = numbers[at + 1];
      shape.low = numbers[at + 2];
      shape.high = numbers[at + 3];
      at += 4;
      const bool finite = std::isfinite(shape.start) && std::isfinite(shape.end) && std::isfinite(shape.low) &&
                          std::isfinite(shape.high);
      // Finiteness is tested separately because NaN would slip through the comparisons. Equal ends
      // are accepted, in time and in frequency.
      if (!finite || shape.start > shape.end || shape.low < 0 || shape.low > shape.high) {
        error = "a box runs forward in time and up in frequency, from 0 Hz";
        return false;
      }
    } else {
      const bool brush = shape.kind == ShapeKind::Brush;
      if (brush) {
        // Covers the two radii only; a missing point count is left to readPoints, which has its
        // own sentence for it.
        if (numbers.size() - at < 2) {
          error = kCutShort;
          return false;
        }
        shape.timeRadius = numbers[at];
        shape.octaveRadius = numbers[at + 1];
        at += 2;
      }
      if (!readPoints(numbers, at, brush ? "brush" : "lasso", brush ? 1 : 3, shape, error)) return false;
      // Tested after the points, so a brush with faults in both reports the points.
      if (brush && !(std::isfinite(shape.timeRadius) && shape.timeRadius > 0 && std::isfinite(shape.octaveRadius) &&
                     shape.octaveRadius > 0)) {
        error = "a brush's radii are above 0";
        return false;
      }
    }
    shapes.push_back(std::move(shape));
  }
  // Numbers left over are a fault too: 1, 1, 1, 0, 2, 100, 200 is one box and ends with `at` at 7,
  // so an eighth number would fail.
  if (at != numbers.size()) {
    error = kCutShort;
    return false;
  }
  return true;
}

}  // namespace zent::engine::jobs::spectral
