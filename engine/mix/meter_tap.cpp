#include "engine/mix/meter_tap.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/foundations/maths/maths.h"
#include "engine/graph/graph_memory.h"

namespace zent::engine {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kSideWindow = 1024;

int32_t roundToInt(double x) { return static_cast<int32_t>(std::lround(x)); }

Biquad shelf(double rate) {
  const double k = maths::tan(kPi * 1681.974450955533 / rate);
  const double vh = maths::powEs(10.0, 3.999843853973347 / 20.0);
  const double vb = maths::powEs(vh, 0.4996667741545416);
  const double q = 0.7071752369554196;
  const double a0 = 1.0 + k / q + k * k;
  Biquad b;
  b.b0 = (vh + vb * k / q + k * k) / a0;
  b.b1 = 2.0 * (k * k - vh) / a0;
  b.b2 = (vh - vb * k / q + k * k) / a0;
  b.a1 = 2.0 * (k * k - 1.0) / a0;
  b.a2 = (1.0 - k / q + k * k) / a0;
  return b;
}

Biquad highPass(double rate) {
  const double k = maths::tan(kPi * 38.13547087602444 / rate);
  const double q = 0.5003270373238773;
  const double a0 = 1.0 + k / q + k * k;
  Biquad b;
  b.b0 = 1.0;
  b.b1 = -2.0;
  b.b2 = 1.0;
  b.a1 = 2.0 * (k * k - 1.0) / a0;
  b.a2 = (1.0 - k / q + k * k) / a0;
  return b;
}

int32_t frameLengthFor(double rate) { return std::max(2400, roundToInt(rate * 0.05)); }

// A biquad on both sides at once, lane 0 the left and lane 1 the right:
// transposed direct form II, y = b0 x + s1, s1 = b1 x - a1 y + s2,
// s2 = b2 x - a2 y, a state below 1e-30 in magnitude becoming 0. Each lane
// rounds exactly as the same sums in scalar doubles would (nothing fused).
struct BiquadPair {
  __m128d b0, b1, b2, a1, a2, s1, s2;

  BiquadPair(const Biquad& l, const Biquad& r)
      : b0(_mm_set_pd(r.b0, l.b0)),
        b1(_mm_set_pd(r.b1, l.b1)),
        b2(_mm_set_pd(r.b2, l.b2)),
        a1(_mm_set_pd(r.a1, l.a1)),
        a2(_mm_set_pd(r.a2, l.a2)),
        s1(_mm_set_pd(r.s1, l.s1)),
        s2(_mm_set_pd(r.s2, l.s2)) {}

  static __m128d flush(__m128d v) {
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), v);
    return _mm_andnot_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(1e-30)), v);
  }

  __m128d run(__m128d x) {
    const __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), s1);
    const __m128d next1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1, x), _mm_mul_pd(a1, y)), s2);
    const __m128d next2 = _mm_sub_pd(_mm_mul_pd(b2, x), _mm_mul_pd(a2, y));
    s1 = flush(next1);
    s2 = flush(next2);
    return y;
  }

  void store(Biquad& l, Biquad& r) const {
    l.s1 = _mm_cvtsd_f64(s1);
    r.s1 = _mm_cvtsd_f64(_mm_unpackhi_pd(s1, s1));
    l.s2 = _mm_cvtsd_f64(s2);
    r.s2 = _mm_cvtsd_f64(_mm_unpackhi_pd(s2, s2));
  }
};

// The newest `count` ring entries summed newest first.
double sumNewest(const LoudnessState& s, int32_t count) {
  double total = 0.0;
  int32_t at = s.writeIndex;
  for (int32_t k = 0; k < count; ++k) {
    at = at == 0 ? s.ringBlocks - 1 : at - 1;
    total += s.ring[static_cast<size_t>(at)];
  }
  return total;
}

