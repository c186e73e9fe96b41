#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/foundations/loudness/loudness_core.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::detail {

namespace {

// WAVE speaker bits the weights look at.
constexpr uint32_t kLowFrequency = 1u << 3;
constexpr uint32_t kBackPair = (1u << 4) | (1u << 5);
constexpr uint32_t kSidePair = (1u << 9) | (1u << 10);
constexpr double kSurroundWeight = 1.41;

// The layout of audio that declares none: 5 channels are L R C Ls Rs and 6
// are L R C LFE Ls Rs, as WAV files hold them; other counts have none.
uint32_t layoutOf(int channels, uint32_t mask) {
  if (mask != 0) return mask;
  return channels == 5 ? 0x607u : channels == 6 ? 0x60Fu : 0u;
}

// The low-frequency speaker counts nothing; the surround pair (the side
// pair, or the back pair of a layout without side speakers) 1.41.
double speakerWeight(uint32_t speaker, uint32_t layout) {
  if (speaker == kLowFrequency) return 0.0;
  if ((speaker & kSidePair) || ((speaker & kBackPair) && !(layout & kSidePair))) return kSurroundWeight;
  return 1.0;
}

typedef double Pair __attribute__((vector_size(16)));

template <typename V>
V splat(double x) {
  if constexpr (sizeof(V) == sizeof(double)) {
    return x;
  } else {
    return V{x, x};
  }
}

inline double finiteOrZero(double x) { return std::isfinite(x) ? x : 0.0; }

// One channel as a double, two channels as the lanes of a Pair; each lane
// runs exactly the arithmetic of the one-channel form.
template <typename V>
struct Lanes;

template <>
struct Lanes<double> {
  static constexpr int kCount = 1;
  static double load(const double* const* rows, uint64_t f) { return finiteOrZero(rows[0][f]); }
  static double lane(double v, int) { return v; }
};

template <>
struct Lanes<Pair> {
  static constexpr int kCount = 2;
  static Pair load(const double* const* rows, uint64_t f) {
    return Pair{finiteOrZero(rows[0][f]), finiteOrZero(rows[1][f])};
  }
  static double lane(Pair v, int i) { return v[i]; }
};

template <typename V>
void weighLanes(const SampleSource& source, const int* channels, const double* weights,
                const BlockLayout& layout, const KWeighting& k, double* subBlockSums, double* blockPowers) {
  using L = Lanes<V>;
  constexpr uint64_t kChunk = 4096;
  const int64_t c = layout.blockFrames;
  const V b0 = splat<V>(k.shelfB0), b1 = splat<V>(k.shelfB1), b2 = splat<V>(k.shelfB2);
  const V a1 = splat<V>(k.shelfA1), a2 = splat<V>(k.shelfA2);
  const V pa1 = splat<V>(k.passA1), pa2 = splat<V>(k.passA2), minusTwo = splat<V>(-2.0);
  V s1 = splat<V>(0.0), s2 = s1, t1 = s1, t2 = s1;

  // Samples arrive in chunks of fixed size, whatever the block length.
  const uint64_t lastFrame = layout.wholeBlocks * c + layout.bounds[layout.partialSubBlocks];
  std::vector<double> scratch(kChunk * L::kCount);
  const double* rows[L::kCount] = {};
  uint64_t chunkFirst = 0, chunkEnd = 0;
  // Filters frames [from, to) and returns the sum of their squared outputs.
  auto filter = [&](uint64_t from, uint64_t to) {
    V sum = splat<V>(0.0);
    while (from < to) {
      if (from >= chunkEnd) {
        chunkFirst = from;
        const size_t n = static_cast<size_t>(std::min(kChunk, lastFrame - from));
        for (int i = 0; i < L::kCount; ++i) {
          rows[i] = source.read(channels[i], from, n, scratch.data() + i * kChunk);
        }
        chunkEnd = from + n;
      }
      const uint64_t stop = std::min(to, chunkEnd);
      for (uint64_t f = from; f < stop; ++f) {
        const V x = L::load(rows, f - chunkFirst);
        const V y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        const V z = y + t1;
        t1 = minusTwo * y - pa1 * z + t2;
        t2 = y - pa2 * z;
        sum = sum + z * z;
      }
      from = stop;
    }
    return sum;
  };

  for (uint64_t l = 0; l <= layout.wholeBlocks; ++l) {
    const bool whole = l < layout.wholeBlocks;
    const int subBlocks = whole ? 100 : layout.partialSubBlocks;
    const uint64_t start = l * c;
    V blockSum = splat<V>(0.0);
    for (int sb = 0; sb < subBlocks; ++sb) {
      const V sum = filter(start + layout.bounds[sb], start + layout.bounds[sb + 1]);
      double& entry = subBlockSums[100 * l + sb];
      for (int i = 0; i < L::kCount; ++i) entry = entry + weights[i] * L::lane(sum, i);
      blockSum = blockSum + sum;
    }
    if (whole) {
      for (int i = 0; i < L::kCount; ++i) {
        blockPowers[l] = blockPowers[l] + weights[i] * L::lane(blockSum, i) / static_cast<double>(c);
      }
    }
  }
}

}  // namespace

