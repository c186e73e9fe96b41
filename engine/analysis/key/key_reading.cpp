/*
 * Reads pitch-class profiles from a signal in two passes over the same overlapping frames. The
 * first pass finds how far the peaks sit from the tempered notes; the second needs that correction
 * to assign each peak to a pitch class. creditKeyPeaks shares out one frame's peak weights and
 * names its bass, and readKey gathers these into the totals and, on request, into per-frame rows.
 */
#include "engine/analysis/key/key_reading.h"

#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/key/key_frame.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// The offset from the tempered grid in cents, and how well the peaks agree on it.
struct Tuning {
  double cents = 0.0;
  double strength = 0.0;
};

// Calls visit(start) for every frame that is not silent, with the pass's
// own working storage.
template <typename Visit>
void forEachFrame(const std::vector<float>& samples, const KeyBands& bands, Visit visit) {
  // Returns before the transform and window are built when not even one frame fits.
  if (samples.size() < static_cast<size_t>(kKeyFrameSize)) return;
  KeyFrameWork work(bands);
  for (size_t s = 0; s + kKeyFrameSize <= samples.size(); s += kKeyHop)
    if (work.analyse(samples.data() + s)) visit(s, work.frame());
}

// A weighted circular mean: each peak becomes an angle that makes one full turn per semitone, so
// all notes of the scale share one direction. A single peak at 445 Hz, 19.6 cents above A, gives
// 19.6 cents and a strength of 1.
Tuning measureTuning(const std::vector<float>& samples, const KeyBands& bands) {
  double sc = 0.0, ss = 0.0, sw = 0.0;
  forEachFrame(samples, bands, [&](size_t, const KeyFrame& frame) {
    for (const KeyPeak& peak : frame.peaks) {
      const double f = peak.frequency;
      if (!(f >= 80 && f <= 5000)) continue;
      const double w = peak.weight * frame.weight;
      const double phi = kTwoPi * 12 * maths::log2(f / 440);
      sc += w * maths::cos(phi);
      ss += w * maths::sin(phi);
      sw += w;
    }
  });
  Tuning t;
  if (sw > 0) {
    // atan2 spans half a turn each way, so the result lies within 50 cents of the grid.
    t.cents = 100 * maths::atan2(ss, sc) / kTwoPi;
    // The length of the summed vector over the total weight: 1 when all angles agree, near 0 when
    // they are spread evenly.
    t.strength = maths::hypotEs(sc, ss) / sw;
  }
  return t;
}

// Where a credit went and how much it was, so that the caller can repeat it for the bass.
struct Credit {
  int pc = 0;
  double value = 0.0;
};

// Adds W * amount * closeness to the pitch class of f in `profile` and, when
// `frameValues` is given, in the frame's own twelve.
Credit credit(double weight, double amount, double f, double tau, std::array<double, 12>& profile,
              double* frameValues) {
  const PitchClass p = pitchClassOf(f, tau);
  const double value = weight * amount * p.closeness;
  profile[p.pc] += value;
  if (frameValues) frameValues[p.pc] += value;
  return {p.pc, value};
}

}  // namespace

// The 9 puts A at pitch class 9, so that C is 0: 440 Hz with no correction gives m = 9 and a
// closeness of 1. A frequency halfway between two notes gets a closeness of 0.
PitchClass pitchClassOf(double frequency, double tau) {
  const double m = 12 * maths::log2(frequency / 440) - tau + 9;
  const double p = esRound(m);
  const double g = maths::cos(kPi * (m - p));
  // fmod keeps the sign of its argument, hence the added 12: a note of -3 gives -3, then 9.
  return {static_cast<int>(std::fmod(std::fmod(p, 12) + 12, 12)), g * g};
}

