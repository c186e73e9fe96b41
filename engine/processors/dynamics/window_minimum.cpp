#include "engine/processors/dynamics/window_minimum.h"

#include <bit>
#include <limits>

namespace zent::dsp {

namespace {

inline double smaller(double a, double b) { return b < a ? b : a; }

// suffix[j] = the minimum of raw[j .. last] for j from first to last
// (ring positions under mask): the two halves' running minima side by
// side, then the first half takes the second's.
void suffixes(const double* raw, double* suffix, int64_t mask, int64_t first, int64_t last) {
  const int64_t mid = first + (last - first + 1) / 2;
  double late = std::numeric_limits<double>::infinity(), early = late;
  int64_t j = last, k = mid - 1;
  for (; k >= first; --j, --k) {
    late = smaller(late, raw[j & mask]);
    suffix[j & mask] = late;
    early = smaller(early, raw[k & mask]);
    suffix[k & mask] = early;
  }
  for (; j >= mid; --j) {
    late = smaller(late, raw[j & mask]);
    suffix[j & mask] = late;
  }
  for (k = first; k < mid; ++k) suffix[k & mask] = smaller(suffix[k & mask], late);
}

}  // namespace

void WindowMinimum::prepare(size_t longest) {
  // The values of a window before the newest block, and that block.
  const size_t size = std::bit_ceil(longest * 2 + 256);
  raw_.assign(size, kNone);
  suffix_.assign(size, kNone);
  mask_ = static_cast<int64_t>(size) - 1;
  next_ = 0;
  clear();
}

void WindowMinimum::restart(int window, double fill) {
  for (int64_t j = next_ - window; j < next_; ++j)
    raw_[static_cast<size_t>(j & mask_)] = suffix_[static_cast<size_t>(j & mask_)] = fill;
  window_ = window;
  pos_ = 0;
}

void WindowMinimum::rewindow(int window) {
  // The deque keeps the samples of the old window back from the last push;
  // a longer window reaches samples it had already dropped.
  for (int64_t j = next_ - window + 1; j < next_ - window_; ++j) raw_[static_cast<size_t>(j & mask_)] = kNone;
  double run = kNone;
  for (int64_t j = next_ - 1; j >= next_ - window; --j) {
    run = smaller(run, raw_[static_cast<size_t>(j & mask_)]);
    suffix_[static_cast<size_t>(j & mask_)] = run;
  }
  window_ = window;
  pos_ = 0;
}

void WindowMinimum::pushBlock(const double* values, int n, int window, double* minima) {
  if (n <= 0) return;
  if (state_ == State::Cleared) {
    restart(window, kNone);
  } else if (state_ == State::Top) {
    restart(window, top_);
  } else if (window != window_) {
    rewindow(window);
  }
  state_ = State::Running;
  double* raw = raw_.data();
  double* suffix = suffix_.data();
  const int64_t mask = mask_;
  const int w = window_;
  int64_t s = next_;
  int pos = pos_;
  double prefix = prefix_;
  for (int i = 0; i < n; ++i, ++s) {
    const double v = values[i];
    raw[s & mask] = v;
    prefix = pos == 0 ? v : smaller(prefix, v);
    if (pos == w - 1) {
      // The window is this block; its samples' minima to its end follow.
      minima[i] = prefix;
      suffixes(raw, suffix, mask, s - w + 1, s);
      pos = 0;
    } else {
      minima[i] = smaller(suffix[(s - w + 1) & mask], prefix);
      ++pos;
    }
  }
  next_ = s;
  pos_ = pos;
  prefix_ = prefix;
  newest_ = values[n - 1];
  minimum_ = minima[n - 1];
  empty_ = false;
}

}  // namespace zent::dsp
