/*
 * Overlap-adds the plan's grains and mixes the result into a copy of the input. Input goes into
 * zero-padded rings, addGrain reads those and adds to the sum and weight rings, and a last pass
 * divides by the weight and blends with the copied samples. The cover flags gathered along the way
 * decide how each sample is normalised, and samples without a flag stay as copied. The gain curve
 * comes last, through applyGainCurve, which the tuned render also calls for itself.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "engine/tune/kernel/grain.h"
#include "engine/tune/offline/render.h"
#include "engine/tune/offline/render_steps.h"

namespace zent::tune {

namespace {

// Beyond this no ring can be made: the request is treated as exhausted memory.
constexpr double kLargestRing = 1099511627776.0;  // 2^40

// The power of two lets size - 1 serve as an index mask: 5 gives 8. The negated test sends NaN to
// bad_alloc as well.
uint64_t powerOfTwoAtLeast(double size) {
  if (!(size <= kLargestRing)) throw std::bad_alloc();
  uint64_t n = 1;
  while (static_cast<double>(n) < size) n *= 2;
  return n;
}

// The handed-over samples in a ring with silence on both sides, wide enough
// that every grain of the plan that touches the samples reads its silence
// instead of wrapping.
template <typename Sample>
struct PaddedRing {
  // The vector starts zeroed, and that is the silence around the samples. With count 1000 and pad
  // 100 the ring has 2048 slots, samples in 100 to 1099.
  std::vector<Sample> data;
  uint64_t mask = 0;
  template <typename Input>
  PaddedRing(const Input* samples, long count, long pad)
      : data(powerOfTwoAtLeast(static_cast<double>(count + 2 * pad))) {
    mask = data.size() - 1;
    for (long i = 0; i < count; ++i) data[static_cast<size_t>(pad + i)] = static_cast<Sample>(samples[i]);
  }
};

// Rings that read silence everywhere, for grains far from the samples.
const double kSilentDouble[1] = {0.0};
const float kSilentFloat[1] = {0.0f};

}  // namespace

void renderTuneSpan(const float* ch0, const float* ch1, long count, const TunePlan& plan, const double* gain,
                    long gainCount, double inputStart, double from, double to, double hop, std::vector<float>& out0,
                    std::vector<float>& out1, SpanDetail* detail, const BandSplit* bands) {
  const double offset = from - inputStart;
  const double length = std::max(0.0, to - from);
  // Written as negations so that NaN positions throw too; a span with to below from counts as
  // empty.
  if (!(offset >= 0) || !(offset + length <= static_cast<double>(count)))
    throw std::invalid_argument(kSpanOutsideMessage);
  const auto off = static_cast<long>(offset);
  const auto len = static_cast<long>(length);
  out0.assign(ch0 + off, ch0 + off + len);
  out1.clear();
  if (ch1 != nullptr) out1.assign(ch1 + off, ch1 + off + len);

  // The largest reach, rounded up with two samples to spare, sizes every buffer below.
  const double h = std::ceil(plan.reach) + 2;
  if (!(h <= kLargestRing)) throw std::bad_alloc();
  // A grain is up to two reaches wide and the planner holds its scale to at most 2, so it reads
  // across up to four reaches of source; 64 more leaves room for the interpolators.
  const auto pad = static_cast<long>(4 * h + 64);
  // With one channel both sources read the same ring.
  const PaddedRing<double> in0(ch0, count, pad);
  // Built with the same count and pad as in0 when there is a second channel, because in0's mask
  // and base serve both.
  const PaddedRing<double> in1(ch1 != nullptr ? ch1 : ch0, ch1 != nullptr ? count : 0, ch1 != nullptr ? pad : 0);
  const double* ring1 = ch1 != nullptr ? in1.data.data() : in0.data.data();
  PaddedRing<float> low0(static_cast<const float*>(nullptr), 0, 0), low1 = low0;
  if (bands != nullptr) {
    low0 = PaddedRing<float>(bands->low0.data(), count, pad);
    if (ch1 != nullptr) low1 = PaddedRing<float>(bands->low1.data(), count, pad);
  }
  const double base = inputStart - static_cast<double>(pad);

  // Holds the span plus the overhang of grains that cross its edges; in a smaller ring the
  // overhang would wrap onto samples of the span.
  const uint64_t ringSize = powerOfTwoAtLeast(4 * h + length + 8);
  const auto outMask = static_cast<unsigned>(ringSize - 1);
  std::vector<double> sum0(ringSize), sum1(ringSize), weight(ringSize);
  const auto scratchLength = static_cast<long>(2 * h + 8);
  std::vector<double> grain0(static_cast<size_t>(scratchLength)), grain1(grain0), window(grain0);
  std::vector<double> kernel(kKernelCache8 + 1, 0.0);
  kernel[kKernelCache8] = -1;
  std::vector<uint8_t> cover(static_cast<size_t>(len), 0);

  const size_t markCount = plan.marks.size() / kPlanMarkValues;
  bool rendered = false;
  for (size_t g = 0; g + kPlanGroupValues <= plan.groups.size(); g += kPlanGroupValues) {
    const double* group = plan.groups.data() + g;
    // Mark indices are clamped to the marks the plan holds, so a group cannot lead the copy below
    // past the end.
    const double firstMark = std::max(group[kGroupFirstMark], 0.0);
    const double endMark = std::min(group[kGroupEndMark], static_cast<double>(markCount));
    for (double m = firstMark; m < endMark; ++m) {
      double block[kGrainValues];
      std::copy_n(plan.marks.data() + static_cast<size_t>(m) * kPlanMarkValues, kGrainValues, block);
      const double at = block[kGrainAt];
      const double gs = std::ceil(at - block[kGrainLeft]);
      const double ge = std::floor(at + block[kGrainRight]);
      // Grains without a whole sample inside the span are skipped, as are those whose range is
      // NaN.
      if (!(ge >= from && gs < to)) continue;
      // The source positions the grain reads, with the interpolators' reach.
      const double v0 = (gs - at) * block[kGrainScale] + block[kGrainSource] - inputStart;
      const double v1 = (ge - at) * block[kGrainScale] + block[kGrainSource] - inputStart;
      const double lowest = std::floor(std::min(v0, v1)) - 8;
      const double highest = std::floor(std::max(v0, v1)) + 9;
      // A grain whose reads miss the samples altogether gets the one-element ring: mask 0 turns
      // any index into 0. It still counts as rendered and sets cover.
      const bool silent = !(highest >= 0 && lowest < static_cast<double>(count));
      const double* src0 = silent ? kSilentDouble : in0.data.data();
      const double* src1 = silent ? kSilentDouble : ring1;
      const auto srcMask = static_cast<unsigned>(silent ? 0 : in0.mask);
      const double srcBase = silent ? 0 : base;
      if (bands != nullptr) {
        // Type 5 reads only the low band; the high band is mixed in by renderTune.
        const float* l0 = silent ? kSilentFloat : low0.data.data();
        const float* l1 = silent ? kSilentFloat : (ch1 != nullptr ? low1 : low0).data.data();
        addGrain(block, 0, src0, src1, srcMask, grain0.data(), srcBase, grain1.data(), window.data(), scratchLength,
                 sum0.data(), sum1.data(), weight.data(), outMask, 5, kernel.data(), l0, l1, nullptr, nullptr, 0, -1,
                 -1);
      } else {
        addGrain(block, 0, src0, src1, srcMask, grain0.data(), srcBase, grain1.data(), window.data(), scratchLength,
                 sum0.data(), sum1.data(), weight.data(), outMask, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                 -1, -1);
      }
      rendered = true;
      const double first = std::max(gs, from) - from;
      const double last = std::min(ge, to - 1) - from;
      for (double i = first; i <= last; ++i) cover[static_cast<size_t>(i)] |= 1;
    }
    // Flag 2 marks everything between the group's first and last grain, even where no grain
    // reaches.
    const double first = std::max(std::ceil(group[kGroupFirstAt]), from) - from;
    const double last = std::min(std::floor(group[kGroupLastAt]), to - 1) - from;
    for (double i = first; i <= last; ++i) cover[static_cast<size_t>(i)] |= 2;
  }

  if (rendered && len > 0) {
    for (long i = 0; i < len; ++i) {
      const uint8_t flags = cover[static_cast<size_t>(i)];
      if (flags == 0) continue;
      // Goes through a signed integer so that negative positions wrap properly: -1 in a ring of
      // 2048 is slot 2047.
      const uint64_t slot = static_cast<uint64_t>(static_cast<int64_t>(from) + i) & outMask;
      const double e = weight[slot];
      double fade = 1;
      double norm = 1;
      // Only on the outer flanks of a group does the weight act as a crossfade: at 0.3 the sum is
      // kept as it is and 0.7 of the input is added.
      if (flags == 1) {
        fade = e < 1 ? e : 1;
        norm = e > 1e-12 ? e : 1;
      } else {
        // Inside a group the input is fully replaced. Weights above 1 are divided out, lower ones
        // are left, so thin spots dip instead of being boosted.
        norm = e > 1 ? e : 1;
      }
      const double w0 = sum0[slot] * fade / norm;
      const double w1 = sum1[slot] * fade / norm;
      if (detail != nullptr) {
        detail->wet0[static_cast<size_t>(i)] = w0;
        detail->wet1[static_cast<size_t>(i)] = w1;
        detail->fade[static_cast<size_t>(i)] = fade;
        detail->cover[static_cast<size_t>(i)] = flags;
        // The share of grain weight left after normalising, which lets the high band follow the
        // same fades as the low band: 0.3 on a flank of weight 0.3, and 1 where the weight exceeds
        // 1.
        if (bands != nullptr) detail->highWeight[static_cast<size_t>(i)] = e * fade / norm;
      }
      out0[static_cast<size_t>(i)] = static_cast<float>(w0 + out0[static_cast<size_t>(i)] * (1 - fade));
      if (ch1 != nullptr) {
        out1[static_cast<size_t>(i)] = static_cast<float>((1 - fade) * out1[static_cast<size_t>(i)] + w1);
      }
    }
  }

  if (gain != nullptr) applyGainCurve(gain, gainCount, hop, from, out0, out1);
}

void applyGainCurve(const double* gain, long gainCount, double hop, double from, std::vector<float>& out0,
                    std::vector<float>& out1) {
  // An empty out1 means one channel; otherwise it must hold at least as many samples as out0.
  const bool two = !out1.empty();
  for (size_t i = 0; i < out0.size(); ++i) {
    const double g = sampleCurve(gain, gainCount, hop, from + static_cast<double>(i));
    if (g == 1) continue;
    out0[i] = static_cast<float>(out0[i] * g);
    if (two) out1[i] = static_cast<float>(out1[i] * g);
  }
}

}  // namespace zent::tune
