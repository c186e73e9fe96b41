/*
 * Shapes one channel's blocks by adding computed corrections to a delayed dry signal. configure
 * turns a table row and a seed into coefficients; process then runs the input core, the polynomial
 * correction at 2x, the clipping correction at 16x, the output core, filters, trim and noise. The
 * 16x stages filter through one shared scratch, so a stage's result must be used before another
 * one filters. That path sleeps on quiet input while its first up stage still collects samples,
 * from which prime rebuilds the later histories on waking.
 */
#include "engine/processors/colour/console2_channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/foundations/maths/kernels.h"
#include "engine/processors/halfband_poly_stage.h"
#include "engine/processors/signal.h"

namespace zent::dsp {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kSubBlock = 64;  // 2x samples per pass of the 16x path
// Base-rate frames the 16x path keeps running after a loud sub-block. With full sub-blocks of 32
// frames, a loud one leaves hold_ at 32 + 64 - 32 = 64, so two more quiet ones still run.
constexpr int kHoldFrames = 64;

double decibels(double db) { return ::exp10(db / 20); }

std::uint32_t lowbias32(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return v;
}

}  // namespace

const std::array<ConsoleModelRow, 3>& consoleModelTable() {
  static const std::array<ConsoleModelRow, 3> rows = {{
      {1.0, -66, -98, {true, 4, 33, 20, 0, 0.5}, -70, -82, 20, 26.5, 3, {true, 5.7, 34, 30, 0.02, 1}, 55000, 0.65, 0},
      {0.5, -76, -96, {false, 0, 0, 0, 0, 0}, -96, -80, 20, 26, 1, {false, 0, 0, 0, 0, 0}, 110000, 0.7, 4},
      {0.8, -70, -97, {true, 2.6, 34, 20, 0, 0.5}, -92, -74, 20, 30, 1.5, {true, 5, 34, 30, 0, 1.6}, 60000, 0.85, 0},
  }};
  return rows;
}

double unitVariation(std::uint32_t seed, std::uint32_t salt, std::uint32_t k) {
  const std::uint32_t h = lowbias32(seed * 0x9e3779b1u + salt * 0x85ebca6bu + k);
  return h * 0x1p-32 * 2 - 1;
}

// ---- CompactStage ----------------------------------------------------------

CompactStage::CompactStage(const HalfbandDesign& design, int largestBlock, double* scratch)
    : taps_(design.taps.data()),
      half_(design.n),
      history_(2 * design.n + 9),
      buffer_(static_cast<size_t>(largestBlock + 2 * design.n + 9), 0.0),
      direct_(static_cast<size_t>(largestBlock + design.n), 0.0),
      scratch_(scratch) {}

// Output i weighs the 2 * half_ samples ending at buffer index position + i, so position must be
// at least 2 * half_ - 1. The result lasts in scratch_ until the next filter call that shares it.
void CompactStage::filter(int position, int count) const {
  firSymmetric(taps_, 2 * half_, buffer_.data() + position - 2 * half_ + 1, count, scratch_);
}

double CompactStage::filterAt(int p) const {
  filter(p, 1);
  return scratch_[0];
}

void CompactStage::keepNewest(int added) {
  std::memmove(buffer_.data(), buffer_.data() + added, static_cast<size_t>(history_) * sizeof(double));
}

void CompactStage::interpolate(const double* in, int m, double* out) {
  std::memcpy(buffer_.data() + history_, in, static_cast<size_t>(m) * sizeof(double));
  filter(history_, m);
  const double* direct = buffer_.data() + history_ - half_ + 1;
  for (int i = 0; i < m; ++i) {
    // Inserting zeros to double the rate halves the level, hence the factor 2. The other phase
    // meets just the centre tap, 0.5, which doubled is 1, so it is a plain delayed copy.
    out[2 * i] = 2 * scratch_[i];
    out[2 * i + 1] = direct[i];
  }
  keepNewest(m);
}

void CompactStage::append(const double* in, int m) {
  std::memcpy(buffer_.data() + history_, in, static_cast<size_t>(m) * sizeof(double));
  keepNewest(m);
}