// The energy block: the largest divisor of the windows' and the meter
// frame's common divisor that is at most 10 ms.
int32_t energyBlockLength(double rate) {
  const int32_t g = std::gcd(std::gcd(roundToInt(0.4 * rate), roundToInt(3.0 * rate)), frameLengthFor(rate));
  const int32_t limit = std::max(1, roundToInt(0.01 * rate));
  for (int32_t d = std::min(g, limit); d >= 1 && g > 0; --d) {
    if (g % d == 0) return d;
  }
  return 1;
}

}  // namespace

void LoudnessState::prepare(double rate) {
  shelfLeft = shelfRight = shelf(rate);
  highPassLeft = highPassRight = highPass(rate);
  momentaryFrames = roundToInt(0.4 * rate);
  shortTermFrames = roundToInt(3.0 * rate);
  blockLength = energyBlockLength(rate);
  momentaryBlocks = momentaryFrames / blockLength;
  ringBlocks = shortTermFrames / blockLength;
  ring.assign(static_cast<size_t>(std::max(ringBlocks, 1)), 0.0);
  writeIndex = filled = counter = silentBlocks = sinceResum = 0;
  energy = momentarySum = shortTermSum = 0.0;
  momentary = momentaryMax = -1.0;
}

double meterTapBytes(int32_t block, int32_t pages, bool withLoudness, double rate) {
  const double count = std::max(1, pages);
  const double capacity = block / frameLengthFor(rate) + 2;
  const double ring = withLoudness ? std::max(1, roundToInt(3.0 * rate) / energyBlockLength(rate)) : 0;
  return heapBlockBytes(count * sizeof(MeterPage)) + heapBlockBytes(count * capacity * sizeof(MeterEntry)) +
         heapBlockBytes(ring * sizeof(double));
}

void MeterTap::prepare(uint8_t tapMode, uint8_t longRms, int32_t block, int32_t pagesWanted, uint8_t withLoudness,
                       double rate) {
  mode = tapMode;
  longWindow = longRms;
  loudnessOn = withLoudness;
  if (loudnessOn != 0) loudness.prepare(rate);
  frameLength = frameLengthFor(rate);
  blockFrames = block;
  pageCount = std::max(1, pagesWanted);
  pageCapacity = blockFrames / frameLength + 2;
  pages.assign(static_cast<size_t>(pageCount), MeterPage{});
  MeterEntry blank;
  blank.mode = mode;
  entries.assign(static_cast<size_t>(pageCount) * static_cast<size_t>(pageCapacity), blank);
  started = 0;
  page = nullptr;
  pageEntries = nullptr;
}

void MeterTap::beginBlock(int64_t block) {
  const size_t index = static_cast<size_t>(block % pageCount);
  pages[index] = MeterPage{block, 0, 0.0, 0.0};
  page = &pages[index];
  pageEntries = &entries[index * static_cast<size_t>(pageCapacity)];
  position = block * blockFrames;
  // A stream that jumped past its open frame (blocks that were never
  // pushed) starts a fresh frame where it now is.
  if (started != 0 && (position >= frameEnd || position < frameEnd - frameLength)) {
    started = 0;
    peak = sum = peakLeft = sumLeft = peakRight = sumRight = 0.0;
  }
  align();
}

void MeterTap::align() {
  if (started != 0) return;
  frameEnd = (position / frameLength + 1) * frameLength;
  if (loudnessOn != 0) loudness.counter = static_cast<int32_t>(position % loudness.blockLength);
  started = 1;
}