bool BlockLayout::set(double rate, uint64_t frames) {
  if (!(rate > 0)) return false;
  blockFrames = static_cast<int64_t>(std::floor(0.1 * rate + 0.5));
  if (blockFrames == 0) return false;
  for (int k = 0; k <= 100; ++k) {
    bounds[k] = static_cast<int64_t>(std::floor(static_cast<double>(k) * blockFrames / 100.0 + 0.5));
  }
  wholeBlocks = frames / static_cast<uint64_t>(blockFrames);
  const int64_t rest = static_cast<int64_t>(frames - wholeBlocks * blockFrames);
  partialSubBlocks = 0;
  while (bounds[partialSubBlocks + 1] <= rest) ++partialSubBlocks;
  return true;
}

KWeighting::KWeighting(double rate) {
  // High shelf: +4 dB above about 1.7 kHz.
  double k = zent::maths::tan(5284.078578647628 / rate);
  const double vh = zent::maths::powEs(10.0, 0.19999219269866736);
  const double vb = zent::maths::powEs(vh, 0.4996667741545416);
  double q = 0.7071752369554196;
  double a0 = 1.0 + k / q + k * k;
  shelfB0 = (vh + vb * k / q + k * k) / a0;
  shelfB1 = 2.0 * (k * k - vh) / a0;
  shelfB2 = (vh - vb * k / q + k * k) / a0;
  shelfA1 = 2.0 * (k * k - 1.0) / a0;
  shelfA2 = (1.0 - k / q + k * k) / a0;
  // High pass at about 38 Hz.
  k = zent::maths::tan(119.8061151453059 / rate);
  q = 0.5003270373238773;
  a0 = 1.0 + k / q + k * k;
  passA1 = 2.0 * (k * k - 1.0) / a0;
  passA2 = (1.0 - k / q + k * k) / a0;
}

std::vector<double> channelWeights(int channels, uint32_t mask, ChannelOrder order) {
  const size_t count = static_cast<size_t>(std::max(channels, 0));
  std::vector<double> weights(count, 1.0);
  // File position k holds the k-th speaker of the layout; channels past its
  // speakers keep 1.
  const uint32_t layout = layoutOf(channels, mask);
  uint32_t speakers = layout;
  for (size_t k = 0; k < count && speakers != 0; ++k) {
    const uint32_t speaker = speakers & (~speakers + 1);
    speakers &= speakers - 1;
    const size_t at = order == ChannelOrder::kFile ? k : recordChannel(k, count, mask);
    weights[at] = speakerWeight(speaker, layout);
  }
  return weights;
}

void weighChannels(const SampleSource& source, const int* channels, const double* weights, int count,
                   const BlockLayout& layout, const KWeighting& filter, double* subBlockSums,
                   double* blockPowers) {
  if (count == 2) {
    weighLanes<Pair>(source, channels, weights, layout, filter, subBlockSums, blockPowers);
  } else {
    weighLanes<double>(source, channels, weights, layout, filter, subBlockSums, blockPowers);
  }
}

}  // namespace zent::engine::detail
