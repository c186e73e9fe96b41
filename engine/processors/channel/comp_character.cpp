/*
 * Raises each channel's chunk to four times the rate, applies gain and saturation there and brings
 * it back down. The work buffers are shared, so shape takes one channel to its end before the
 * next; what must survive between chunks sits in Channel and its two stages. shapeBoth chooses
 * between that path and shapePair, which continues from the same Channel state. prepare has to
 * succeed first, since it creates the stages and sizes the buffers.
 */
#include "engine/processors/channel/comp_character.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

namespace {

constexpr int kRingMask = 255;

double ringAt(const double* ring, int index) { return ring[index & kRingMask]; }

// Antiderivatives of x|x| and of x * (x|x|).
double q(double x) { return x * x * std::fabs(x) / 3.0; }
double p(double x) { return x * x * x * std::fabs(x) / 4.0; }

// CompCharacter::Deinterleave; the blocks of eight become vector shuffles.
void deinterleave(const double* __restrict pairs, int n, double* __restrict first, double* __restrict second) {
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int i = 0; i < 8; ++i) {
      first[k + i] = pairs[2 * (k + i)];
      second[k + i] = pairs[2 * (k + i) + 1];
    }
  }
  for (; k < n; ++k) {
    first[k] = pairs[2 * k];
    second[k] = pairs[2 * k + 1];
  }
}

}  // namespace

size_t CompCharacter::bytesFor() {
  const size_t stage40 = 5 * static_cast<size_t>(halfbandDesign40().n) - 2;
  const size_t stage9 = 5 * static_cast<size_t>(halfbandDesign9().n) - 2;
  // Mirrors the assign calls in prepare term by term, so a buffer resized there needs the same
  // change here.
  const size_t doubles = 2 * kChunk + 2 * 4 * kChunk + (2 * 2 * (4 * kChunk + 6) + 2 * 2 * (kChunk + 1) + 8) +
                         2 * 2 * kChunk + (4 * kRuns + 8) + kChunk + 2 * kChunk + 2 * kLine + 2 * kChunk;
  return std::tuple_size_v<decltype(channels_)> * (2 * sizeof(HalfbandStage) + (stage40 + stage9) * sizeof(double)) +
         doubles * sizeof(double);
}

bool CompCharacter::prepare(std::string& error) {
  try {
    for (Channel& c : channels_) {
      c.stages.clear();
      c.stages.reserve(2);
      c.stages.emplace_back(halfbandDesign40());
      c.stages.emplace_back(halfbandDesign9());
    }
    up2_.assign(2 * kChunk, 0.0);
    up4_.assign(4 * kChunk, 0.0);
    up4Right_.assign(4 * kChunk, 0.0);
    // shapePair carves this into 8 leading values, two arrays of 2 (4 kChunk + 6) and two of 2
    // (kChunk + 1): 8 + 2072 + 516 = 2596 doubles.
    pair_.assign(2 * 2 * (4 * kChunk + 6) + 2 * 2 * (kChunk + 1) + 8, 0.0);
    delayed_.assign(2 * 2 * kChunk, 0.0);
    runs_.assign(4 * kRuns + 8, 0.0);
    odd_.assign(kChunk, 0.0);
    mid_.assign(2 * kChunk, 0.0);
    lines_.assign(2 * kLine, 0.0);
    scratchOut_.assign(2 * kChunk, 0.0);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the oversampling stages";
    return false;
  }
  reset();
  return true;
}

void CompCharacter::reset() {
  for (Channel& c : channels_) {
    for (HalfbandStage& stage : c.stages) stage.clear();
    c.slots.fill(0.0);
    c.vPrev = c.oPrev = c.bPrev = c.h = 0.0;
  }
  rotation_ = 0;
}

double CompCharacter::evenMemory() const {
  return std::max(std::fabs(channels_[0].h), std::fabs(channels_[1].h));
}

void CompCharacter::clearEvenMemory() {
  for (Channel& c : channels_) c.h = 0.0;
}

void CompCharacter::shape(int channel, const CompShaper& shaper, const CompRings& rings, const double* in,
                          double* out, int n) {
  Channel& c = channels_[channel];
  double* line = lines_.data();
  c.stages[0].upsample(in, n, up2_.data(), line, scratchOut_.data());
  c.stages[1].upsample(up2_.data(), 2 * n, up4_.data(), line, scratchOut_.data());
  // The anti-aliased forms carry state from sample to sample, so they run before the split; the
  // plain ones can take each phase alone.
  if (shaper.antialiased) {
    shapeInOrder(c, shaper, rings, n);
    // A chunk is 4 n samples over four slots, so it ends on the slot it began with; shapePair
    // counts on that when it matches slot k to a fixed sample.
    if (channel == 1) rotation_ = (rotation_ + 4 * n) & 3;
  }
  // The 4x phases: the filtered one into stage B's line, after its history.
  double* filtered = c.stages[1].downLine(line);
  deinterleave(up4_.data(), 2 * n, filtered, delayed_.data());
  if (!shaper.antialiased) shapeHalves(shaper, rings, filtered, delayed_.data(), n);
  down(c, line, delayed_.data(), out, n, deinterleave);
}

void CompCharacter::shapeBoth(const CompShaper& shaper, const CompRings& left, const CompRings& right,
                              const double* inLeft, const double* inRight, double* outLeft, double* outRight, int n) {
  if (!kernelsAvx2()) {
    shape(0, shaper, left, inLeft, outLeft, n);
    shape(1, shaper, right, inRight, outRight, n);
    return;
  }
  shapePair(shaper, left, right, inLeft, inRight, n, outLeft, outRight);
}

