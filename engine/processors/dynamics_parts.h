// Pieces shared by the dynamics processors: a biquad section in
// transposed direct form II, a stereo look-ahead delay that crossfades to a
// new delay, and a latest-snapshot meter set. prepare of the delay allocates
// (and may throw std::bad_alloc); everything else is real-time safe.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/processors/signal.h"

namespace zent::dsp {

// True when every sample is exactly 0 (a NaN counts as sound); a missing
// channel is silent.
inline bool allZero(const double* x, int frames) {
  if (x == nullptr) return true;
  for (int i = 0; i < frames; ++i) {
    if (!(x[i] == 0.0)) return false;
  }
  return true;
}

// One block's signal (input 0; a mono bus feeds both sides) and key (input
// 1, used only when asked for and present; a mono key feeds both) where the
// buses hold them, for a processor that copies them a piece at a time.
struct KeyedSource {
  StereoSource signal, key;
  bool keyUsed = false;

  // Takes the block's buses; true when the block is silent (every sample of
  // the signal and of a used key exactly 0).
  bool take(const InputBus* inputs, int inputCount, int frames, bool keyOn) {
    signal = busSource(inputs, inputCount, 0);
    key = busSource(inputs, inputCount, 1);
    keyUsed = keyOn && key.left != nullptr;
    bool silent = allZero(signal.left, frames) && allZero(signal.right, frames);
    if (keyUsed) silent = silent && allZero(key.left, frames) && allZero(key.right, frames);
    return silent;
  }
  // The n samples from start on of one channel (a missing one as zeros),
  // non-finite ones as 0.
  static void copy(const double* channel, int start, int n, double* target) {
    copyFinite(channel == nullptr ? nullptr : channel + start, target, n);
  }
};

// One block's signal and key as KeyedSource takes them, copied with
// non-finite samples as 0.
struct KeyedInput {
  std::vector<double> left, right, keyLeft, keyRight;
  bool keyUsed = false;

  // The heap bytes prepare(frames) holds.
  static size_t bytesFor(int frames) { return 4 * static_cast<size_t>(std::max(frames, 0)) * sizeof(double); }
  void prepare(int frames) {
    for (std::vector<double>* v : {&left, &right, &keyLeft, &keyRight}) v->assign(static_cast<size_t>(frames), 0.0);
  }
  // Copies the block; true when it is silent.
  bool take(const InputBus* inputs, int inputCount, int frames, bool keyOn) {
    KeyedSource source;
    const bool silent = source.take(inputs, inputCount, frames, keyOn);
    keyUsed = source.keyUsed;
    copyFinite(source.signal.left, left.data(), frames);
    copyFinite(source.signal.right, right.data(), frames);
    if (keyUsed) {
      copyFinite(source.key.left, keyLeft.data(), frames);
      copyFinite(source.key.right, keyRight.data(), frames);
    }
    return silent;
  }
};

struct Section {
  std::array<double, 5> c{1.0, 0.0, 0.0, 0.0, 0.0};  // b0, b1, b2, a1, a2
  double z1 = 0.0, z2 = 0.0;