void CompactStage::decimate(const double* in, int m, double* out, bool shifted) {
  double* e = buffer_.data() + history_;
  double* d = direct_.data() + half_;
  // Shifted acts like the plain case on input delayed by one sample. With m = 2, the filtered
  // phase gets carry and in[1], the direct phase in[0] and in[2], and in[3] becomes the next
  // carry.
  if (shifted) {
    e[0] = carry;
    for (int i = 1; i < m; ++i) e[i] = in[2 * i - 1];
    for (int i = 0; i < m; ++i) d[i] = in[2 * i];
    carry = in[2 * m - 1];
  } else {
    for (int i = 0; i < m; ++i) {
      e[i] = in[2 * i];
      d[i] = in[2 * i + 1];
    }
  }
  filter(history_, m);
  for (int i = 0; i < m; ++i) out[i] = 0.5 * direct_[static_cast<size_t>(i)] + scratch_[i];
  keepNewest(m);
  std::memmove(direct_.data(), direct_.data() + m, static_cast<size_t>(half_) * sizeof(double));
}

void CompactStage::setHistory(const double* values, int count) {
  std::memcpy(buffer_.data(), values + count - history_, static_cast<size_t>(history_) * sizeof(double));
}

void CompactStage::clear() {
  std::fill(buffer_.begin(), buffer_.end(), 0.0);
  std::fill(direct_.begin(), direct_.end(), 0.0);
  carry = 0.0;
}

// ---- Console2Channel -------------------------------------------------------

void Console2Channel::Filter::run(double* x, int n) {
  for (int i = 0; i < n; ++i) {
    const double y = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x[i];
    y2 = y1;
    y1 = y;
    x[i] = y;
  }
  y1 = flushTiny(y1);
  y2 = flushTiny(y2);
}

size_t Console2Channel::bytesFor() {
  const size_t model = 2 * ModelStage::bytesFor(halfbandDesign40());
  // These sizes repeat the constructor's, from scratch_ to prime_. A change there must be made
  // here too, or the reported bytes go wrong.
  size_t doubles = 2048 + 512 + 1024 + 2048 + 1024 + 512 + 20;
  for (int level = 0; level < 3; ++level) {
    const size_t n = static_cast<size_t>(preampHalfbandDesign(level).n);
    const size_t block = static_cast<size_t>(256 << level);
    doubles += 2 * ((block + 2 * n + 9) + (block + n));  // the up and down stage's buffer and direct values
  }
  return model + doubles * sizeof(double) + 6 * sizeof(CompactStage);
}

Console2Channel::Console2Channel(double rate)
    : rate_(rate),
      up_(halfbandDesign40()),
      down_(halfbandDesign40()),
      scratch_(2048, 0.0),
      up4_(512, 0.0),
      up8_(1024, 0.0),
      up16_(2048, 0.0),
      down8_(1024, 0.0),
      down4_(512, 0.0),
      prime_(20, 0.0) {
  for (Core* core : {&input_, &output_}) {
    core->state.leak = 0.0006544984694978735;
    core->state.inputGain = 1.0 / 48000;
    core->state.outputGain = 48000;
  }
  ups_.reserve(3);
  downs_.reserve(3);
  for (int level = 0; level < 3; ++level) {
    // The stages keep this raw pointer, so scratch_ must not be resized afterwards. The block
    // limit doubles per level as the rate does: 256, 512 and 1024.
    ups_.emplace_back(preampHalfbandDesign(level), 256 << level, scratch_.data());
    downs_.emplace_back(preampHalfbandDesign(level), 256 << level, scratch_.data());
  }
}

void Console2Channel::configureCore(Core& core, const ConsoleCoreRow& row, std::uint32_t seed, std::uint32_t salt,
                                    double var) {
  core.on = row.on;
  if (!row.on) return;
  auto u = [&](std::uint32_t k) { return unitVariation(seed, salt, k); };
  CoreState& s = core.state;
  const double level = decibels(u(0x0bd794d6) * 0.6 * var + row.level - 22);
  s.leak = (u(0x85ebca6b) * 0.12 * var + 1) * row.frequency * kTwoPi / rate_;
  // Scales the input so that a sine of amplitude level at levelFrequency swings the integrated
  // flux to about 1, where the curve saturates. outputGain undoes the scale.
  const double f = level / (kTwoPi * row.levelFrequency) * rate_;
  s.inputGain = 1 / f;
  s.outputGain = f;
  const double g = std::min((u(0x91c35f41) * 0.2 * var + 1) * row.offset, 0.6);
  const double r = g * g;
  s.fluxOffset = g;
  // The curve's value at the offset, which makes zero flux with zero play states a point of rest.
  // The series below 0.04 must match the one in coreSaturation, or silence would no longer balance
  // exactly.
  s.reference = r < 0.04 ? g * (r * r * r * r + (r * r + 1) * (r + 1)) : g / (1 - r);
  const double p = (u(0x17af29ac) * 0.2 * var + 1) * row.play;
  s.weight1 = 0.008 * p;
  s.weight2 = 0.005 * p;
  s.weight3 = 0.002 * p;
  core.smallSignal = (1 + r) / ((1 - r) * (1 - r)) + 0.008 * p + 0.005 * p + 0.002 * p;
}

