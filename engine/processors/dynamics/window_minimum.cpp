#include "engine/processors/dynamics/window_minimum.h"

#include <bit>

namespace zent::dsp {

namespace {

inline double smaller(double a, double b) { return b < a ? b : a; }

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
      double run = v;
      suffix[s & mask] = v;
      for (int64_t j = s - 1; j > s - w; --j) {
        run = smaller(run, raw[j & mask]);
        suffix[j & mask] = run;
      }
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