  double run(double x) {
    const double y = c[0] * x + z1;
    z1 = flushTiny(c[1] * x - c[3] * y + z2);
    z2 = flushTiny(c[2] * x - c[4] * y);
    return y;
  }
  bool quiet() const { return std::fabs(z1) <= 1e-20 && std::fabs(z2) <= 1e-20; }
  void clear() { z1 = z2 = 0.0; }
};

// Two delay lines of a power-of-two length with one write position, holding
// Sample values (a float line rounds what it stores). A change of delay
// crossfades from the old read to the new one with a smoothstep weight over
// the fade length (0.02 s).
template <typename Sample>
class CrossfadeDelayOf {
 public:
  // The heap bytes prepare(length, ...) holds.
  static size_t bytesFor(int length) { return 2 * static_cast<size_t>(std::max(length, 0)) * sizeof(Sample); }
  void prepare(int length, double rate) {
    for (std::vector<Sample>& line : lines_) line.assign(static_cast<size_t>(length), Sample{0});
    mask_ = length - 1;
    fadeLength_ = std::max(1, static_cast<int>(std::lround(0.02 * rate)));
    delay_ = old_ = fade_ = 0;
  }
  void setTarget(int samples) { target_ = samples; }
  int target() const { return target_; }
  int delay() const { return delay_; }
  int oldDelay() const { return old_; }
  bool fading() const { return fade_ > 0; }
  // Takes the target at once, ending any fade.
  void jumpToTarget() {
    delay_ = target_;
    fade_ = 0;
  }
  // At the start of a block: begins a fade when the target moved.
  void beginBlock() {
    if (fade_ == 0 && target_ != delay_) startFade();
  }
  void write(double left, double right) {
    lines_[0][static_cast<size_t>(pos_)] = static_cast<Sample>(left);
    lines_[1][static_cast<size_t>(pos_)] = static_cast<Sample>(right);
  }
  // The sample at the current delay plus extra (crossfaded while fading).
  double read(int channel, int extra) const {
    const std::vector<Sample>& line = lines_[static_cast<size_t>(channel)];
    const double now = line[static_cast<size_t>((pos_ - delay_ - extra) & mask_)];
    if (fade_ <= 0) return now;
    const double old = line[static_cast<size_t>((pos_ - old_ - extra) & mask_)];
    const double x = static_cast<double>(fadeLength_ - fade_ + 1) / fadeLength_;
    return old + (now - old) * (x * x * (3.0 - 2.0 * x));
  }
  // After a sample: moves the write position and the fade on.
  void advance() {
    pos_ = (pos_ + 1) & mask_;
    if (fade_ == 0) return;
    if (fade_ > 1) {
      --fade_;
    } else if (target_ == delay_) {
      fade_ = 0;
    } else {
      startFade();
    }
  }
  // n samples at once while no fade runs (!fading()): writeBlock writes them
  // from the write position on, readBlock gives for each the sample that
  // read(channel, extra) would give right after writing it (the delay plus
  // extra below the length less n), and skip moves the write position past
  // them, as n rounds of write, read and advance would.
  void writeBlock(const double* left, const double* right, int n) {
    for (int l = 0; l < n; ++l) {
      lines_[0][static_cast<size_t>((pos_ + l) & mask_)] = static_cast<Sample>(left[l]);
      lines_[1][static_cast<size_t>((pos_ + l) & mask_)] = static_cast<Sample>(right[l]);
    }
  }
  void readBlock(int channel, int extra, double* out, int n) const {
    const Sample* line = lines_[static_cast<size_t>(channel)].data();
    const int from = (pos_ - delay_ - extra) & mask_;
    const int head = std::min(n, mask_ + 1 - from);
    for (int l = 0; l < head; ++l) out[l] = static_cast<double>(line[from + l]);
    for (int l = head; l < n; ++l) out[l] = static_cast<double>(line[l - head]);
  }
  void skip(int n) { pos_ = (pos_ + n) & mask_; }
  // The write position and a channel's samples, for a line kept beside it.
  int position() const { return pos_; }
  int length() const { return mask_ + 1; }
  Sample* samples(int channel) { return lines_[static_cast<size_t>(channel)].data(); }
  // Writes silence for frames samples (at most the line length).
  void writeSilence(int frames) {
    for (int i = 0; i < std::min(frames, mask_ + 1); ++i) {
      write(0.0, 0.0);
      pos_ = (pos_ + 1) & mask_;
    }
  }
  void clear() {
    for (std::vector<Sample>& line : lines_) std::fill(line.begin(), line.end(), Sample{0});
  }

 private:
  void startFade() {
    old_ = delay_;
    delay_ = target_;
    fade_ = fadeLength_;
  }

  std::array<std::vector<Sample>, 2> lines_;
  int mask_ = 0;
  int pos_ = 0;
  int target_ = 0, delay_ = 0, old_ = 0, fade_ = 0, fadeLength_ = 1;
};

using CrossfadeDelay = CrossfadeDelayOf<double>;

// A meter set of N values published at most every 2400 samples, at total
// sample counts that are multiples of 128, and only when it changed (or at
// every such point when made with onlyWhenChanged false).
template <int N>
class SnapshotMeters {
 public:
  // lastPublished: the set taken as published before the first one (NaN:
  // the first set is always published).
  explicit SnapshotMeters(bool onlyWhenChanged = true,
                          double lastPublished = std::numeric_limits<double>::quiet_NaN())
      : onlyWhenChanged_(onlyWhenChanged) {
    last_.fill(lastPublished);
  }

  // Counts a block; true when a set is due now.
  bool count(int frames) {
    since_ += frames;
    total_ = (total_ + frames) & 127;
    return since_ >= 2400 && total_ == 0;
  }
  // True when a set is overdue between blocks (published before a
  // parameter change).
  bool overdue() const { return since_ >= 2400 && total_ != 0; }
  // Takes the next set as changed, whatever it holds.
  void forget() { last_.fill(std::numeric_limits<double>::quiet_NaN()); }
  // Starts the next period without publishing.
  void skip() { since_ = 0; }
  void publish(const std::array<double, N>& now) {
    since_ = 0;
    if (onlyWhenChanged_ && now == last_) return;
    published_ = last_ = now;
    fresh_ = true;
  }
  int read(double* out, int max) {
    if (max <= 0 || !fresh_) return 0;
    fresh_ = false;
    const int n = std::min(max, N);
    std::copy_n(published_.begin(), n, out);
    return n;
  }

 private:
  std::array<double, N> published_{}, last_{};
  bool onlyWhenChanged_;
  bool fresh_ = false;
  int since_ = 0, total_ = 0;
};

}  // namespace zent::dsp