void Console2Channel::designBand(double fm, double q) {
  Filter& b = band_;
  // The bilinear design needs fm clear of half the rate, where the tangent grows without bound. A
  // 55000 Hz corner qualifies at 192000 Hz (limit 86400) but not at 96000 Hz (limit 43200).
  if (0.45 * rate_ >= fm) {
    const double c = std::tan(M_PI * fm / rate_), d = c * c, e = 1 / (c / q + 1 + d);
    b.b0 = d * e;
    b.b1 = 2 * d * e;
    b.b2 = d * e;
    b.a1 = 2 * (d - 1) * e;
    b.a2 = (1 - c / q + d) * e;
    return;
  }
  // A first-order pole-zero fit of the analog magnitude at DC, f1 and f2.
  auto gain = [&](double f) {
    const double v = f / fm;
    return 1 / std::sqrt((v / q) * (v / q) + (1 - v * v) * (1 - v * v));
  };
  const double f1 = std::min(0.25 * rate_, 10000.0), f2 = std::min(0.45 * rate_, 20000.0);
  const double g1 = gain(f1), g2 = gain(f2);
  const double c1 = std::cos(kTwoPi * f1 / rate_), c2 = std::cos(kTwoPi * f2 / rate_);
  // With b0 + b1 = 1 + t for unity gain at DC, big(t) is the value of 2 b0 b1 that meets the gain
  // at f2 for pole coefficient t. rest(t) is the error then left at f1, and its root gives the
  // fit.
  auto big = [&](double t) { return ((1 + t) * (1 + t) - g2 * g2 * (1 + t * t + 2 * t * c2)) / (1 - c2); };
  auto rest = [&](double t) { return (1 + t) * (1 + t) - big(t) * (1 - c1) - g1 * g1 * (1 + t * t + 2 * t * c1); };
  b.b2 = b.a2 = 0;
  if (rest(-0.95) * rest(0.95) <= 0) {
    double lo = -0.95, hi = 0.95;
    for (int step = 0; step < 80; ++step) {
      const double mid = (lo + hi) / 2;
      if (rest(lo) * rest(mid) <= 0) hi = mid;
      else lo = mid;
    }
    const double t = (lo + hi) / 2, disc = (1 + t) * (1 + t) - 2 * big(t);
    if (disc >= 0) {
      b.b0 = ((1 + t) + std::sqrt(disc)) / 2;
      b.b1 = (1 + t) - b.b0;
      b.a1 = t;
      return;
    }
  }
  // Fallback that matches the gain at DC, a quarter and half of the rate. The pole solves i t^2 +
  // 2 j t + i = 0, whose roots are reciprocal, so at most one lies inside the unit circle. Without
  // a usable root t stays 0.
  const double gn = gain(0.5 * rate_), gq = gain(0.25 * rate_);
  const double i = 1 + gn * gn - 2 * gq * gq;
  double t = 0;
  if (std::fabs(i) > 1e-12) {
    const double j = 1 - gn * gn, k = std::sqrt(std::max(j * j - i * i, 0.0));
    t = (k - j) / i;
    if (!(std::fabs(t) < 1)) t = (-j - k) / i;
    if (!(std::fabs(t) < 0.999)) t = 0;
  }
  const double hn = gn * (1 - t);
  b.b0 = (1 + t + hn) / 2;
  b.b1 = (1 + t - hn) / 2;
  b.a1 = t;
}

