// Mains hum: a long-window spectrum of what stays steady, the prominence of
// its lines, the search of the 50 and 60 Hz families, and the choice of the
// harmonics worth a notch.
#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/voice/repair.h"
#include "engine/voice/repair_frames.h"

namespace zent::engine::jobs {

namespace {

constexpr double kFound = 15;       // dB: a family's best line that counts as hum
constexpr double kCap = 60;         // dB
constexpr int32_t kMaxFrames = 64;
constexpr int32_t kFamilyHarmonics = 4;

// One candidate family's score: sum decides between the families, best decides whether there is
// hum at all, and frequency comes from the harmonic that gave best.
struct Family {
  double nominal;  // Hz
  double sum = 0;
  double best = 0;
  double frequency = 0;
};

// Bins from ceil(lo) to floor(hi) within 1 .. n - 2; from > to when none.
struct BinRange {
  int64_t from;
  int64_t to;
};

// Leaving out the first and last bin lets searchFamily read both neighbours of a peak. The limits
// are compared as doubles, so a bound far outside the spectrum gives an empty range before it
// could overflow the integer conversion.
BinRange binRange(double lo, double hi, int64_t n) {
  const double from = std::max(1.0, std::ceil(lo));
  const double to = std::min(static_cast<double>(n - 2), std::floor(hi));
  if (!(from <= to)) return {1, 0};
  return {static_cast<int64_t>(from), static_cast<int64_t>(to)};
}

// The first bin of the largest value (NaN counting as the largest).
int64_t largestBin(const std::vector<double>& p, BinRange range) {
  int64_t best = range.from;
  for (int64_t i = range.from + 1; i <= range.to; ++i) {
    if (nanLastLess(p[static_cast<size_t>(best)], p[static_cast<size_t>(i)])) best = i;
  }
  return best;
}

// The added 1e-30 turns a zero power into -300 dB instead of minus infinity, which keeps the peak
// interpolation finite.
double decibels(double power) { return 10.0 * maths::log10(power + 1e-30); }

// Searches harmonics 1..4 of one family, as windows of +-1 Hz per harmonic
// number around k * nominal; when the bin grid leaves every window empty,
// each harmonic takes the bin nearest k * nominal instead.
void searchFamily(const std::vector<double>& p, double binWidth, Family& family) {
  const int64_t n = static_cast<int64_t>(p.size());
  BinRange windows[kFamilyHarmonics];
  bool any = false;
  for (int32_t k = 1; k <= kFamilyHarmonics; ++k) {
    // Window k is 2k Hz wide. At 48000 Hz a bin is 1.465 Hz, so the first 50 Hz window runs from
    // 33.45 to 34.82 and holds just bin 34.
    windows[k - 1] = binRange(k * (family.nominal - 1) / binWidth, k * (family.nominal + 1) / binWidth, n);
    any = any || windows[k - 1].from <= windows[k - 1].to;
  }
  if (!any) {
    for (int32_t k = 1; k <= kFamilyHarmonics; ++k) {
      const double nearest = std::floor(k * family.nominal / binWidth + 0.5);
      windows[k - 1] = binRange(nearest, nearest, n);
    }
  }
  for (int32_t k = 1; k <= kFamilyHarmonics; ++k) {
    if (windows[k - 1].from > windows[k - 1].to) continue;
    const int64_t peak = largestBin(p, windows[k - 1]);
    const double t = peakStrength(p, static_cast<int32_t>(peak));
    // Harmonics below their surroundings add nothing rather than count against the family.
    if (t > 0) family.sum += t;
    if (t > family.best) {
      family.best = t;
      const double u = decibels(p[static_cast<size_t>(peak - 1)]);
      const double v = decibels(p[static_cast<size_t>(peak)]);
      const double x = decibels(p[static_cast<size_t>(peak + 1)]);
      const double curve = u - 2 * v + x;
      // Vertex of the parabola through the three decibel values, in bins from the peak. For 20, 30
      // and 26 dB the curve is -14 and the offset 0.21. Without downward curvature there is no
      // vertex to use, so the bin centre stands.
      const double offset = curve < 0 ? 0.5 * (u - x) / curve : 0;
      // Dividing by k brings the line back to the fundamental, and divides the error of the bin
      // position by k as well.
      family.frequency = (static_cast<double>(peak) + offset) * binWidth / k;
    }
  }
}

// A spectrum of N/2 + 1 bins gives back N here, so the bin width follows from the vector's length;
// it needs at least two bins.
double binWidthOf(const std::vector<double>& spectrum, double rate) {
  return rate / (2.0 * static_cast<double>(spectrum.size() - 1));
}

}  // namespace

int32_t humFrameSize(double rate) { return rate <= 70000 ? 32768 : 65536; }

std::vector<int64_t> humFrameStarts(int64_t length, int32_t frameSize) {
  const int64_t half = frameSize / 2;
  // Number of half-frame hops that fit. An input no longer than one frame gives 0, hence a single
  // start at 0, and the loop below, which divides by count - 1, does not run.
  const int64_t k = length > frameSize ? (length - frameSize) / half : 0;
  const int64_t count = std::min<int64_t>(k, kMaxFrames - 1) + 1;
  std::vector<int64_t> starts(static_cast<size_t>(count), 0);
  // half * the nearest whole number to i * k / (count - 1), halves going up.
  for (int64_t i = 1; i < count; ++i) starts[static_cast<size_t>(i)] = half * ((2 * i * k + count - 1) / (2 * (count - 1)));
  return starts;
}

// Counts the frames-by-bins power table of humSpectrum, so it must change with that table. The
// full 64 frames of 16385 bins take 8389120 bytes.
double humSpectrumBytes(int64_t length, double rate) {
  const int32_t n = humFrameSize(rate);
  const double frames = static_cast<double>(humFrameStarts(length, n).size());
  return frames * (n / 2 + 1) * sizeof(double);
}

std::vector<double> humSpectrum(const std::vector<float>& mono, double rate) {
  const int32_t n = humFrameSize(rate);
  const size_t bins = static_cast<size_t>(n / 2 + 1);
  std::vector<double> result(bins, 0.0);
  if (mono.empty()) return result;
  const std::vector<int64_t> starts = humFrameStarts(static_cast<int64_t>(mono.size()), n);
  const size_t count = starts.size();
  FrameSpectrum frame(n);
  // One row of bins per frame; the whole table is kept because the order statistic needs all
  // frames of a bin together.
  std::vector<double> powers(count * bins);
  for (size_t f = 0; f < count; ++f) {
    frame.transform(mono.data(), static_cast<int64_t>(mono.size()), starts[f]);
    for (size_t k = 0; k < bins; ++k) powers[f * bins + k] = frame.power(static_cast<int32_t>(k));
  }
  // A low order statistic per bin keeps steady lines and drops passing sounds.
  const size_t order = std::max(std::min<size_t>(2, count - 1), static_cast<size_t>(0.1 * static_cast<double>(count - 1)));
  std::vector<double> column(count);
  for (size_t k = 0; k < bins; ++k) {
    for (size_t f = 0; f < count; ++f) column[f] = powers[f * bins + k];
    // With 64 frames the order is 6, the seventh smallest power, so a sound has to be present in
    // at least 58 frames to raise the bin. The selection reorders column, which is refilled for
    // each bin.
    std::nth_element(column.begin(), column.begin() + static_cast<ptrdiff_t>(order), column.end(), nanLastLess);
    result[k] = column[order];
  }
  return result;
}

double peakStrength(const std::vector<double>& spectrum, int32_t bin) {
  const int64_t n = static_cast<int64_t>(spectrum.size());
  // Nine bins on each side at most; near the ends of the spectrum fewer are used.
  double neighbours[18];
  int32_t count = 0;
  for (int64_t i = int64_t{bin} - 12; i <= int64_t{bin} + 12; ++i) {
    // The three bins on either side of the line are left out because the Hann window spreads a
    // steady tone into them, which would raise the median.
    if (i < 0 || i >= n || (i >= bin - 3 && i <= bin + 3)) continue;
    neighbours[count++] = spectrum[static_cast<size_t>(i)];
  }
  const double value = spectrum[static_cast<size_t>(bin)];
  if (value <= 0 || count == 0) return 0;
  const double median = medianOf(neighbours, 0, count - 1);
  if (median <= 0) return kCap;
  const double strength = 10.0 * maths::log10(value / median);
  return strength > kCap ? kCap : strength;
}

HumReading findHum(const std::vector<double>& spectrum, int32_t harmonics, double rate) {
  const double binWidth = binWidthOf(spectrum, rate);
  Family fifty{50}, sixty{60};
  searchFamily(spectrum, binWidth, fifty);
  searchFamily(spectrum, binWidth, sixty);
  // A tie goes to the 50 Hz family.
  const Family& chosen = sixty.sum > fifty.sum ? sixty : fifty;
  HumReading reading;
  reading.strength = chosen.best;
  const bool found = chosen.best >= kFound;
  reading.frequency = found ? chosen.frequency : 0;
  if (found) {
    // Measured afresh around the refined frequency, so these values need not contain
    // reading.strength, which comes from the family search.
    reading.strengths = harmonicStrengths(spectrum, harmonics, rate, reading.frequency);
  } else {
    reading.strengths.assign(static_cast<size_t>(std::max(harmonics, 0)), 0.0);
  }
  return reading;
}

std::vector<double> harmonicStrengths(const std::vector<double>& spectrum, int32_t harmonics, double rate,
                                      double frequency) {
  const double binWidth = binWidthOf(spectrum, rate);
  std::vector<double> result;
  for (int32_t i = 1; i <= harmonics; ++i) {
    const double centre = frequency * i / binWidth;
    // The reach grows with the harmonic number, as an error in the fundamental does. At 48000 Hz
    // the eighth harmonic of 50 Hz is centred on bin 273.07 with a reach of 2.55, which searches
    // bins 271 to 275.
    const double reach = 0.1 * i / binWidth + 2;
    const BinRange range = binRange(centre - reach, centre + reach, static_cast<int64_t>(spectrum.size()));
    // A harmonic outside the spectrum still gets an entry, so that index i - 1 stays harmonic i
    // for chooseNotches.
    result.push_back(range.from > range.to
                         ? 0.0
                         : peakStrength(spectrum, static_cast<int32_t>(largestBin(spectrum, range))));
  }
  return result;
}

std::vector<int32_t> chooseNotches(const std::vector<double>& strengths, int32_t harmonics) {
  const int32_t listed = static_cast<int32_t>(strengths.size());
  auto at = [&](int32_t j) { return strengths[static_cast<size_t>(j - 1)]; };
  auto strong = [&](int32_t j) { return j >= 1 && j <= harmonics && j <= listed && at(j) >= 10; };
  auto qualifies = [&](int32_t i) {
    // Written as a negated comparison so that a NaN strength does not qualify.
    if (i < 1 || i > listed || !(at(i) >= 6)) return false;
    if (i <= 8) return true;
    int32_t around = 0;
    // The count includes harmonic i itself and starts no lower than 9, so strong low harmonics
    // cannot support a high one. A 7 dB harmonic 11 qualifies when 9, 10 and 12 reach 10 dB.
    for (int32_t j = std::max(9, i - 3); j <= i + 3; ++j) around += strong(j) ? 1 : 0;
    return around >= 3;
  };
  std::vector<int32_t> notched;
  for (int32_t i = 1; i <= harmonics; ++i) {
    // The gap test asks whether the neighbours qualify by themselves, not whether they were
    // notched, so filling does not spread: 20, 3, 9 dB notches all three, while 20, 3, 3, 9 leaves
    // the middle two alone.
    if (qualifies(i) || (i >= 2 && i < harmonics && qualifies(i - 1) && qualifies(i + 1))) notched.push_back(i);
  }
  return notched;
}

HumPlan planHum(const std::function<const std::vector<float>&()>& mono, const RepairOptions& options,
                const std::vector<double>* strengths, double rate) {
  HumPlan plan;
  if (!options.hum || options.humHarmonics <= 0) return plan;
  // With both the frequency and the strengths given nothing is measured, and mono is not called,
  // which spares the caller the mix.
  if (strengths && options.humFrequency > 0) {
    plan.frequency = options.humFrequency;
    plan.harmonics = chooseNotches(*strengths, options.humHarmonics);
    return plan;
  }
  const std::vector<double> spectrum = humSpectrum(mono(), rate);
  // Zero harmonics are requested because just the frequency is wanted here; the strengths are
  // measured below if none were given.
  const double f = options.humFrequency > 0 ? options.humFrequency : findHum(spectrum, 0, rate).frequency;
  if (f == 0) return plan;
  plan.frequency = f;
  plan.harmonics = chooseNotches(strengths ? *strengths : harmonicStrengths(spectrum, options.humHarmonics, rate, f),
                                 options.humHarmonics);
  return plan;
}

}  // namespace zent::engine::jobs
