/*
 * Crossfades overlapping segments into one estimate per frame and keeps the finished frames at
 * half the size of a float. prepareStore sizes the buffers, blendSegment must then be called with
 * the segments in ascending order, and value reads a frame once it has been flushed. A ring slot
 * is zeroed as its frame leaves, so frame g + 512 can start summing in the same place.
 */
#include "engine/jobs/separation/estimate_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zent::engine::jobs {

namespace {

constexpr int kSlots = 512;

}  // namespace

void prepareStore(EstimateStore& store, int stems, int overlap, uint64_t last) {
  store.stems = stems;
  store.overlap = overlap;
  store.last = last;
  store.flushed = 0;
  store.ring.assign(kSlots * store.frameValues(), 0.0f);
  store.values.assign((last + 1) * store.frameValues(), 0);
}

double EstimateStore::value(uint64_t g, int j, int f, int c) const {
  // The dropped lower half comes back as zeros, so widening adds no further error.
  const uint32_t bits = static_cast<uint32_t>(values[(g * stems + j) * 2048 + f * 2 + c]) << 16;
  float x;
  std::memcpy(&x, &bits, 4);
  return x;
}

uint16_t toBfloat16(float x) {
  const float y = x > 0.0f ? x : 0.0f;
  uint32_t b;
  std::memcpy(&b, &y, 4);
  // Adding 0x7FFF plus the lowest kept bit carries only above a tie, or at a tie when that bit is
  // odd: 0x3F808000 gives 0x3F80, while 0x3F818000 gives 0x3F82.
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

float segmentWeight(int t, int v) {
  if (v < 1) return 1.0f;
  const double pi = 3.141592653589793;
  if (t < v) {
    const double s = std::sin((t + 0.5) * pi / (2.0 * v));
    return static_cast<float>(s * s);
  }
  if (t < kSlots - v) return 1.0f;
  // Row 512 - v + u here meets row u of the next segment, whose sine has the same angle, so the
  // two weights sum to 1.
  const double c = std::cos((t - (kSlots - v) + 0.5) * pi / (2.0 * v));
  return static_cast<float>(c * c);
}

void blendSegment(EstimateStore& store, uint64_t s, const std::vector<Tensor>& outputs) {
  const int64_t hop = kSlots - store.overlap;
  const int64_t start = -static_cast<int64_t>(store.overlap) + static_cast<int64_t>(s) * hop;
  const int64_t last = static_cast<int64_t>(store.last);
  const size_t frameValues = store.frameValues();
  for (int t = 0; t < kSlots; ++t) {
    const int64_t g = start + t;
    if (g < 0 || g > last) continue;
    const float w = segmentWeight(t, store.overlap);
    float* slot = store.ring.data() + static_cast<size_t>(g % kSlots) * frameValues;
    for (int j = 0; j < store.stems; ++j) {
      const Tensor& out = outputs[j];
      const float* row = out.data.data() + static_cast<size_t>(t) * out.bins * out.channels;
      float* to = slot + static_cast<size_t>(j) * 2048;
      for (int f = 0; f < 1024; ++f)
        for (int c = 0; c < 2; ++c) to[f * 2 + c] += w * row[f * out.channels + c];
    }
  }
  // With overlap 128, segment 0 starts at -128 and stores frames 0..255; frames 256..383 wait for
  // segment 1. The final segment stores everything up to last.
  const uint64_t end = start + hop <= last ? static_cast<uint64_t>(start + hop) : store.last + 1;
  for (uint64_t g = store.flushed; g < end; ++g) {
    float* slot = store.ring.data() + (g % kSlots) * frameValues;
    uint16_t* to = store.values.data() + g * frameValues;
    for (size_t i = 0; i < frameValues; ++i) {
      to[i] = toBfloat16(slot[i]);
      slot[i] = 0.0f;
    }
  }
  store.flushed = std::max(store.flushed, end);
  if (store.flushed > store.last) store.ring = std::vector<float>();
}

}  // namespace zent::engine::jobs
