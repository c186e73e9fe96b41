#include "engine/mix/meter_tap.h"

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

// Transposed direct form II; states below 1e-30 become 0.
double filter(Biquad& q, double x) {
  const double y = q.b0 * x + q.s1;
  q.s1 = q.b1 * x - q.a1 * y + q.s2;
  q.s2 = q.b2 * x - q.a2 * y;
  if (std::fabs(q.s1) < 1e-30) q.s1 = 0.0;
  if (std::fabs(q.s2) < 1e-30) q.s2 = 0.0;
  return y;
}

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

void MeterTap::pushLoudness(LoudnessState& s, float left, float right) {
  const double yl = filter(s.highPassLeft, filter(s.shelfLeft, static_cast<double>(left)));
  const double yr = filter(s.highPassRight, filter(s.shelfRight, static_cast<double>(right)));
  s.energy += yl * yl + yr * yr;
  if (++s.counter < s.blockLength) return;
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
  for (int32_t done = 0; done < frames;) {
    const int64_t p = position + done;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(frameEnd - p, frames - done));
    const int64_t w = std::max<int64_t>(frameEnd - window - p, -1);
    const int64_t sideFrom = frameEnd - kSideWindow;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t k = done + i;
      const float l = static_cast<float>(static_cast<double>(left[k]) * gain);
      const float r = static_cast<float>(static_cast<double>(right[k]) * gain);
      if (loudnessOn != 0) pushLoudness(loudness, l, r);
      float a = l, b = r;
      if (measureLeft != nullptr) {
        a = static_cast<float>(static_cast<double>(measureLeft[k]) * gain);
        b = mr != nullptr ? static_cast<float>(static_cast<double>(mr[k]) * gain) : 0.0f;
      }
      if (mode == 1) {
        const double da = a, db = b;
        const double v = static_cast<float>(std::sqrt(da * da + db * db));
        peak = std::max(peak, v);
        blockLeft = std::max(blockLeft, v);
        if (i >= w) sum += v * v;
      } else {
        const float m = a * 0.5f + b * 0.5f;
        const double dm = m, da = a, db = b;
        peak = std::max(peak, std::fabs(dm));
        if (i >= w) sum += dm * dm;
        peakLeft = std::max(peakLeft, std::fabs(da));
        peakRight = std::max(peakRight, std::fabs(db));
        if (p + i >= sideFrom) {
          sumLeft += da * da;
          sumRight += db * db;
        }
        blockLeft = std::max(blockLeft, std::fabs(da));
        blockRight = std::max(blockRight, std::fabs(db));
      }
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
