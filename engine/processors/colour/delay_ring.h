// Single-precision delay rings and linear parameter glides for the colour
// processors. Sizing allocates (std::bad_alloc reaches the caller); every
// other operation is real-time safe.
#pragma once

#include <vector>

namespace zent::dsp {

// A ring of float samples, its length a power of two. A write stores the
// sample rounded to float and advances; read(k) returns the sample written k
// writes before the latest (k below the length).
class DelayRing {
 public:
  // Sizes the ring to the smallest power of two of at least minLength
  // (at least 1) samples, all zero.
  void size(int minLength);
  void write(double x) {
    samples_[static_cast<unsigned>(index_)] = static_cast<float>(x);
    index_ = (index_ + 1) & mask_;
  }
  double read(int k) const { return samples_[static_cast<unsigned>((index_ - 1 - k) & mask_)]; }
  // Writes x and returns the sample written `delay` writes before it.
  double delay(double x, int delay) {
    write(x);
    return read(delay);
  }
  void clear();
  int length() const { return mask_ + 1; }

 private:
  std::vector<float> samples_ = std::vector<float>(1, 0.0f);
  int mask_ = 0;
  int index_ = 0;
};

// A value gliding linearly to its target in 128 equal steps, the last one
// landing exactly on the target.
struct ParamRamp {
  static constexpr int kSteps = 128;
  double current = 0, target = 0, step = 0;
  int remaining = 0;

  void glideTo(double value) {
    target = value;
    step = (target - current) * (1.0 / kSteps);
    remaining = kSteps;
  }
  void jumpTo(double value) {
    current = target = value;
    step = 0;
    remaining = 0;
  }
  // One sample's step; returns the new current value.
  double next() {
    if (remaining > 0) current = --remaining == 0 ? target : current + step;
    return current;
  }
  bool gliding() const { return remaining > 0; }
};

}  // namespace zent::dsp