// Salts 0 and 4 give the two cores different variations from one seed. Signal state isn't touched,
// but the noise generator restarts from the seed.
void Console2Channel::configure(const ConsoleModelRow& row, std::uint32_t seed) {
  const double var = row.variation;
  auto u = [&](std::uint32_t k) { return unitVariation(seed, 0, k); };
  configureCore(input_, row.inputCore, seed, 0, var);
  configureCore(output_, row.outputCore, seed, 4, var);
  const double a = decibels(row.referenceLevel - 22);
  clip_ = decibels(u(0xc121b299) * 0.3 * var + row.clipLevel - 22);
  const double o = decibels(row.secondHarmonicDb), p = decibels(row.thirdHarmonicDb);
  // clip_ is the middle of the knee. For row 0 without variation, clip_ is 10^(4.5 / 20) = 1.679,
  // the knee starts 3 dB lower at 1.189 and ends at 2.169.
  kneeStart_ = clip_ * decibels(-row.kneeDb);
  kneeWidth_ = 2 * (clip_ - kneeStart_);
  kneeEnd_ = kneeWidth_ + kneeStart_;
  // A sine of amplitude a gets a second harmonic of k2 a^2 / 2 and a third of k3 a^3 / 4; solving
  // for the ratios o and p gives these factors. The minus sign makes the cubic part compress
  // peaks.
  k2_ = (u(0xb54a1dc3) * 0.25 * var + 1) * 2 * o / a;
  k3_ = (u(0x3b35e82e) * 0.2 * var + 1) * (-4 * p / (a * a));
  limit_ = 12 * clip_;
  // Half the knee start leaves 6 dB of room for peaks between the 2x samples and for the
  // polynomial's share, neither of which the peak check in runHighRate sees.
  threshold_ = 0.5 * kneeStart_;
  designBand((u(0x470d7d04) * 0.06 * var + 1) * row.bandwidth, (u(0xccf9476f) * 0.08 * var + 1) * row.bandwidthQ);
  highPassOn_ = row.highPass > 0;
  if (highPassOn_) {
    const double fc = (u(0x52e511da) * 0.15 * var + 1) * row.highPass, e = std::tan(M_PI * fc / rate_);
    highPass_.b0 = 1 / (1 + e);
    highPass_.b1 = -1 / (1 + e);
    highPass_.b2 = 0;
    highPass_.a1 = (e - 1) / (1 + e);
    highPass_.a2 = 0;
  }
  // Gain at 1 kHz of the linear parts.
  const double w = 6283.185307179586 / rate_;
  auto magnitude = [&](const Filter& f) {
    const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2 * w), s2 = std::sin(2 * w);
    const double nr = f.b0 + f.b1 * c1 + f.b2 * c2, ni = -(f.b1 * s1 + f.b2 * s2);
    const double dr = 1 + f.a1 * c1 + f.a2 * c2, di = -(f.a1 * s1 + f.a2 * s2);
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
  };
  double d = magnitude(band_);
  for (const Core* core : {&input_, &output_}) {
    if (!core->on) continue;
    // Each core is linearised as a backward Euler step: its gain is |1 - z^-1| over |1 + leak x
    // smallSignal - z^-1|. inputGain and outputGain cancel and don't appear.
    const double s = std::sin(w), r = 1 + core->state.leak * core->smallSignal - std::cos(w);
    d *= 2 * std::sin(w / 2) / std::sqrt(s * s + r * r);
  }
  if (highPassOn_) d *= magnitude(highPass_);
  trim_ = decibels(u(0xd8d0dc45) * 0.025 * var) / d;
  // A uniform value in -1..1 has an RMS of 1 / sqrt(3), which the factor sqrt(3) makes up for.
  noiseLevel_ = decibels(u(0x5ebca6b0) * 1.5 * var + row.noiseLevel - 22) * 1.7320508075688772;
  noiseState_ = (seed ^ 0x5bd1e995u) * 0x2545f491u;
}

// A core sleeps once an all-zero block has come out at 1e-15 or less, and a block with a nonzero
// sample wakes it. Sleeping leaves x and the state untouched.
void Console2Channel::runCore(Core& core, double* x, int n) {
  if (!core.on) return;
  bool zeros = true;
  for (int i = 0; i < n && zeros; ++i) zeros = x[i] == 0.0;
  if (zeros && core.quiet) return;
  coreSaturation(core.state, x, n);
  bool settled = zeros;
  for (int i = 0; i < n && settled; ++i) settled = std::fabs(x[i]) <= 1e-15;
  core.quiet = settled;
}

