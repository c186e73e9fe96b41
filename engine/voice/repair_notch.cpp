// Hum notches: one biquad notch per harmonic following the tracked
// frequency, run forward and backward over the channel extended at both ends
// with the hum itself.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/foundations/maths/maths.h"
#include "engine/voice/repair.h"
#include "engine/voice/repair_frames.h"

namespace zent::engine::jobs {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int64_t kBlock = 256;  // samples per coefficient update
constexpr double kSettle = 6;    // time constants of padding

// A and B of the sinusoid A cos(w i) + B sin(w i) fitted to x[0..m).
void fitSinusoid(const double* x, int64_t m, double omega, double& a, double& b) {
  double sumCos = 0, sumSin = 0;
  Rotor phase(omega, 0);
  for (int64_t i = 0; i < m; ++i, phase.next()) {
    sumCos += x[i] * phase.cos();
    sumSin += x[i] * phase.sin();
  }
  a = 2.0 / static_cast<double>(m) * sumCos;
  b = 2.0 / static_cast<double>(m) * sumSin;
}

// Samples of padding for a notch settling with time constant `slowest`.
int64_t padFor(double slowest, double rate) { return static_cast<int64_t>(std::ceil(kSettle * slowest * rate)); }

}  // namespace

void notchPass(const PaddedChannel& buffer, const HumTrack& track, int32_t harmonic, bool backward, double rate,
               double bandwidth) {
  const int64_t pad = buffer.pad, length = buffer.length;
  const int64_t size = length + 2 * pad;
  double b0 = 0, b1 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  auto coefficients = [&](int64_t block) {
    const double t = std::clamp(static_cast<double>(block * kBlock + kBlock / 2 - pad), 0.0,
                                static_cast<double>(length - 1));
    const double fc = harmonic * track.valueAt(t);
    const double omega = 2 * kPi * fc / rate;
    const double alpha = maths::sin(omega) * bandwidth / (2 * fc);
    const double a0 = 1 + alpha;
    b0 = 1 / a0;
    b1 = -2 * maths::cos(omega) / a0;
    a1 = b1;
    a2 = (1 - alpha) / a0;
  };
  auto filter = [&](double* data, int64_t count) {
    for (int64_t n = 0; n < count; ++n) {
      double& sample = data[backward ? count - 1 - n : n];
      const double x = sample;
      const double y = b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
      sample = y;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
    }
  };
  // The three parts in buffer coordinates: [first, end) of each.
  struct Part {
    double* data;
    int64_t first, end;
  };
  const Part parts[3] = {{buffer.head, 0, pad}, {buffer.body, pad, pad + length}, {buffer.tail, pad + length, size}};
  // Blocks are fixed in buffer coordinates; the pass walks them in order,
  // and within a block the parts it spans.
  const int64_t blocks = (size + kBlock - 1) / kBlock;
  for (int64_t k = 0; k < blocks; ++k) {
    const int64_t block = backward ? blocks - 1 - k : k;
    coefficients(block);
    const int64_t from = block * kBlock, to = std::min(size, from + kBlock);
    for (int p = 0; p < 3; ++p) {
      const Part& part = parts[backward ? 2 - p : p];
      const int64_t first = std::max(from, part.first), end = std::min(to, part.end);
      if (first < end) filter(part.data + (first - part.first), end - first);
    }
  }
}

double humNotchBytes(double rate, double width) {
  // The fundamental's notch is the narrowest and settles slowest.
  return 2 * static_cast<double>(padFor(1 / (kPi * width), rate)) * sizeof(double);
}

void removeHum(std::vector<double>& channel, const HumTrack& track, const std::vector<int32_t>& harmonics,
               double rate, double width) {
  const int64_t length = static_cast<int64_t>(channel.size());
  if (length == 0) return;
  const double fStart = track.valueAt(0);
  const double fEnd = track.valueAt(static_cast<double>(length - 1));
  const double limit = std::min(0.45 * rate, 20000.0);
  std::vector<int32_t> notches;
  std::vector<double> bandwidths;
  double slowest = 0;
  for (int32_t h : harmonics) {
    if (fStart * h >= limit) break;
    notches.push_back(h);
    bandwidths.push_back(std::sqrt(static_cast<double>(h)) * width);
    slowest = std::max(slowest, 1 / (kPi * bandwidths.back()));
  }
  if (notches.empty()) return;
  const int64_t pad = padFor(slowest, rate);
  const int64_t fit = std::min(length, static_cast<int64_t>(std::floor(rate + 0.5)));

  // The extensions are held apart from the channel, which is filtered where it lies.
  std::vector<double> head(static_cast<size_t>(pad), 0.0), tail(static_cast<size_t>(pad), 0.0);
  for (int32_t h : notches) {
    double a = 0, b = 0;
    const double omegaStart = 2 * kPi * h * fStart / rate;
    fitSinusoid(channel.data(), fit, omegaStart, a, b);
    Rotor before(omegaStart, 1);
    for (int64_t k = 1; k <= pad; ++k, before.next()) head[pad - k] += a * before.cos() - b * before.sin();
    const double omegaEnd = 2 * kPi * h * fEnd / rate;
    fitSinusoid(channel.data() + (length - fit), fit, omegaEnd, a, b);
    Rotor after(omegaEnd, fit);
    for (int64_t k = 0; k < pad; ++k, after.next()) tail[k] += a * after.cos() + b * after.sin();
  }
  const PaddedChannel buffer{head.data(), channel.data(), tail.data(), pad, length};
  for (size_t i = 0; i < notches.size(); ++i) notchPass(buffer, track, notches[i], false, rate, bandwidths[i]);
  for (size_t i = 0; i < notches.size(); ++i) notchPass(buffer, track, notches[i], true, rate, bandwidths[i]);
}

}  // namespace zent::engine::jobs
