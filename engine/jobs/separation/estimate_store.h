// The blended path's estimates: each segment's network values, weighted with
// sine-squared fades, are added into a ring of 512 frame slots; frames no
// later segment reaches move into the store as bfloat16 (the upper half of
// the float, rounded to nearest, ties to even; negatives and NaN as 0).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/separation/network_eval.h"

namespace zent::engine::jobs {

struct EstimateStore {
  int stems = 0;
  int overlap = 0;        // v, frames shared by neighbouring segments
  uint64_t last = 0;      // L
  uint64_t flushed = 0;   // first frame not yet stored
  std::vector<float> ring;       // 512 slots of [stem][bin][channel]
  std::vector<uint16_t> values;  // (L + 1) frames of [stem][bin][channel]

  size_t frameValues() const { return static_cast<size_t>(stems) * 2048; }
  // Frame g, stem j, bin f, channel c, widened.
  double value(uint64_t g, int j, int f, int c) const;
};

void prepareStore(EstimateStore& store, int stems, int overlap, uint64_t last);

// The upper 16 bits of x (as +0 when x is not above 0), rounded to nearest,
// ties to even.
uint16_t toBfloat16(float x);

// The fade weight of row t of a segment with overlap v, rounded to float.
float segmentWeight(int t, int v);

// Adds segment s (outputs[j] for each stem) into the ring and stores every
// frame no later segment reaches; the ring is released after the last frame.
void blendSegment(EstimateStore& store, uint64_t s, const std::vector<Tensor>& outputs);

}  // namespace zent::engine::jobs
