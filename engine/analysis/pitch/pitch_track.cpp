/*
 * Turns one channel's samples into level, brightness and pitch candidates per frame. trackPitch
 * takes its sizes from pitchSettings, zeroes the per-frame arrays, then sends frames in pairs
 * through one complex FFT to get their autocorrelations. Tracker::analyseFrame reads a frame
 * beside its autocorrelation and writes at that frame's index in the shared track. The track's
 * rate, hop, pitch and voiced fields are left as they were.
 */
#include "engine/analysis/pitch/pitch_track.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/pitch/period_picker.h"
#include "engine/foundations/fft/fft.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

const double semitoneRatio = maths::powEs(2, 1.0 / 12);

PitchSettings pitchSettings(double rate, int64_t samples, double minHz, double maxHz) {
  if (!(rate > 0)) rate = 48000;
  const double e = rate / 8;
  PitchSettings s;
  s.minHz = std::isfinite(minHz) ? std::min(e, std::max(20.0, minHz)) : 60;
  // The rate / 8 cap is applied last and so wins over twice minHz: at 8000 Hz with minHz 600, a
  // request for 900 is raised to 1200, then cut to 1000.
  s.maxHz = std::isfinite(maxHz) ? std::min(e, std::max(2 * s.minHz, maxHz))
                                 : std::max(2 * s.minHz, std::min(1600.0, e));
  // Doubling after the ceil keeps the length even, so w / 2 is its exact middle: 48000 Hz and 60
  // Hz give 2 * 848 = 1696.
  s.frameLength = static_cast<int32_t>(2 * std::ceil(rate * semitoneRatio / s.minHz));
  s.hop = static_cast<int32_t>(std::max(1.0, esRound(0.005 * rate)));
  s.frames = samples > 0 ? (samples - 1) / s.hop + 1 : 0;
  return s;
}

namespace {

struct Tracker {
  PitchTrack& track;
  PeriodPicker picker;
  // trackPitch fills these by position, so their order must match its list. Lags are periods in
  // samples, hence minLag comes from maxHz.
  double rate, minLag, maxLag, lowestHz, interpolationFloor, pickRatio, secondaryRatio;
  int32_t w;

  void analyseFrame(const double* s, const double* r, int64_t rLength, int64_t k);
};

void Tracker::analyseFrame(const double* s, const double* r, int64_t rLength, int64_t k) {
  const auto at = static_cast<size_t>(k);
  double energy = 0, difference = 0;
  for (int32_t i = 0; i < w; ++i) energy += s[i] * s[i];
  for (int32_t i = 1; i < w; ++i) difference += (s[i] - s[i - 1]) * (s[i] - s[i - 1]);
  track.level[at] = std::isfinite(energy) ? static_cast<float>(std::sqrt(energy / w)) : 0.0f;
  // For a sine the squared differences sum to about 4 sin^2(pi f / rate) times the energy, hence
  // the 4: f = rate / 6 gives 0.25, stored as 64. Silence gives 0 without dividing.
  track.brightness[at] = energy > 0 && std::isfinite(difference)
                             ? static_cast<uint8_t>(std::min(255.0, esRound(255 * difference / (4 * energy))))
                             : 0;
  const int count = picker.pick(s, w, r, rLength, rate, lowestHz, interpolationFloor);
  if (count < 1) return;
  const std::vector<double>& lags = picker.lags();
  const std::vector<double>& strengths = picker.strengths();
  const auto inRange = [&](int j) { return minLag <= lags[j] && lags[j] <= maxLag; };
  double best = 0;
  for (int j = 0; j < count; ++j)
    if (inRange(j) && strengths[j] > best) best = strengths[j];
  if (!(best > 0)) return;
  // Takes the first candidate that is strong enough, not the strongest: of 0.85, 0.93 and 1 the
  // second wins. The loop ends because the one that set best passes while pickRatio is at most 1.
  int chosen = 0;
  while (!(inRange(chosen) && strengths[chosen] >= pickRatio * best)) ++chosen;
  const double a = lags[chosen];
  const auto b = static_cast<float>(std::clamp(strengths[chosen], 0.0, 1.0));
  const double f = rate / picker.refine(a);
  track.rawPitch[at] = f;
  track.strength[at] = b;
  track.candidatePitch[3 * at] = f;
  track.candidateStrength[3 * at] = b;

  int listed[2];
  int listedCount = 0;
  for (int j = 0; j < count; ++j) {
    if (j == chosen || !inRange(j) || !(strengths[j] >= secondaryRatio * b)) continue;
    // A lag within 3% of a whole multiple of the chosen one counts as the same period repeated.
    // For a = 100, 205 is dropped (5 <= 6) and 190 stays (10 > 6).
    const double multiple = esRound(lags[j] / a);
    if (multiple >= 2 && std::fabs(lags[j] - multiple * a) <= 0.03 * multiple * a) continue;
    int place = 0;
    while (place < listedCount && strengths[listed[place]] >= strengths[j]) ++place;
    if (place >= 2) continue;
    for (int q = std::min(listedCount, 1); q > place; --q) listed[q] = listed[q - 1];
    listed[place] = j;
    listedCount = std::min(listedCount + 1, 2);
  }
  for (int l = 0; l < listedCount; ++l) {
    track.candidatePitch[3 * at + l + 1] = rate / picker.refine(lags[listed[l]]);
    track.candidateStrength[3 * at + l + 1] = static_cast<float>(std::clamp(strengths[listed[l]], 0.0, 1.0));
  }
  track.candidateCount[at] = static_cast<uint8_t>(1 + listedCount);
}

}  // namespace