void CompCharacter::shapeHalves(const CompShaper& shaper, const CompRings& rings, double* filtered, double* delayed,
                                int n) {
  for (double* half : {filtered, delayed}) {
    for (int i = 0; i < 2 * n; ++i) {
      // i = 0 reads entry start, 1 and 2 read start + 1, and the last, i = 2 n - 1, reads start +
      // n, so the rings must already hold one value past the chunk.
      const int index = rings.start + (i + 1) / 2;
      const double x = half[i];
      const double g = ringAt(rings.gain, index);
      if (shaper.tanh) {
        const double dr = ringAt(rings.drive, index);
        // Dividing by the drive keeps unit slope for small signals, so the drive must not be zero.
        // The gain follows the curve here but sits inside it in shapeInOrder.
        half[i] = maths::tanh(x * dr) / dr * g;
      } else {
        const double v = x * g;
        half[i] = v + ringAt(rings.coef, index) * v * std::fabs(v);
      }
    }
  }
}

void CompCharacter::shapeInOrder(Channel& c, const CompShaper& shaper, const CompRings& rings, int n) {
  int r = rotation_;
  double* u = up4_.data();
  const double a = shaper.evenAlpha;
  double h = c.h;
  if (shaper.tanh) {
    for (int i = 0; i < 4 * n; ++i) {
      const int index = rings.start + (i + 2) / 4;
      const double dr = ringAt(rings.drive, index);
      const double t = maths::tanh(u[i] * dr * ringAt(rings.gain, index)) / dr;
      double y = t;
      if (shaper.tanhEven) {
        // h tracks this squared term as a one-pole low-pass and is subtracted below, so a steady
        // offset fades out.
        const double qv = dr * dr * t * t / 24.0;
        h += (qv - h) * a;
        y = qv - h + t;
      }
      u[i] = c.slots[r];
      c.slots[r] = y;
      r = (r + 1) & 3;
    }
    // Keeps a decaying memory from sinking into slow denormal numbers.
    if (shaper.tanhEven) c.h = std::fabs(h) < 1e-30 ? 0.0 : h;
    return;
  }
  double vPrev = c.vPrev, oPrev = c.oPrev, bPrev = c.bPrev;
  const double e = shaper.evenAmount;
  for (int i = 0; i < 4 * n; ++i) {
    const int index = rings.start + (i + 2) / 4;
    const double v = u[i] * ringAt(rings.gain, index);
    const double f = std::clamp(vPrev, -256.0, 256.0);
    const double x = std::clamp(v, -256.0, 256.0);
    double j0, j1;
    // With one sign the division by x - f cancels out, so equal samples are fine: f = x = 0.5
    // gives j0 = 0.25 and j1 = 0.125.
    if ((f >= 0.0 && x >= 0.0) || (f <= 0.0 && x <= 0.0)) {
      const double s = f + x < 0.0 ? -1.0 : 1.0;
      j0 = s * (f * f + f * x + x * x) / 3.0;
      j1 = s * (f * f + 2.0 * f * x + 3.0 * x * x) / 12.0;
    } else {
      // Where d d underflows both samples are under 1.5e-162 in size, and
      // so is j1's square root: j1 is 0, not the quotient 0 / 0.
      const double d = x - f;
      const double dd = d * d;
      j0 = (q(x) - q(f)) / d;
      j1 = dd == 0.0 ? 0.0 : (p(x) - p(f) - f * (q(x) - q(f))) / dd;
    }
    // j1 weights the span from f to x rising towards x, and j0 - j1 falling from f. With the
    // previous j1 they form a triangle centred on vPrev, so y builds on vPrev and is one 4x sample
    // late.
    double k = oPrev + j0 - j1;
    if (e > 0.0) {
      const double e0 = (f * f + f * x + x * x) / 3.0;
      const double e1 = (f * f + 2.0 * f * x + 3.0 * x * x) / 12.0;
      const double lq = e * (bPrev + e0 - e1);
      h += (lq - h) * a;
      k += lq - h;
      bPrev = e1;
    }
    const double y = vPrev + k * ringAt(rings.coef, index);
    u[i] = c.slots[r];
    // Writing one slot behind delays by three, which with that one late sample matches the tanh's
    // four.
    c.slots[(r + 3) & 3] = y;
    r = (r + 1) & 3;
    oPrev = j1;
    vPrev = v;
  }
  c.oPrev = oPrev;
  c.vPrev = vPrev;
  if (e > 0.0) {
    c.bPrev = bPrev;
    c.h = std::fabs(h) < 1e-30 ? 0.0 : h;
  }
}

void CompCharacter::down(Channel& c, double* line, const double* delayed, double* out, int n,
                         Deinterleave split) {
  HalfbandStage& a = c.stages[0];
  HalfbandStage& b = c.stages[1];
  // Must finish before a.downLine, which reuses the same line.
  b.downsampleLine(line, delayed, 2 * n, mid_.data(), scratchOut_.data());
  // Stage A's phases, in the same line: the carry and the odd samples after
  // it, the even ones; the last odd sample is the next carry.
  double* filtered = a.downLine(line);
  filtered[0] = b.carry;
  // For n = 2, mid samples m0 to m3 leave m0, m2 in odd_ and carry, m1, m3 in filtered; m3 waits
  // for the next chunk.
  split(mid_.data(), n, odd_.data(), filtered + 1);
  b.carry = filtered[n];
  a.downsampleLine(line, odd_.data(), n, out, scratchOut_.data());
}

}  // namespace zent::dsp