namespace {

// One energy block is complete: the ring, the running window sums and the
// momentary value move on.
void closeEnergyBlock(LoudnessState& s) {
  const size_t at = static_cast<size_t>(s.writeIndex);
  const size_t leaving = static_cast<size_t>((s.writeIndex - s.momentaryBlocks + s.ringBlocks) % s.ringBlocks);
  s.shortTermSum += s.energy - s.ring[at];
  s.momentarySum += s.energy - s.ring[leaving];
  s.ring[at] = s.energy;
  s.silentBlocks = s.energy == 0.0 ? s.silentBlocks + 1 : 0;
  s.energy = 0.0;
  s.counter = 0;
  s.writeIndex = (s.writeIndex + 1) % s.ringBlocks;
  if (s.filled < s.ringBlocks) ++s.filled;
  // Sum the windows afresh now and then so rounding never builds up.
  if (s.writeIndex == 0) s.shortTermSum = sumNewest(s, s.ringBlocks);
  if (++s.sinceResum >= s.momentaryBlocks) {
    s.momentarySum = sumNewest(s, s.momentaryBlocks);
    s.sinceResum = 0;
  }
  if (s.filled >= s.momentaryBlocks) {
    s.momentary = std::max(0.0, s.momentarySum) / s.momentaryFrames;
    s.momentaryMax = std::max(s.momentaryMax, s.momentary);
  }
}

// K-weights `n` stereo samples, sample(i) giving sample i as {left, right}
// (floats, widened; called once for each i, in order), both sides at once
// and the filters' states held in registers over the run.
template <typename Sample>
void kWeight(LoudnessState& s, int32_t n, const Sample& sample) {
  BiquadPair shelves(s.shelfLeft, s.shelfRight);
  BiquadPair highPasses(s.highPassLeft, s.highPassRight);
  double energy = s.energy;
  for (int32_t i = 0; i < n; ++i) {
    const __m128d y = highPasses.run(shelves.run(sample(i)));
    const __m128d squares = _mm_mul_pd(y, y);
    energy += _mm_cvtsd_f64(squares) + _mm_cvtsd_f64(_mm_unpackhi_pd(squares, squares));
    if (++s.counter < s.blockLength) continue;
    s.energy = energy;
    closeEnergyBlock(s);
    energy = 0.0;
  }
  s.energy = energy;
  shelves.store(s.shelfLeft, s.shelfRight);
  highPasses.store(s.highPassLeft, s.highPassRight);
}

}  // namespace

void MeterTap::pushLoudness(LoudnessState& s, float left, float right) {
  kWeight(s, 1, [&](int32_t) { return _mm_set_pd(static_cast<double>(right), static_cast<double>(left)); });
}

void MeterTap::endFrame() {
  double momentaryValue = -1.0, shortTerm = -1.0, momentaryMax = -1.0;
  if (loudnessOn != 0) {
    momentaryValue = loudness.momentary;
    if (loudness.filled == loudness.ringBlocks) shortTerm = std::max(0.0, loudness.shortTermSum) / loudness.shortTermFrames;
    momentaryMax = loudness.momentaryMax;
    loudness.momentaryMax = -1.0;
  }
  if (page != nullptr && page->count < pageCapacity) {
    MeterEntry& e = pageEntries[page->count];
    e.mode = mode;
    e.peak = peak;
    e.rms = std::sqrt(sum / (longWindow != 0 ? 2048.0 : 1024.0));
    if (mode == 1) {
      e.peakLeft = e.peakRight = e.peak;
      e.rmsLeft = e.rmsRight = e.rms;
    } else {
      e.peakLeft = peakLeft;
      e.rmsLeft = std::sqrt(sumLeft * (1.0 / 1024.0));
      e.peakRight = peakRight;
      e.rmsRight = std::sqrt(sumRight * (1.0 / 1024.0));
    }
    e.momentary = momentaryValue;
    e.shortTerm = shortTerm;
    e.momentaryMax = momentaryMax;
    ++page->count;
  }
  peak = sum = peakLeft = sumLeft = peakRight = sumRight = 0.0;
  frameEnd += frameLength;
}