void trackPitch(const std::vector<float>& x, PitchTrack& track, const std::function<void(double)>& progress,
                double rate, double minHz, double maxHz) {
  if (!(rate > 0)) rate = 48000;
  const auto length = static_cast<int64_t>(x.size());
  const PitchSettings settings = pitchSettings(rate, length, minHz, maxHz);
  const int32_t w = settings.frameLength;
  const int64_t h = settings.hop;
  const int64_t n = settings.frames;
  const auto frames = static_cast<size_t>(n);
  // The zeros double as the result for frames where analyseFrame returns early without a usable
  // candidate.
  track.rawPitch.assign(frames, 0.0);
  track.candidatePitch.assign(3 * frames, 0.0);
  track.strength.assign(frames, 0.0f);
  track.level.assign(frames, 0.0f);
  track.candidateStrength.assign(3 * frames, 0.0f);
  track.candidateCount.assign(frames, 0);
  track.brightness.assign(frames, 0);

  Tracker tracker{track,
                  PeriodPicker(w),
                  rate,
                  rate / settings.maxHz,
                  rate / settings.minHz,
                  settings.minHz / semitoneRatio,
                  0.5 * settings.secondaryRatio * settings.voicingStrength,
                  settings.pickRatio,
                  settings.secondaryRatio,
                  w};
  // At least twice the frame, so the zero padding keeps the circular autocorrelation from wrapping
  // into lags below w: 1696 needs 3392 and gets 4096.
  int32_t u = 2;
  while (u < 2 * static_cast<int64_t>(w)) u *= 2;
  const zent::dsp::Fft fft(u);
  const auto size = static_cast<size_t>(u);
  zent::dsp::AlignedDoubles re(size), im(size);
  std::vector<double> p1(size), p2(size);
  std::vector<double> frame1(static_cast<size_t>(w)), frame2(static_cast<size_t>(w));
  const auto fill = [&](std::vector<double>& frame, int64_t index) {
    const int64_t first = index * h - w / 2;
    for (int32_t i = 0; i < w; ++i) {
      const int64_t at = first + i;
      // Positions outside the samples read as silence, and so does the whole frame n, the partner
      // of the last frame when n is odd.
      frame[static_cast<size_t>(i)] = index < n && at >= 0 && at < length ? x[static_cast<size_t>(at)] : 0.0;
    }
  };
  for (int64_t i = 0; i < n;) {
    fill(frame1, i);
    fill(frame2, i + 1);
    std::copy(frame1.begin(), frame1.end(), re.begin());
    std::fill(re.begin() + w, re.end(), 0.0);
    std::copy(frame2.begin(), frame2.end(), im.begin());
    std::fill(im.begin() + w, im.end(), 0.0);
    fft.forward(re.data(), im.data());
    // Splits the joint spectrum. A real frame has a conjugate-symmetric spectrum, so sums and
    // differences of bin j and its mirror m isolate frame1 and frame2; 0.25 is the squared half of
    // that split.
    for (size_t j = 0; j <= size / 2; ++j) {
      const size_t m = (size - j) % size;
      const double a = (re[j] + re[m]) * (re[j] + re[m]) + (im[j] - im[m]) * (im[j] - im[m]);
      const double b = (im[j] + im[m]) * (im[j] + im[m]) + (re[j] - re[m]) * (re[j] - re[m]);
      p1[j] = p1[m] = a * 0.25;
      p2[j] = p2[m] = b * 0.25;
    }
    // Both power spectra are real and even, so their inverse transforms are real: one inverse
    // leaves frame1's autocorrelation in re and frame2's in im.
    std::copy(p1.begin(), p1.end(), re.begin());
    std::copy(p2.begin(), p2.end(), im.begin());
    fft.inverse(re.data(), im.data());
    tracker.analyseFrame(frame1.data(), re.data(), u, i);
    if (i + 1 < n) tracker.analyseFrame(frame2.data(), im.data(), u, i + 1);
    i += 2;
    if (progress && i % 200 == 0) progress(static_cast<double>(i) * 0.95 / static_cast<double>(n));
  }
}

}  // namespace zent::engine::analysis
