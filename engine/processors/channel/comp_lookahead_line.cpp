/*
 * Stores each block twice, in a short ring per channel and in the whole delay line, and serves
 * reads from the short ring while it still covers them. writeBlock and blockSpan use the same
 * test, the former with the largest extra to be expected, so both agree on which copy is in use.
 * Places count from the line's position at the start of the block.
 */
#include "engine/processors/channel/comp_lookahead_line.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include "engine/foundations/maths/ring_copy.h"

namespace zent::dsp {

namespace {

// x[0..n) into ring[start..) of a ring of mask + 1 values, wrapping.
void intoRing(const double* x, double* ring, int mask, int start, int n) {
  copyIntoRing(x, n, ring, mask + 1, start & mask);
}

// x[0..n) into to[0..n) with stores that go around the cache, two at a
// time where to is on a 16-byte boundary.
void stream(const double* x, double* to, int n) {
  const auto single = [](const double* from, double* at) {
    long long bits;
    std::memcpy(&bits, from, sizeof bits);
    _mm_stream_si64(reinterpret_cast<long long*>(at), bits);
  };
  int l = 0;
  // Pair stores need a 16-byte boundary, so one value goes first when the target is off it; six
  // values then go as 1, 2, 2 and 1.
  if (n > 0 && (reinterpret_cast<uintptr_t>(to) & 15) != 0) {
    single(x, to);
    l = 1;
  }
  for (; l + 2 <= n; l += 2) _mm_stream_pd(to + l, _mm_loadu_pd(x + l));
  if (l < n) single(x + l, to + l);
}

// intoRing with stores that go around the cache.
void streamIntoRing(const double* x, double* ring, int mask, int start, int n) {
  start &= mask;
  // With mask 2047, start 2046 and n 5, head is 2 and the other three values land in ring[0..3).
  const int head = std::min(n, mask + 1 - start);
  stream(x, ring + start, head);
  stream(x + head, ring, n - head);
}

}  // namespace

void LookAheadLine::writeBlock(const double* left, const double* right, int n) {
  const int p = line_.position();
  intoRing(left, near_[0].data(), kNearMask, p, n);
  intoRing(right, near_[1].data(), kNearMask, p, n);
  // Reads start delay + extra before the block and the ring ends with the block, so 300 + 20 + 128
  // fits in 512 and 300 + 20 + 256 does not.
  if (nearHolds(reach_, n)) {
    const int mask = static_cast<int>(line_.length()) - 1;
    streamIntoRing(left, line_.samples(0), mask, p, n);
    streamIntoRing(right, line_.samples(1), mask, p, n);
    _mm_sfence();  // seen before anything stored later, by any thread
  } else {
    line_.writeBlock(left, right, n);
  }
}

void LookAheadLine::readBlock(int channel, int extra, double* out, int n) const {
  const double* values = blockSpan(channel, extra, n, out);
  if (values != out) std::copy_n(values, n, out);
}

const double* LookAheadLine::blockSpan(int channel, int extra, int n, double* scratch) const {
  if (!nearHolds(extra, n)) {
    line_.readBlock(channel, extra, scratch, n);
    return scratch;
  }
  // The mask wraps negative places too: position 10 with delay 64 and extra 0 gives 458, and 64
  // values from there pass 512, so they go to scratch.
  const int from = (line_.position() - line_.delay() - extra) & kNearMask;
  const double* near = near_[static_cast<size_t>(channel)].data();
  if (from + n <= kNear) return near + from;
  copyOutOfRing(near, kNear, from, scratch, n);
  return scratch;
}

void LookAheadLine::prefetchNear(int back, int n) const {
  const int count = std::min(back + n, kNear);
  for (const auto& channel : near_) prefetchRing(channel.data(), kNear, (line_.position() - back) & kNearMask, count);
}

void LookAheadLine::writeSilence(int frames) {
  // Taken before the line's own call, so both copies are zeroed from the same place even if that
  // call moves the position.
  const int p = line_.position();
  line_.writeSilence(frames);
  const int count = std::min({frames, line_.length(), kNear});
  for (int l = 0; l < count; ++l) {
    near_[0][(p + l) & kNearMask] = 0.0;
    near_[1][(p + l) & kNearMask] = 0.0;
  }
}

}  // namespace zent::dsp
