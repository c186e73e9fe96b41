// Block-by-block conversion over a sliding window of input. Outputs are
// computed by the same kernels as the whole-channel converter, over a window
// that starts at input base_:
// - an exact bank repeats every ratioTo outputs, whose inputs move on by
//   ratioFrom, so the window starts at a multiple of ratioFrom and output n
//   is output n - k * ratioTo of the window, k = base_ / ratioFrom;
// - an interpolating bank reads position n * step; subtracting the whole
//   number base_ (at most the position) is exact, so the window's positions
//   keep the same whole and fractional parts.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "engine/foundations/resample/resample.h"
#include "engine/foundations/resample/row_sum.h"

namespace zent::engine::src {

namespace {

constexpr uint64_t kDropAfter = 65536;  // input frames passed before the window is moved down

}  // namespace

bool StreamConverter::open(size_t channels, double from, double to) {
  outOfMemory_ = false;
  bank_ = from == to ? nullptr : bankFor(from, to);
  if (!bank_) {
    outOfMemory_ = from != to && bankDesignable(from, to);
    return false;
  }
  from_ = from;
  to_ = to;
  window_.assign(channels, {});
  outputs_.assign(channels, {});
  base_ = received_ = next_ = 0;
  return true;
}

int64_t StreamConverter::firstInput(uint64_t n) const {
  if (bank_->ratioTo > 0) {
    const uint64_t t = n * static_cast<uint64_t>(bank_->ratioFrom);
    return static_cast<int64_t>(t / static_cast<uint64_t>(bank_->ratioTo)) - bank_->lead;
  }
  return static_cast<int64_t>(std::floor(static_cast<double>(n) * bank_->step)) - bank_->lead;
}

uint64_t StreamConverter::readyOutputs() const {
  // Output n is ready when firstInput(n) + taps <= received_.
  const int64_t last = static_cast<int64_t>(received_) - bank_->taps;  // highest first input allowed
  if (firstInput(next_) > last) return next_;
  uint64_t end;
  if (bank_->ratioTo > 0) {
    const uint64_t rf = static_cast<uint64_t>(bank_->ratioFrom), rt = static_cast<uint64_t>(bank_->ratioTo);
    const uint64_t limit = static_cast<uint64_t>(last + bank_->lead);  // whole input index allowed
    end = ((limit + 1) * rt - 1) / rf + 1;
  } else {
    end = static_cast<uint64_t>(std::max(0.0, (static_cast<double>(last + bank_->lead) + 1) / bank_->step));
    while (end > next_ && firstInput(end - 1) > last) --end;
    while (firstInput(end) <= last) ++end;
  }
  return std::max(end, next_);
}

void StreamConverter::convertTo(uint64_t end) {
  const uint64_t count = end - next_;
  const uint64_t frames = received_ - base_;
  for (size_t c = 0; c < window_.size(); ++c) {
    std::vector<float>& out = outputs_[c];
    out.resize(count);
    if (count == 0) continue;
    const float* in = window_[c].data();
    if (bank_->ratioTo > 0) {
      const uint64_t shift = base_ / static_cast<uint64_t>(bank_->ratioFrom) * static_cast<uint64_t>(bank_->ratioTo);
      convolveBank(*bank_, in, frames, out.data(), next_ - shift, count, 0);
    } else {
      const double base = static_cast<double>(base_), step = bank_->step, first = static_cast<double>(next_);
      rows::interpolatedRun(*bank_, in, frames, count,
                            [base, step, first](uint64_t i) { return (first + static_cast<double>(i)) * step - base; },
                            out.data());
    }
  }
  next_ = end;
  // The window keeps every input from the first tap of the next output on.
  int64_t keep = std::max<int64_t>(firstInput(next_), 0);
  if (bank_->ratioTo > 0) keep -= keep % static_cast<int64_t>(bank_->ratioFrom);
  const uint64_t drop = static_cast<uint64_t>(keep) - std::min<uint64_t>(base_, static_cast<uint64_t>(keep));
  if (drop >= kDropAfter && drop <= frames) {
    for (std::vector<float>& channel : window_) channel.erase(channel.begin(), channel.begin() + static_cast<ptrdiff_t>(drop));
    base_ += drop;
  }
}

void StreamConverter::push(const float* const* planes, uint64_t frames) {
  for (size_t c = 0; c < window_.size(); ++c) window_[c].insert(window_[c].end(), planes[c], planes[c] + frames);
  received_ += frames;
  convertTo(readyOutputs());
}

void StreamConverter::finish() { convertTo(std::max(next_, outputFrames(received_, from_, to_))); }

}  // namespace zent::engine::src