// Returns what lies above the clip curve, averaged over the last three inputs through second-order
// antiderivatives to reduce aliasing. With clip_ 2 and the knee ending at 3, a steady 3 gives 1,
// and subtracting that leaves 2.
double Console2Channel::clipExcessNearKnee(double z) {
  const double f = kneeStart_, w = kneeWidth_, e = clip_, b = kneeEnd_;
  auto excess = [&](double x) {
    const double a = std::fabs(x);
    if (a <= f) return 0.0;
    const double s = x < 0 ? -1.0 : 1.0;
    if (a >= b) return s * (a - e);
    const double u = (a - f) / w, u2 = u * u;
    return s * w * u2 * u2 * (u2 - 3 * u + 2.5);
  };
  // first and second integrate excess once and twice. At u = 1 they reach w^2 / 7 and 5 w^3 / 168,
  // the constants their outer branches start from, so changing the knee polynomial means deriving
  // these again.
  auto first = [&](double x) {
    const double a = std::fabs(x);
    if (a <= f) return 0.0;
    if (a >= b) {
      const double r = a - b;
      return (r / 2 + w / 2) * r + w * w / 7;
    }
    const double u = (a - f) / w, u2 = u * u;
    return w * w * u2 * u2 * u * (u2 / 7 - u / 2 + 0.5);
  };
  auto second = [&](double x) {
    const double a = std::fabs(x);
    if (a <= f) return 0.0;
    const double s = x < 0 ? -1.0 : 1.0;
    if (a >= b) {
      const double r = a - b;
      return s * ((((r / 6 + w / 4) * r + w * w / 7) * r) + 5 * w * w * w / 168);
    }
    const double u = (a - f) / w, u2 = u * u;
    return s * w * w * w * u2 * u2 * u2 * (u2 / 56 - u / 14 + 1.0 / 12);
  };
  const double g = second(z);
  // Dividing by a nearly zero difference would magnify rounding, so close inputs fall back to the
  // next lower integral at their midpoint.
  const double d = std::fabs(z - x1_) > 1e-9 ? (g - g2_) / (z - x1_) : first((x1_ + z) / 2);
  double out;
  if (std::fabs(z - x2_) > 1e-9) {
    out = 2 * (d - d1_) / (z - x2_);
  } else {
    const double m = (x2_ + z) / 2, delta = m - x1_;
    out = std::fabs(delta) > 1e-9 ? (first(m) + (second(x1_) - second(m)) / delta) * (2 / delta)
                                  : excess((m + x1_) / 2);
  }
  x2_ = x1_;
  d1_ = d;
  g2_ = g;
  x1_ = z;
  return out;
}

// Up stages 1 and 2 take the history that running them all along would have
// given, from the stage below; the clipper starts from the last 16x pair.
void Console2Channel::prime() {
  for (int level = 1; level < 3; ++level) {
    const CompactStage& below = ups_[static_cast<size_t>(level - 1)];
    CompactStage& stage = ups_[static_cast<size_t>(level)];
    // Levels run upward because level 2 reads the history just given to level 1. The length is
    // odd, so c pairs hold one value too many: a half of 4 gives 9 pairs for 17 places, and
    // setHistory drops the oldest. Pairs are laid out as interpolate writes them.
    const int c = (stage.historyLength() + 1) / 2, top = below.historyLength(), h = below.half();
    int k = 0;
    for (int j = -c; j < 0; ++j) {
      prime_[static_cast<size_t>(k++)] = 2 * below.filterAt(top + j);
      prime_[static_cast<size_t>(k++)] = below.at(top + j - h + 1);
    }
    stage.setHistory(prime_.data(), k);
  }
  const CompactStage& last = ups_[2];
  const int top = last.historyLength();
  const double a = 2 * last.filterAt(top - 1), b = last.at(top - last.half());
  x2_ = a + polynomial(a);
  x1_ = b + polynomial(b);
  g2_ = d1_ = 0;
  downs_[2].carry = 0;
}

