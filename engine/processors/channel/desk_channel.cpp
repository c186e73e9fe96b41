// The per-sample signal path of a desk channel.
#include <algorithm>
#include <cmath>

#include "engine/processors/channel/desk_channel.h"
#include "engine/processors/signal.h"

namespace zent::dsp::desk {

// Runs one console channel: process cuts a block into chunks of at most deskChunk samples,
// multiplies each by a gliding gain, passes it through stage1, the core, stage2 and two filters,
// then divides the same gains out and adds noise. The core adds a second- and third-order
// polynomial and, while its input has lately been loud, subtracts what ExcessClipper finds beyond
// the knee. Filter, flux and ring states carry over from sample to sample, so blocks must arrive
// in order.
void TransformerStage::run(double* samples, int count) {
  // The memories move by the same delta as the flux until they clamp, so their weights add to the
  // slope of the Newton step.
  const double k = q0 + q1 + q2;
  constexpr double edge = 0.985;
  // Value and slope of f / (1 - f * f) at the edge; beyond it the curve continues as this tangent
  // and never meets the pole at 1.
  constexpr double phiEdge = 33.08144416456759;
  constexpr double slope = 2222.349118528906;
  for (int i = 0; i < count; ++i) {
    const double f = bias + flux;
    const double g = f * f;
    const double h = samples[i] * invScale - omegaS * (q0 * memory0 + q1 * memory1 + q2 * memoryR - biasPhi);
    double delta;
    if (g < 0.04) {
      // Below 0.2 in magnitude, series stand in for f / (1 - g), its slope and the final division.
      const double phi = f * (1.0 + g + g * g + g * g * g + g * g * g * g);
      const double m = omegaS * (1.0 + k + 3.0 * g + 5.0 * g * g);
      delta = (h - omegaS * phi) * (1.0 - m + m * m);
    } else {
      double phi;
      double phiSlope;
      if (f > edge) {
        phi = phiEdge + slope * (f - edge);
        phiSlope = slope;
      } else if (f < -edge) {
        phi = -phiEdge + slope * (f + edge);
        phiSlope = slope;
      } else {
        phi = f / (1.0 - g);
        phiSlope = (1.0 + g) / ((1.0 - g) * (1.0 - g));
      }
      delta = (h - omegaS * phi) / (omegaS * (phiSlope + k) + 1.0);
    }
    samples[i] = delta * scale;
    flux += delta;
    // Clamping makes each memory depend on direction: from 0.003, a delta of 0.002 stops at 0.004,
    // and -0.002 then leads to 0.002, not back to 0.003.
    memory0 = std::clamp(memory0 + delta, -0.004, 0.004);
    memory1 = std::clamp(memory1 + delta, -0.02, 0.02);
    memoryR = std::clamp(memoryR + delta, -0.1, 0.1);
  }
  flux = flushTiny(flux);
}

// The parabola spans w to d and has width k. With knee 0.8 and clip 1, k is 0.4 and d is 1.2;
// there the excess is 0.16 / 0.8 = 0.2, equal to d - a, with slope 1, so the pieces join smoothly.
void ExcessClipper::configure(double knee, double clip, double k2Value, double k3Value) {
  w = knee;
  a = clip;
  k = 2.0 * (clip - knee);
  d = 2.0 * clip - knee;
  k2 = k2Value;
  k3 = k3Value;
}

double ExcessClipper::excess(double x) const {
  const double m = std::fabs(x);
  const double s = x < 0.0 ? -1.0 : 1.0;
  if (m <= w) return 0.0;
  if (m < d) return s * (m - w) * (m - w) / (2.0 * k);
  // The k2 term takes no sign because a square is even; both polynomial terms start from zero at
  // d.
  return s * ((m - a) + k3 * (m * m * m - d * d * d)) + k2 * (x * x - d * d);
}

double ExcessClipper::first(double x) const {
  const double m = std::fabs(x);
  const double s = x < 0.0 ? -1.0 : 1.0;
  if (m <= w) return 0.0;
  if (m < d) {
    const double t = m - w;
    return t * t * t / (6.0 * k);
  }
  const double t = m - d;
  // k * k / 6 is the parabola's integral up to d, carried on to keep the function continuous.
  // Integrating swaps parity, so here the k2 part takes the sign.
  const double even = k * k / 6.0 + ((m - a) * (m - a) - (d - a) * (d - a)) / 2.0 +
                      k3 * ((m * m * m * m - d * d * d * d) / 4.0 - d * d * d * t);
  const double odd = k2 * ((m * m * m - d * d * d) / 3.0 - d * d * t);
  return even + s * odd;
}

double ExcessClipper::second(double x) const {
  const double m = std::fabs(x);
  const double s = x < 0.0 ? -1.0 : 1.0;
  if (m <= w) return 0.0;
  if (m < d) {
    const double t = m - w;
    return s * t * t * t * t / (24.0 * k);
  }
  const double t = m - d;
  const double m4 = m * m * m * m;
  const double d3 = d * d * d;
  const double d4 = d3 * d;
  const double oddPart = k * k * k / 24.0 + k * k / 6.0 * t +
                         ((m - a) * (m - a) * (m - a) - (d - a) * (d - a) * (d - a)) / 6.0 -
                         (d - a) * (d - a) / 2.0 * t + k3 * ((m4 * m - d4 * d) / 20.0 - d4 * t / 4.0 - d3 * t * t / 2.0);
  const double evenPart = k2 * ((m4 - d4) / 12.0 - d3 * t / 3.0 - d * d * t * t / 2.0);
  return s * oddPart + evenPart;
}

double ExcessClipper::step(double z) {
  constexpr double tol = 1e-9;
  const double x0 = z;
  const double f0 = second(x0);  // the second antiderivatives of x1 and x2 are kept from earlier steps
  double out = 0.0;
  // With all three inputs inside the knee every antiderivative is zero, so the result is too.
  if (std::fabs(x0) > w || std::fabs(x1) > w || std::fabs(x2) > w) {
    if (std::fabs(x0 - x2) > tol) {
      const auto divided = [&](double p, double fp, double q, double fq) {
        return std::fabs(p - q) > tol ? (fp - fq) / (p - q) : first((p + q) / 2.0);
      };
      out = 2.0 * (divided(x0, f0, x1, f1) - divided(x1, f1, x2, f2)) / (x0 - x2);
    } else {
      // x0 and x2 nearly coincide, so the outer quotient would approach 0 / 0; its limit about
      // their midpoint is used instead.
      const double mid = (x0 + x2) / 2.0;
      const double delta = mid - x1;
      if (std::fabs(delta) > tol) {
        out = (2.0 / delta) * (first(mid) - (second(mid) - f1) / delta);
      } else {
        out = excess((mid + x1) / 2.0);
      }
    }
  }
  x2 = x1;
  f2 = f1;
  x1 = x0;
  f1 = f0;
  return out;
}

// Assigning a fresh channel also drops coefficients and cached settings, so configure must follow.
void DeskChannel::reset(double sampleRate) {
  const double keep = sampleRate;
  *this = DeskChannel();
  rate = keep;
}

void DeskChannel::clearSignal() {
  stage1.clearSignal();
  stage2.clearSignal();
  history.fill(0.0);
  historyPos = 0;
  directRing.fill(0.0);
  directPos = 0;
  interpolatedRing.fill(0.0);
  interpolatedPos = 0;
  lastDirect = 0.0;
  clipper.clear();
  countdown = 0;
  bwX = bwY = dcX = dcY = 0.0;
  noiseLow = 0.0;
  silence = 0;
}

double DeskChannel::coreSample(double x) {
  historyPos = (historyPos + 1) & 15;
  history[static_cast<size_t>(historyPos)] = x;
  // The second copy lets now[-j] reach back 15 samples without wrapping: at position 0, now[-13]
  // is history[3].
  history[static_cast<size_t>(historyPos + 16)] = x;
  const double* now = &history[static_cast<size_t>(historyPos + 16)];  // now[-j] is x[n - j]
  const double a = now[-11];
  const double b = now[-12];
  const double c = now[-13];
  // The newest sample arms the clipper 12 samples before it becomes b, giving the rings time to
  // fill.
  if (std::fabs(x) > threshold) countdown = 64;
  const double squares = a * a + b * b + c * c;
  // For equal a, b and c of value x the brackets come to 6x² and 10x³.
  double y = b + c1 * (squares + a * b + b * c + c * a) + c2 * (a * b * c + squares * (a + b + c));
  if (countdown <= 0) return y;

  const auto& h = deskHalfband;
  double halfway = 0.0;
  for (int i = 0; i < 6; ++i) halfway += h[static_cast<size_t>(i)] * (now[-i] + now[-11 + i]);
  halfway *= 2.0;
  // The halfway point lies at n - 5.5, before now[-5], so it must go first. Each result centres on
  // the previous input: o belongs to n - 6 and q to n - 5.5.
  const double o = clipper.step(halfway);
  const double q = clipper.step(now[-5]);

  directPos = directPos == 11 ? 0 : directPos + 1;
  directRing[static_cast<size_t>(directPos)] = lastDirect;
  directRing[static_cast<size_t>(directPos + 12)] = lastDirect;
  lastDirect = q;

  const double o6 = interpolatedRing[static_cast<size_t>(interpolatedPos)];
  interpolatedRing[static_cast<size_t>(interpolatedPos)] = o;
  interpolatedPos = interpolatedPos == 5 ? 0 : interpolatedPos + 1;

  // Newest entry at directPos + 12, oldest at directPos + 1.
  double eps = 0.5 * o6;
  for (int i = 0; i < 6; ++i) {
    eps += h[static_cast<size_t>(i)] *
           (directRing[static_cast<size_t>(directPos + 12 - i)] + directRing[static_cast<size_t>(directPos + 1 + i)]);
  }
  y -= eps;
  --countdown;
  return std::clamp(y, -outputLimit, outputLimit);
}

void DeskChannel::runCore(double* samples, int count) {
  for (int i = 0; i < count; ++i) samples[i] = coreSample(samples[i]);
}

void DeskChannel::process(const double* input, double* output, int frames) {
  std::array<double, deskChunk> gains;
  for (int start = 0; start < frames; start += deskChunk) {
    const int n = std::min(deskChunk, frames - start);

    double gamma = 1.0;
    const double startGain = driveNow;
    if (driveTarget != driveNow) {
      const double ratio = driveTarget / driveNow;
      // A change from 1 to 2 is about 6.02 dB and takes 13 chunks. A shorter chunk still makes a
      // whole step.
      const double clamped = std::clamp(ratio, 1.0 / maxDriveStep, maxDriveStep);
      gamma = std::pow(clamped, 1.0 / n);
      // Storing the target itself ends the glide exactly, without rounding leaving the two
      // unequal.
      driveNow = clamped == ratio ? driveTarget : driveNow * clamped;
    }
    double g = startGain;
    for (int k = 0; k < n; ++k) {
      gains[static_cast<size_t>(k)] = g;
      g *= gamma;
    }

    double peak = 0.0;
    for (int k = 0; k < n; ++k) {
      const double x = input != nullptr ? input[start + k] : 0.0;
      peak = std::max(peak, std::fabs(x));
      work[static_cast<size_t>(k)] = x * gains[static_cast<size_t>(k)];
    }
    if (input != nullptr && peak > 1e-10) {
      silence = 0;
    } else {
      silence += n;
    }

    // At 48000 Hz, full chunks reach this after 188 silent ones. The stages and filters then hold
    // their states until sound returns.
    if (static_cast<double>(silence) > 0.5 * rate) {
      std::fill_n(work.begin(), n, 0.0);
    } else {
      double* s = work.data();
      if (stage1.present) stage1.run(s, n);
      runCore(s, n);
      if (stage2.present) stage2.run(s, n);
      for (int k = 0; k < n; ++k) {
        const double y = bwB0 * s[k] + bwB1 * bwX - bwL * bwY;
        bwX = s[k];
        bwY = flushTiny(y);
        s[k] = y;
      }
      if (dcActive) {
        for (int k = 0; k < n; ++k) {
          const double y = dcB0 * s[k] + dcB1 * dcX - dcA1 * dcY;
          dcX = s[k];
          dcY = flushTiny(y);
          s[k] = y;
        }
      }
    }

    double* out = output + start;
    for (int k = 0; k < n; ++k) out[k] = work[static_cast<size_t>(k)] * makeup / gains[static_cast<size_t>(k)];
    if (noiseAmp > 0.0) {
      for (int k = 0; k < n; ++k) {
        // A nonzero state never becomes zero under these shifts, while zero would stay zero.
        noiseState ^= noiseState << 13;
        noiseState ^= noiseState >> 17;
        noiseState ^= noiseState << 5;
        const double b = noiseState * 0x1p-31 - 1.0;
        noiseLow += 0.004 * (b - noiseLow);
        // Added after the makeup gain, so the noise level does not follow the drive.
        out[k] += noiseAmp * (5.0 * noiseLow + 0.94 * b);
      }
    }
  }
}

}  // namespace zent::dsp::desk
