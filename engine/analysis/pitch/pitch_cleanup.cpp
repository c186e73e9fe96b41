/*
 * Removes doubtful voicing and octave errors from a pitch track, then measures the pitch again
 * where it moves. A frame is dropped by zeroing its raw pitch along with its voiced flag; the
 * later steps skip zeros, so the two have to change together. Octave repair touches the raw pitch,
 * and the smoothed pitch follows only when medianPitch runs again. The last step goes back to the
 * samples and alters just the smoothed pitch, so another median pass after it would overwrite its
 * work.
 */
#include "engine/analysis/pitch/pitch_cleanup.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/pitch/period_picker.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

namespace {

constexpr int64_t kOctaveReach = 20;
constexpr double kNear = 1.0 / 8;

// The ratio (in octaves) of a jump of u octaves from the median, 0 for none.
double harmonicJump(double u) {
  // The bands, an eighth of an octave to either side, do not overlap, so at most one matches. A
  // jump of 1.55 octaves lies 0.035 from log2(3) and returns about 1.585.
  const double ratios[] = {maths::log2(6), maths::log2(5), 2, maths::log2(3), 1};
  for (double r : ratios)
    if (std::fabs(u - r) <= kNear) return r;
  return 0;
}

}  // namespace

void gateVoicing(PitchTrack& track, int64_t samples, double rate, double minHz, double maxHz) {
  if (!(rate > 0)) rate = 48000;
  const PitchSettings s = pitchSettings(rate, samples, minHz, maxHz);
  track.rate = rate;
  track.frameLength = s.frameLength;
  track.hop = s.hop;
  track.frames = s.frames;
  track.candidatesPerFrame = static_cast<int32_t>(s.candidates);
  track.hopSeconds = s.hopSeconds;
  track.minHz = s.minHz;
  track.maxHz = s.maxHz;
  track.pickRatio = s.pickRatio;
  track.voicingStrength = s.voicingStrength;
  track.floorDb = s.floorDb;
  track.relativeDb = s.relativeDb;
  track.medianFrames = s.medianFrames;
  track.candidates = s.candidates;
  track.secondaryRatio = s.secondaryRatio;
  const auto n = static_cast<size_t>(s.frames);
  track.pitch.assign(n, 0.0);
  track.voiced.assign(n, 0);
  double maxLevel = 0;
  for (size_t k = 0; k < n && k < track.level.size(); ++k) maxLevel = std::max<double>(maxLevel, track.level[k]);
  // The stricter limit wins. With -60 and -50 dB, a loudest level of 0.5 gives max(0.001, 0.00158)
  // = 0.00158, while 0.1 gives 0.001.
  const double threshold = std::max(maths::powEs(10, s.floorDb / 20), maths::powEs(10, s.relativeDb / 20) * maxLevel);
  for (size_t k = 0; k < n && k < track.rawPitch.size(); ++k) {
    if (track.rawPitch[k] > 0 && track.strength[k] >= s.voicingStrength && track.level[k] >= threshold) {
      track.voiced[k] = 1;
    } else {
      track.voiced[k] = 0;
      track.rawPitch[k] = 0;
    }
  }
  medianPitch(track.rawPitch, track.pitch, s.medianFrames);
}

void gateSibilance(PitchTrack& track) {
  for (size_t k = 0; k < track.voiced.size(); ++k) {
    if (track.voiced[k] == 0) continue;
    const double b = std::min(1.0, track.brightness[k] / 255.0);
    // Inverts b = sin^2(pi * f / rate) to get a frequency. At 48000 a brightness of 13 reads as
    // about 3480 Hz and stays, 14 as about 3614 Hz and goes. The cap at 1 above keeps asin within
    // its domain.
    if (maths::asin(std::sqrt(b)) * track.rate / M_PI >= 3500) {
      track.voiced[k] = 0;
      track.rawPitch[k] = 0;
    }
  }
}

