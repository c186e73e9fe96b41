// The limiter's sliding minimum without the deque's branches: the same
// minima, bit for bit, as SlidingMinimum (peak_core.h) gives the limiter,
// which pushes at consecutive times with expiry = time - window, never a
// value above the top value (1, its largest target) while it retimes the
// front, and retimes only a deque that holds just the top.
//
// The window's minimum is the smaller of two: the minimum from the sample
// one window back to the end of its block of `window` samples (kept for
// every sample of the block before, worked out backwards once the block is
// complete), and the running minimum of the present block. No comparison
// decides a branch, and the work per sample is constant. Entries the deque
// would have dropped (expired under a shorter window, or gone with a clear)
// count as +infinity.
//
// prepare allocates (it may throw std::bad_alloc); the rest is real-time
// safe and copies without allocating between instances prepared alike.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zent::dsp {

class WindowMinimum {
 public:
  // Room for windows up to longest samples; empties the window.
  void prepare(size_t longest);
  // The heap bytes prepare(longest) holds.
  static size_t bytesFor(size_t longest) { return 2 * ringSize(longest) * sizeof(double); }
  // The ring's length for windows of up to `longest` samples: the values of
  // a window before the newest block, and that block.
  static size_t ringSize(size_t longest) { return std::bit_ceil(longest * 2 + 256); }
  size_t capacity() const { return raw_.size(); }
  // As the deque emptied: no entry at all.
  void clear() {
    state_ = State::Cleared;
    empty_ = true;
  }
  // As the deque's only entry, of value top, retimed to the latest sample:
  // the window holds just top. Only when holdsOnly(top).
  void holdTop(double top) {
    state_ = State::Top;
    top_ = top;
  }
  // Whether the deque would hold exactly one entry, of this value.
  bool holdsOnly(double value) const {
    if (state_ == State::Top) return top_ == value;
    return !empty_ && newest_ == value && minimum_ == value;
  }
  // The deque's push(time + i, values[i], time + i - window) minima for i <
  // n into minima (window from 1 to the prepared longest).
  void pushBlock(const double* values, int n, int window, double* minima);

  // The same a sample at a time, inside a caller's loop: begin, push each
  // value in turn (its minimum back), then end with the last value pushed
  // and its minimum (at least one push). The running values are the run's
  // own, so the loop keeps them in registers.
  class Run {
   public:
    [[gnu::always_inline]] double push(double v) {
      raw_[s_ & mask_] = v;
      prefix_ = pos_ == 0 ? v : (v < prefix_ ? v : prefix_);
      double m;
      if (pos_ == window_ - 1) {
        // The window is this block; its samples' minima to its end follow.
        m = prefix_;
        suffixes(raw_, suffix_, mask_, s_ - window_ + 1, s_);
        pos_ = 0;
      } else {
        const double early = suffix_[(s_ - window_ + 1) & mask_];
        m = prefix_ < early ? prefix_ : early;
        ++pos_;
      }
      ++s_;
      return m;
    }

   private:
    friend class WindowMinimum;
    Run(double* raw, double* suffix, int64_t mask, int64_t s, int window, int pos, double prefix)
        : raw_(raw), suffix_(suffix), mask_(mask), s_(s), window_(window), pos_(pos), prefix_(prefix) {}
    double* raw_;
    double* suffix_;
    int64_t mask_, s_;
    int window_, pos_;
    double prefix_;
  };
  Run begin(int window);
  void end(const Run& run, double newest, double minimum);

 private:
  enum class State { Running, Cleared, Top };
  static constexpr double kNone = std::numeric_limits<double>::infinity();

  // The block before the next sample taken as `window` samples of fill.
  void restart(int window, double fill);
  // A new window length from the next sample on.
  void rewindow(int window);
  // suffix[j] = the minimum of raw[j .. last] for j from first to last
  // (ring positions under mask).
  static void suffixes(const double* raw, double* suffix, int64_t mask, int64_t first, int64_t last);

  std::vector<double> raw_;     // the values by sample, a ring
  std::vector<double> suffix_;  // each sample's minimum to its block's end
  int64_t mask_ = 0;
  int64_t next_ = 0;  // the next sample's number
  int window_ = 1;
  int pos_ = 0;  // the next sample's place in its block
  double prefix_ = kNone;
  double newest_ = 0.0, minimum_ = 0.0, top_ = 1.0;
  bool empty_ = true;
  State state_ = State::Cleared;
};

}  // namespace zent::dsp