bool creditKeyPeaks(const std::vector<KeyPeak>& peaks, double W, double tau, std::array<double, 12>& chroma,
                    double* frameChroma, int& bassPc, double& bassValue) {
  bassPc = -1;
  bassValue = 0.0;
  double wmax = 0.0;
  for (const KeyPeak& p : peaks)
    if (p.frequency >= 40 && p.frequency <= 260) wmax = esMax(wmax, p.weight);
  // The bass is the lowest peak in 40..260 Hz with at least 0.4 of the strongest weight there, so
  // a weak rumble below the bass note is passed over.
  long bassPeak = -1;
  for (size_t k = 0; k < peaks.size() && bassPeak < 0; ++k)
    if (peaks[k].frequency >= 40 && peaks[k].frequency <= 260 && peaks[k].weight >= 0.4 * wmax)
      bassPeak = static_cast<long>(k);

  bool tonal = false;
  for (size_t k = 0; k < peaks.size(); ++k) {
    const double fk = peaks[k].frequency;
    if (!(fk >= 40 && fk <= 5000)) continue;
    tonal = true;
    double rest = peaks[k].weight;
    // The peaks ascend in frequency, so the possible fundamentals of peak k are those before it.
    // Each takes its share in turn until nothing is left.
    for (size_t j = 0; j < k && rest > 0; ++j) {
      const double fj = peaks[j].frequency;
      const double h = esRound(fk / fj);
      // Accepts harmonics 2 to 8 that lie within 10 cents of the exact multiple.
      if (h < 2 || h > 8 || std::fabs(1200 * maths::log2(fk / (fj * h))) > 10) continue;
      // The limit uses the lower peak's full weight, whatever that peak gave away itself. For 660
      // Hz over 220 Hz, h is 3 and the share is at most 0.58 of the lower weight.
      const double take = std::min(rest, peaks[j].weight / std::sqrt(h));
      // A lower peak under 40 Hz still takes its share from the overtone, but no pitch class
      // receives it.
      if (fj >= 40) credit(W, take, fj, tau, chroma, frameChroma);
      rest -= take;
    }
    const bool isBass = static_cast<long>(k) == bassPeak;
    // From 40 to 80 Hz a peak counts for its own pitch class just when it is the bass. A bass peak
    // whose weight went wholly to lower peaks leaves bassPc at -1.
    if (rest > 0 && (isBass || fk >= 80)) {
      const Credit c = credit(W, rest, fk, tau, chroma, frameChroma);
      if (isBass) {
        bassPc = c.pc;
        bassValue = c.value;
      }
    }
  }
  return tonal;
}

// A weak agreement among the peaks says little about the tuning, so it moves nothing.
double tuningCorrection(double cents, double strength) { return strength > 0.15 ? cents / 100 : 0.0; }

KeyReading readKey(const std::vector<float>& samples, bool frames, double rate) {
  KeyReading r;
  const KeyBands bands = keyBands(rate);
  const Tuning tuning = measureTuning(samples, bands);
  r.tuningCents = tuning.cents;
  r.tuningStrength = tuning.strength;
  const double tau = tuningCorrection(tuning.cents, tuning.strength);

  bool started = false;
  double t0 = 0.0;
  long tonalFrames = 0;
  forEachFrame(samples, bands, [&](size_t start, const KeyFrame& frame) {
    const std::vector<KeyPeak>& peaks = frame.peaks;
    // Frames without peaks add no row and do not start the clock of the cue.
    if (peaks.empty()) return;
    const double t = static_cast<double>(start) / rate;
    if (!started) {
      started = true;
      t0 = t;
    }
    double* frameChroma = nullptr;
    double* frameBass = nullptr;
    if (frames) {
      // Half a frame equals one hop, so this is the time of the frame's centre.
      r.frameAt.push_back(t + kKeyHop / rate);
      r.frameChroma.resize(r.frameChroma.size() + 12, 0.0);
      r.frameBass.resize(r.frameBass.size() + 12, 0.0);
      // Taken after both resizes, because a resize may move the rows.
      frameChroma = r.frameChroma.data() + r.frameChroma.size() - 12;
      frameBass = r.frameBass.data() + r.frameBass.size() - 12;
    }
    int bassPc = -1;
    double bassValue = 0.0;
    const bool tonal = creditKeyPeaks(peaks, frame.weight, tau, r.chroma, frameChroma, bassPc, bassValue);
    if (bassPc >= 0) {
      r.bass[bassPc] += bassValue;
      if (frameBass) frameBass[bassPc] += bassValue;
      if (t - t0 < 1.5) r.cue[bassPc] += bassValue;
    }
    if (tonal) ++tonalFrames;
  });
  // Frames overlap by half, so each tonal one counts for one hop of time.
  r.seconds = static_cast<double>(tonalFrames) * kKeyHop / rate;
  return r;
}

}  // namespace zent::engine::analysis
