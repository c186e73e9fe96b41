// The console model table, the unit tolerances and the derivation of every
// coefficient of a desk channel.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "engine/processors/channel/desk_channel.h"
#include "engine/foundations/maths/bessel.h"

namespace zent::dsp::desk {
namespace {

constexpr double pi = std::numbers::pi;
// The false flag makes setup return before it uses the other values. The zeros must not get past
// that test, because setup divides by fRef.
constexpr StageRecord absent{false, 0.0, 0.0, 0.0, 0.0, 0.0};

// Amplitude of a level on the scale where 22 is digital full scale.
double levelToAmplitude(double level) { return std::pow(10.0, (level - 22.0) / 20.0); }

// Builds a Kaiser-windowed sinc at the odd offsets a = -11, -9 to 11. Since a is never zero the
// division by pi * a is defined, and since |a / 12| stays below 1 the square root is real. The
// taps are then scaled to sum to 0.5.
std::array<double, 12> designHalfbandTaps() {
  std::array<double, 12> taps{};
  const double i08 = maths::besselI0(8.0);
  double sum = 0.0;
  for (int i = 0; i < 12; ++i) {
    const double a = 2.0 * i - 11.0;
    const double window = maths::besselI0(8.0 * std::sqrt(1.0 - (a / 12.0) * (a / 12.0))) / i08;
    taps[static_cast<size_t>(i)] = window * std::sin(pi * a / 2.0) / (pi * a);
    sum += taps[static_cast<size_t>(i)];
  }
  for (double& t : taps) t *= 0.5 / sum;
  // Copying the first half over the second makes the taps exactly symmetric, whatever rounding the
  // sines left.
  for (int i = 0; i < 6; ++i) taps[static_cast<size_t>(11 - i)] = taps[static_cast<size_t>(i)];
  return taps;
}

// Gain of y = b0 x + b1 x' - a y' at omega.
double firstOrderGain(double b0, double b1, double a, double omega) {
  const std::complex<double> z1 = std::polar(1.0, -omega);
  return std::abs(b0 + b1 * z1) / std::abs(1.0 + a * z1);
}

}  // namespace

// Indexed by model, then by role 0 or 1. The leading number of each model is its spread, which
// multiplies every random deviation drawn in setup and configure, so 0 would give units without
// tolerances.
const ModelRecord deskModels[deskModelCount] = {
    {1.0,
     {{{true, 4, 33, 20, 0, 0.5}, -70, -82, 20, 26.5, 3, {true, 5.7, 34, 30, 0.02, 1}, 55000, 0.65, 4, -98, false},
      {absent, -68, -80, 20, 26.5, 3, {true, 5.7, 34, 30, 0.02, 1}, 55000, 0.65, 4, -90, false}}},
    {0.5,
     {{absent, -90, -80, 20, 26, 0.6, absent, 110000, 0.7, 4, -96, false},
      {absent, -92, -84, 20, 26, 0.6, absent, 110000, 0.7, 4, -92, true}}},
    {0.8,
     {{{true, 2.6, 34, 20, 0, 0.5}, -86, -76, 20, 30, 1.5, {true, 5, 34, 30, 0, 1.6}, 60000, 0.85, 4, -97, false},
      {absent, -86, -78, 20, 30, 1.5, {true, 5, 34, 30, 0, 1.6}, 60000, 0.85, 4, -91, true}}},
    {1.6,
     {{{true, 6, 28, 30, 0, 1.2}, -46, -66, 20, 24, 6, {true, 8, 29, 30, 0.03, 2}, 40000, 0.62, 4, -88, false},
      {absent, -46, -66, 20, 24, 6, {true, 8, 29, 30, 0.03, 2}, 40000, 0.62, 4, -82, false}}},
};

const std::array<double, 12> deskHalfband = designHalfbandTaps();

// Hashes seed and offset into a repeatable number from -1 up to just below 1. The unsigned
// products wrap modulo 2^32 by design. Seed 0 with offset 0 leaves h at 0 and gives exactly -1.
double unitDraw(uint32_t seed, uint32_t offset) {
  uint32_t h = seed * 0x9e3779b1u + offset;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return 2.0 * h * 0x1p-32 - 1.0;
}

void TransformerStage::setup(const StageRecord& record, uint32_t stageNumber, double spread, uint32_t seed,
                             double rate) {
  // An absent stage keeps its other members as they were, so callers test present before they use
  // gainAt.
  present = record.present;
  if (!present) return;
  const auto draw = [&](uint32_t offset) { return unitDraw(seed, stageNumber * 0x85ebca6bu + offset); };
  const double level = levelToAmplitude(draw(0x0bd794d6u) * 0.6 * spread + record.level);
  omegaS = (1.0 + draw(0x85ebca6bu) * 0.12 * spread) * record.f * 2.0 * pi / rate;
  // A sine of amplitude A and angular step w has a running sum of amplitude about A / w; this is
  // that value for level at fRef.
  scale = level * rate / (2.0 * pi * record.fRef);
  invScale = 1.0 / scale;
  // The cap keeps r at or below 0.36, so 1 - r stays at least 0.64 in the divisions below.
  bias = std::min(0.6, (1.0 + draw(0x91c35f41u) * 0.2 * spread) * record.bias);
  const double r = bias * bias;
  // Both branches give bias / (1 - r). The series stops at the fourth power of r, which at r =
  // 0.04 leaves a relative error near 1e-7.
  biasPhi = r < 0.04 ? bias * (1.0 + r + r * r + r * r * r + r * r * r * r) : bias / (1.0 - r);
  const double memory = (1.0 + draw(0x17af29acu) * 0.2 * spread) * record.memory;
  q0 = 0.008 * memory;
  q1 = 0.005 * memory;
  q2 = 0.002 * memory;
  // The first term is the slope of x / (1 - x * x) at x = bias. With no bias it is 1.
  dFactor = (1.0 + r) / ((1.0 - r) * (1.0 - r)) + q0 + q1 + q2;
}

// Magnitude of (1 - z^-1) / (1 + omegaS * dFactor - z^-1), the stage taken as linear around its
// bias. It falls to zero at 0 Hz.
double TransformerStage::gainAt(double omega) const {
  const double s = std::sin(omega);
  const double c = omegaS * dFactor + 1.0 - std::cos(omega);
  return 2.0 * std::sin(omega / 2.0) / std::sqrt(s * s + c * c);
}

void DeskChannel::configure(int model, int role, const DeskSettings& settings) {
  model = std::clamp(model, 0, deskModelCount - 1);
  role = role != 0 ? 1 : 0;
  const ModelRecord& m = deskModels[model];
  const RoleRecord& r = m.roles[role];
  const double v = m.spread;
  const uint32_t seed = settings.seed;
  const auto u = [&](uint32_t offset) { return unitDraw(seed, offset); };

  // The rate is not part of this key, so a new rate reaches the coefficients only if configured is
  // false by then.
  const bool cached = configured && model == cachedModel && role == cachedRole && seed == cachedSeed &&
                      settings.load == cachedLoad && settings.noise == cachedNoise;
  if (!cached) {
    cachedModel = model;
    cachedRole = role;
    cachedSeed = seed;
    cachedLoad = settings.load;
    cachedNoise = settings.noise;

    stage1.setup(r.stage1, 0, v, seed, rate);
    stage2.setup(r.stage2, 4, v, seed, rate);
    const double ref = levelToAmplitude(r.ref);
    const bool loadActs = role == 1 && r.loadScaled;
    // A load of 8 gives a factor of 1. The clamp takes hold below 3.5 and above 26.
    const double loadFactor = loadActs ? std::clamp((settings.load + 1.0) / 9.0, 0.5, 3.0) : 1.0;
    const double clip = levelToAmplitude(u(static_cast<uint32_t>(-0x3ede4d67)) * 0.3 * v + r.clip);

    // For a sine of amplitude ref, a term k2 * x^2 has a second harmonic of k2 * ref / 2 relative
    // to it, and k3 * x^3 a third of k3 * ref^2 / 4. Solving for the table's decibel levels gives
    // the factors 2 and 4.
    const double k2 = (1.0 + u(0xb54a1dc3u) * 0.25 * v) * loadFactor * 2.0 * std::pow(10.0, r.h2 / 20.0) / ref;
    const double k3 =
        (1.0 + u(0x3b35e82eu) * 0.2 * v) * loadFactor * -4.0 * std::pow(10.0, r.h3 / 20.0) / (ref * ref);
    c1 = k2 / 6.0;
    c2 = k3 / 10.0;
    const double knee = clip * std::pow(10.0, -r.knee / 20.0);
    clipper.configure(knee, clip, k2, k3);
    threshold = knee / 2.0;
    outputLimit = 4.0 * clip;

    // Bandwidth: first order, unit gain at 0 Hz, H0 at half the rate and H1
    // at a quarter of it.
    const double f = (1.0 + u(0x470d7d04u) * 0.06 * v) * r.bwFreq;
    const double q = (1.0 + u(static_cast<uint32_t>(-0x3306b891)) * 0.08 * v) * r.bwQ;
    const auto response = [&](double rho) {
      const double a = 1.0 - rho * rho;
      const double b = rho / q;
      return 1.0 / std::sqrt(a * a + b * b);
    };
    const double h0 = response((rate / 2.0) / f);
    const double h1 = response((rate / 4.0) / f);
    const double kq = 1.0 + h0 * h0 - 2.0 * h1 * h1;
    double l = 0.0;
    // The quarter-rate condition becomes kq * l^2 + 2 * mm * l + kq = 0. Its roots multiply to 1,
    // so if the first lies outside the unit circle the second is tried. A vanishing kq, or a pole
    // too close to the circle, leaves l at 0; the gains at 0 Hz and half the rate still hold.
    if (std::fabs(kq) > 1e-12) {
      const double mm = 1.0 - h0 * h0;
      const double n = std::sqrt(std::max(0.0, mm * mm - kq * kq));
      l = (n - mm) / kq;
      if (!(std::fabs(l) < 1.0)) l = (-mm - n) / kq;
      if (!(std::fabs(l) < 0.999)) l = 0.0;
    }
    bwL = l;
    bwB0 = (1.0 + l + h0 * (1.0 - l)) / 2.0;
    bwB1 = (1.0 + l - h0 * (1.0 - l)) / 2.0;

    // A present second stage already blocks 0 Hz, so the separate high-pass runs only without one;
    // otherwise its coefficients pass the signal unchanged.
    dcActive = !stage2.present;
    if (dcActive) {
      const double p = std::tan((1.0 + u(0x52e511dau) * 0.15 * v) * r.dcFreq * pi / rate);
      dcB0 = 1.0 / (p + 1.0);
      dcB1 = -1.0 / (p + 1.0);
      dcA1 = (p - 1.0) / (p + 1.0);
    } else {
      dcB0 = 1.0;
      dcB1 = dcA1 = 0.0;
    }

    const double omega = 2.0 * pi * 1000.0 / rate;
    const double chain = firstOrderGain(bwB0, bwB1, bwL, omega) * (stage1.present ? stage1.gainAt(omega) : 1.0) *
                         (stage2.present ? stage2.gainAt(omega) : firstOrderGain(dcB0, dcB1, dcA1, omega));
    // Dividing by the chain's small-signal gain at 1 kHz brings the whole channel to unity there,
    // apart from the small drawn deviation.
    makeup = std::pow(10.0, (u(static_cast<uint32_t>(-0x272f23bb)) * 0.025 * v) / 20.0) / chain;

    noiseAmp = settings.noise ? levelToAmplitude(u(0x5ebca6b0u) * 1.5 * v + r.noise) * std::sqrt(3.0) *
                                    (loadActs ? std::sqrt(loadFactor) : 1.0)
                              : 0.0;
  }

  driveTarget = std::pow(10.0, std::clamp(settings.driveDb, -24.0, 36.0) / 20.0);
  // The first call starts at the target, so the drive does not glide up from an unset value.
  if (!configured) driveNow = driveTarget;
  // The one seed that would make the state zero gets 1 instead. For the others the odd multiplier
  // keeps a nonzero value nonzero. This runs on cached calls too, so each call restarts the noise
  // state.
  noiseState = seed == 0x5bd1e995u ? 1u : (seed ^ 0x5bd1e995u) * 0x2545f491u;
  silence = 0;
  configured = true;
}

}  // namespace zent::dsp::desk