template <typename T>
void MeterTap::push(const T* left, const T* right, int32_t frames, const T* measureLeft, const T* measureRight,
                    double gain) {
  align();  // a tap nobody paged starts at its position
  if (right == nullptr) right = left;
  const T* mr = measureRight != nullptr ? measureRight : (mode == 1 ? nullptr : measureLeft);
  double blockLeft = page != nullptr ? page->blockPeakLeft : 0.0;
  double blockRight = page != nullptr ? page->blockPeakRight : 0.0;
  const int32_t window = longWindow != 0 ? 2048 : 1024;
  // Frame k's pair times the gain, each rounded to float (spelt out in
  // vector form: GCC 12 drops the rounding of a scalar pair it packs).
  const __m128d g = _mm_set1_pd(gain);
  auto gained = [&](const T* a, const T* b, int32_t k) {
    const __m128d x = _mm_set_pd(static_cast<double>(b[k]), static_cast<double>(a[k]));
    return _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(x, g)));
  };
  const __m128d sign = _mm_set1_pd(-0.0);
  for (int32_t done = 0; done < frames;) {
    const int64_t p = position + done;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(frameEnd - p, frames - done));
    const int64_t w = std::max<int64_t>(frameEnd - window - p, -1);
    const int64_t sideFrom = frameEnd - kSideWindow;
    // The frame's sums and peaks in locals over the stretch (the samples
    // could alias the tap's own members), the sides' in one vector each.
    double pk = peak, sm = sum;
    __m128d sidePeaks = _mm_set_pd(peakRight, peakLeft);
    __m128d sideSums = _mm_set_pd(sumRight, sumLeft);
    __m128d blockPeaks = _mm_set_pd(blockRight, blockLeft);
    // Sample i of the stretch: {a, b} widened from float.
    auto measure = [&](__m128d ab, int32_t i) {
      if (mode == 1) {
        const double da = _mm_cvtsd_f64(ab), db = _mm_cvtsd_f64(_mm_unpackhi_pd(ab, ab));
        const double v = static_cast<float>(std::sqrt(da * da + db * db));
        pk = std::max(pk, v);
        blockLeft = std::max(blockLeft, v);
        if (i >= w) sm += v * v;
        return;
      }
      const auto a = static_cast<float>(_mm_cvtsd_f64(ab));
      const auto b = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(ab, ab)));
      const float m = a * 0.5f + b * 0.5f;
      const double dm = m;
      pk = std::max(pk, std::fabs(dm));
      if (i >= w) sm += dm * dm;
      // max(x, y) keeps y unless x is greater, as std::max(y, x) does.
      const __m128d magnitudes = _mm_andnot_pd(sign, ab);
      sidePeaks = _mm_max_pd(magnitudes, sidePeaks);
      if (p + i >= sideFrom) sideSums = _mm_add_pd(sideSums, _mm_mul_pd(ab, ab));
      blockPeaks = _mm_max_pd(magnitudes, blockPeaks);
    };
    // The pair peaks and RMS measure: the signal's, or the measure pair
    // (its right silent when there is none).
    auto measured = [&](__m128d signal, int32_t k) {
      if (measureLeft == nullptr) return signal;
      if (mr != nullptr) return gained(measureLeft, mr, k);
      return _mm_move_sd(_mm_setzero_pd(), gained(measureLeft, measureLeft, k));
    };
    if (loudnessOn != 0) {
      kWeight(loudness, n, [&](int32_t i) {
        const __m128d x = gained(left, right, done + i);
        measure(measured(x, done + i), i);
        return x;
      });
    } else {
      for (int32_t i = 0; i < n; ++i) measure(measured(gained(left, right, done + i), done + i), i);
    }
    peak = pk, sum = sm;
    if (mode != 1) {
      peakLeft = _mm_cvtsd_f64(sidePeaks);
      peakRight = _mm_cvtsd_f64(_mm_unpackhi_pd(sidePeaks, sidePeaks));
      sumLeft = _mm_cvtsd_f64(sideSums);
      sumRight = _mm_cvtsd_f64(_mm_unpackhi_pd(sideSums, sideSums));
      blockLeft = _mm_cvtsd_f64(blockPeaks);
      blockRight = _mm_cvtsd_f64(_mm_unpackhi_pd(blockPeaks, blockPeaks));
    }
    done += n;
    if (p + n == frameEnd) endFrame();
  }
  position += frames;
  if (page != nullptr) {
    page->blockPeakLeft = blockLeft;
    page->blockPeakRight = mode == 1 ? blockLeft : blockRight;
  }
}

template void MeterTap::push<float>(const float*, const float*, int32_t, const float*, const float*, double);
template void MeterTap::push<double>(const double*, const double*, int32_t, const double*, const double*, double);

}  // namespace zent::engine