void Console2Channel::runHighRate(int offset, int m) {
  const double* sub = twice_.data() + offset;
  double peak = 0;
  for (int i = 0; i < m; ++i) peak = std::max(peak, std::fabs(sub[i]));
  const int frames = m / 2;
  if (peak > threshold_ || alwaysOn_) hold_ = frames + kHoldFrames;
  double* result = highResult_.data() + offset;
  if (hold_ <= 0) {
    active_ = false;
    // Keeps the first stage's history current while the path sleeps; prime depends on it.
    ups_[0].append(sub, m);
    std::fill(result, result + m, 0.0);
    return;
  }
  hold_ = std::max(hold_ - frames, 0);
  if (!active_) prime();
  active_ = true;
  ups_[0].interpolate(sub, m, up4_.data());
  ups_[1].interpolate(up4_.data(), 2 * m, up8_.data());
  ups_[2].interpolate(up8_.data(), 4 * m, up16_.data());
  double* z = up16_.data();
  // The clipper must see the signal with its polynomial part, but just the excess goes back down;
  // process adds the polynomial itself at 2x.
  for (int i = 0; i < 8 * m; ++i) z[i] += polynomial(z[i]);
  for (int i = 0; i < 8 * m; ++i) z[i] = clipExcess(z[i]);
  downs_[2].decimate(up16_.data(), 4 * m, down8_.data(), true);
  downs_[1].decimate(down8_.data(), 2 * m, down4_.data(), false);
  downs_[0].decimate(down4_.data(), m, result, false);
}

void Console2Channel::process(double* x, int n, const double* drive, const double* delayedDrive,
                              const double* noisePower) {
  for (int i = 0; i < n; ++i) x[i] *= drive[i];
  runCore(input_, x, n);
  for (int i = 0; i < n; ++i) {
    dryRing_[static_cast<size_t>(dryPos_)] = x[i];
    // Reads 87 samples behind the write: at dryPos_ 0 that is slot 169.
    delayedDry_[static_cast<size_t>(i)] = dryRing_[static_cast<size_t>((dryPos_ + 256 - kConsole2Latency) & 255)];
    dryPos_ = (dryPos_ + 1) & 255;
  }
  const int m2 = 2 * n;
  up_.upsample(x, n, twice_.data());
  for (int i = 0; i < m2; ++i) residual_[static_cast<size_t>(i)] = polynomial(twice_[static_cast<size_t>(i)]);
  for (int at = 0; at < m2; at += kSubBlock) runHighRate(at, std::min(kSubBlock, m2 - at));
  for (int i = 0; i < m2; ++i) {
    residualRing_[static_cast<size_t>(residualPos_)] = residual_[static_cast<size_t>(i)];
    // Adding 48 modulo 64 reads 16 samples back, 8 at base rate, to line the residual up with the
    // 16x result. The excess is subtracted because it is what the clipper takes away.
    twice_[static_cast<size_t>(i)] =
        residualRing_[static_cast<size_t>((residualPos_ + 48) & 63)] - highResult_[static_cast<size_t>(i)];
    residualPos_ = (residualPos_ + 1) & 63;
  }
  down_.loadSplit(twice_.data(), n, nullptr);
  down_.downsample(n, x);
  for (int i = 0; i < n; ++i) x[i] += delayedDry_[static_cast<size_t>(i)];
  runCore(output_, x, n);
  band_.run(x, n);
  if (highPassOn_) highPass_.run(x, n);
  // delayedDrive must be nonzero. Trimming ahead of the noise keeps the noise level independent of
  // the drive.
  for (int i = 0; i < n; ++i) x[i] = trim_ / delayedDrive[i] * x[i];
  if (noisePower[0] > 0 || noisePower[n - 1] > 0) {
    std::uint32_t s = noiseState_;
    double v = noiseLow_;
    for (int i = 0; i < n; ++i) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const double y = s * 0x1p-31 - 1;
      v = v + (y - v) * 0.004;
      x[i] += (5 * v + 0.94 * y) * (noisePower[i] * noiseLevel_);
    }
    noiseState_ = s;
    noiseLow_ = flushTiny(v);
  }
}

void Console2Channel::clear() {
  for (Core* core : {&input_, &output_}) {
    CoreState& s = core->state;
    s.flux = s.play1 = s.play2 = s.play3 = 0;
    core->quiet = false;
  }
  up_.clear();
  down_.clear();
  for (CompactStage& s : ups_) s.clear();
  for (CompactStage& s : downs_) s.clear();
  x1_ = x2_ = g2_ = d1_ = 0;
  dryRing_.fill(0.0);
  residualRing_.fill(0.0);
  hold_ = 0;
  active_ = false;
  for (Filter* f : {&band_, &highPass_}) f->x1 = f->x2 = f->y1 = f->y2 = 0;
  noiseLow_ = 0;
}

}  // namespace zent::dsp
