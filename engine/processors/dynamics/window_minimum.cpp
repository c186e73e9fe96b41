/*
 * Finds the minimum of a sliding window over a stream of samples, at amortised constant work per
 * sample, with a ring that carries the history across calls. begin first brings the stored state
 * into line with the requested window, by a refill after a clear or a lone top value or by a
 * rebuild after a change of length, and hands a Run copies of the counters. end must store them
 * back, or the next run starts from stale ones. pushBlock is that sequence for an array.
 */
#include "engine/processors/dynamics/window_minimum.h"

#include <bit>
#include <limits>

namespace zent::dsp {

namespace {

inline double smaller(double a, double b) { return b < a ? b : a; }

}  // namespace

void WindowMinimum::prepare(size_t longest) {
  const size_t size = ringSize(longest);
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

WindowMinimum::Run WindowMinimum::begin(int window) {
  if (state_ == State::Cleared) {
    restart(window, kNone);
  } else if (state_ == State::Top) {
    restart(window, top_);
  } else if (window != window_) {
    rewindow(window);
  }
  state_ = State::Running;
  return Run(raw_.data(), suffix_.data(), mask_, next_, window_, pos_, prefix_);
}

void WindowMinimum::end(const Run& run, double newest, double minimum) {
  next_ = run.s_;
  pos_ = run.pos_;
  prefix_ = run.prefix_;
  newest_ = newest;
  minimum_ = minimum;
  empty_ = false;
}

void WindowMinimum::pushBlock(const double* values, int n, int window, double* minima) {
  if (n <= 0) return;
  Run run = begin(window);
  for (int i = 0; i < n; ++i) minima[i] = run.push(values[i]);
  end(run, values[n - 1], minima[n - 1]);
}

// The two halves' running minima side by side, then the first half takes
// the second's.
void WindowMinimum::suffixes(const double* raw, double* suffix, int64_t mask, int64_t first, int64_t last) {
  // For five samples 0 to 4, mid is 2: the paired loop handles 4 with 1 and 3 with 0, and sample 2
  // is finished after it.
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

}  // namespace zent::dsp