void fixOctaves(PitchTrack& track) {
  const std::vector<double>& raw = track.rawPitch;
  const auto n = static_cast<int64_t>(raw.size());
  std::vector<double> logs(raw.size());
  for (size_t k = 0; k < raw.size(); ++k) logs[k] = raw[k] > 0 ? maths::log2(raw[k]) : NAN;
  // Corrections go into a copy while the medians read the untouched logs, so a moved frame does
  // not shift the median of the frames after it.
  std::vector<double> out = raw;
  double window[2 * kOctaveReach + 1];
  for (int64_t k = 0; k < n; ++k) {
    const double lk = logs[static_cast<size_t>(k)];
    if (!std::isfinite(lk)) continue;
    size_t count = 0;
    for (int64_t j = std::max<int64_t>(0, k - kOctaveReach); j <= std::min(n - 1, k + kOctaveReach); ++j)
      if (std::isfinite(logs[static_cast<size_t>(j)])) window[count++] = logs[static_cast<size_t>(j)];
    // With fewer than five voiced values in the window, its own included, a frame keeps its raw
    // pitch.
    if (count < 5) continue;
    std::sort(window, window + count);
    const double m = count % 2 ? window[count / 2] : (window[count / 2 - 1] + window[count / 2]) / 2;
    const double delta = lk - m;
    const double sign = delta > 0 ? 1 : delta < 0 ? -1 : 0;
    const double u = std::fabs(delta);
    const double jump = sign * harmonicJump(u);
    const auto at = static_cast<size_t>(k);
    if (jump != 0) {
      double chosen = 0, closest = INFINITY;
      const int candidates = track.candidateCount.size() > at ? track.candidateCount[at] : 0;
      for (int l = 1; candidates >= 2 && l < candidates; ++l) {
        const double c = track.candidatePitch[3 * at + static_cast<size_t>(l)];
        if (!(c > 0)) continue;
        const double distance = std::fabs(maths::log2(c) - m);
        if (distance <= 1.0 / 12 && distance < closest) {
          closest = distance;
          chosen = c;
        }
      }
      // Around a median of 220 Hz, a raw 440 has jump = 1. It becomes the closest other candidate
      // within a semitone of 220, or without one 440 * 2^-1 = 220.
      out[at] = chosen > 0 ? chosen : raw[at] * maths::powEs(2, -jump);
    } else if (u > 7.0 / 12) {
      // 350 Hz against a median of 220 is 0.67 octaves off, over 7 semitones and outside the
      // bands, so it is dropped.
      out[at] = 0;
      if (at < track.voiced.size()) track.voiced[at] = 0;
    }
  }
  track.rawPitch = std::move(out);
}

void medianPitch(const std::vector<double>& in, std::vector<double>& out, double window) {
  const auto n = static_cast<int64_t>(in.size());
  const double whole = std::floor(window);
  // A window of 5 reaches 2 frames to either side. A negative, NaN or huge window gives 0, which
  // copies the positive values unchanged.
  const int64_t h = whole >= 0 && whole < 1e6 ? static_cast<int64_t>(whole) / 2 : 0;
  out.assign(in.size(), 0.0);
  std::vector<double> values;
  values.reserve(static_cast<size_t>(2 * h + 1));
  for (int64_t k = 0; k < n; ++k) {
    if (!(in[static_cast<size_t>(k)] > 0)) continue;
    values.clear();
    for (int64_t j = std::max<int64_t>(0, k - h); j <= std::min(n - 1, k + h); ++j)
      if (in[static_cast<size_t>(j)] > 0) values.push_back(in[static_cast<size_t>(j)]);
    std::sort(values.begin(), values.end());
    const size_t c = values.size();
    // The geometric mean is the midpoint in cents: 100 and 400 Hz give 200, not 250.
    out[static_cast<size_t>(k)] = c % 2 ? values[c / 2] : std::sqrt(values[c / 2 - 1] * values[c / 2]);
  }
}

void reestimateTransitions(PitchTrack& track, const std::vector<float>& x) {
  const int32_t w = track.frameLength;
  PeriodPicker picker(w);
  const double q = maths::powEs(2, 1.0 / 4);
  const std::vector<double>& pitch = track.pitch;
  // Results are collected apart, so the neighbour test reads the pitch as it was before this step.
  std::vector<double> out = pitch;
  std::vector<double> frame(static_cast<size_t>(std::max(w, 64)));
  const auto length = static_cast<int64_t>(x.size());
  const double rate = track.rate;
  for (size_t k = 1; k + 1 < pitch.size(); ++k) {
    const double before = pitch[k - 1], now = pitch[k], after = pitch[k + 1];
    if (!(before > 0 && now > 0 && after > 0)) continue;
    if (!(std::fabs(1200 * maths::log2(after / before)) >= 30)) continue;
    // At 48000 and 200 Hz this is 600 samples. pick then looks at lags below 287, enough for the
    // 285 that lies a quarter octave under the pitch.
    const double v = std::min<double>(w, std::max(64.0, esRound(2.5 * rate / now)));
    const auto size = static_cast<int32_t>(v);
    if (size > static_cast<int32_t>(frame.size())) continue;
    const int64_t first = static_cast<int64_t>(k) * track.hop - size / 2;
    for (int32_t j = 0; j < size; ++j) {
      const int64_t at = first + j;
      frame[static_cast<size_t>(j)] = at >= 0 && at < length ? x[static_cast<size_t>(at)] : 0.0;
    }
    const int count = picker.pick(frame.data(), size, nullptr, 0, rate, now / q, 0.5);
    int best = -1;
    for (int j = 0; j < count; ++j) {
      const double lag = picker.lags()[j], strength = picker.strengths()[j];
      // Lags come in increasing order, so >= gives equal strengths to the longer lag.
      if (rate / now / q <= lag && lag <= q * rate / now && strength >= 0.5 &&
          (best < 0 || strength >= picker.strengths()[best]))
        best = j;
    }
    if (best < 0) continue;
    // Half of a frame of 2.5 periods holds a single period, and refine then returns the lag as it
    // is. It can do more where the minimum of 64 samples lengthened the frame.
    const double f = rate / picker.refine(picker.lags()[best]);
    if (std::isfinite(f) && f > 0) out[k] = f;
  }
  track.pitch = std::move(out);
}

}  // namespace zent::engine::analysis
