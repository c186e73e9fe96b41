// The compressor's look-ahead line: the whole delay line and a near copy of
// its newest kNear samples. While no fade runs and the reads of a block lie
// within the near copy, they are taken from it, and the whole line (read
// again only after a longer delay or a fade begins) is written with stores
// that bypass the cache. A mix of many compressors then keeps only the
// near copies in the nearer caches instead of walking every whole line.
//
// Gives exactly what CrossfadeDelay gives for the same calls. prepare
// allocates (and may throw std::bad_alloc); everything else is real-time
// safe.
#pragma once

#include <array>

#include "engine/processors/dynamics_parts.h"

namespace zent::dsp {

class LookAheadLine {
 public:
  static constexpr int kNear = 512;

  // reach: the largest extra the block reads ask for.
  static size_t bytesFor(int length) { return CrossfadeDelay::bytesFor(length); }
  void prepare(int length, double rate, int reach) {
    line_.prepare(length, rate);
    reach_ = reach;
    clearNear();
  }
  void setTarget(int samples) { line_.setTarget(samples); }
  int delay() const { return line_.delay(); }
  int oldDelay() const { return line_.oldDelay(); }
  bool fading() const { return line_.fading(); }
  void jumpToTarget() { line_.jumpToTarget(); }
  void beginBlock() { line_.beginBlock(); }

  // One sample at a time (as CrossfadeDelay's write, read and advance).
  void write(double left, double right) {
    const int p = line_.position() & kNearMask;
    near_[0][p] = left;
    near_[1][p] = right;
    line_.write(left, right);
  }
  double read(int channel, int extra) const { return line_.read(channel, extra); }
  void advance() { line_.advance(); }
  // The sample written back samples before the write position (1 to kNear).
  double recent(int channel, int back) const {
    return near_[static_cast<size_t>(channel)][static_cast<size_t>((line_.position() - back) & kNearMask)];
  }

  // n samples at once while no fade runs, as CrossfadeDelay's writeBlock,
  // readBlock and skip.
  void writeBlock(const double* left, const double* right, int n);
  void readBlock(int channel, int extra, double* out, int n) const;
  // The values readBlock gives: in the near copy itself where they lie
  // there in one piece, else in scratch.
  const double* blockSpan(int channel, int extra, int n, double* scratch) const;
  void skip(int n) { line_.skip(n); }

  // Asks the nearest cache for the near copy's places of the next n writes
  // and of the back samples before them, both channels (no effect on the
  // values).
  void prefetchNear(int back, int n) const;

  void writeSilence(int frames);
  void clear() {
    line_.clear();
    clearNear();
  }

 private:
  static constexpr int kNearMask = kNear - 1;
  bool nearHolds(int extra, int n) const { return !line_.fading() && line_.delay() + extra + n <= kNear; }
  void clearNear() {
    for (auto& channel : near_) channel.fill(0.0);
  }

  CrossfadeDelay line_;
  std::array<std::array<double, kNear>, 2> near_{};
  int reach_ = 0;
};

}  // namespace zent::dsp
