#include "engine/tune/offline/marks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/tune/kernel/period.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune {

namespace {

constexpr long kLargestCount = 1073741823;  // 2^30 - 1, the working copy's index mask
constexpr long kTail = 65536;               // NaN values after the samples
constexpr double kVoiced = 50;              // Hz: lower f0 values are unvoiced

// Tracker state entries.
enum { kPosition, kLag, kPeriod, kScore, kOffset, kLargestStep, kStateSize };

struct Curve {
  const double* f0;
  long count;
  bool counts(double frame) const {
    return frame >= 0 && frame < static_cast<double>(count) && f0[static_cast<long>(frame)] >= kVoiced;
  }
  double at(double frame) const { return f0[static_cast<long>(frame)]; }
};

double energy(const double* x, long from, long to) {
  double sum = 0;
  for (long i = from; i < to; ++i) sum += x[i] * x[i];
  return sum;
}

class Tracker {
 public:
  Tracker(const std::vector<double>& copy, long limit, const Curve& curve, int version, double rate, double hop,
          Marks& marks)
      : x(copy.data()), size(static_cast<double>(copy.size())), limit(static_cast<double>(limit)), curve(curve),
        version(version), rate(rate), hop(hop), marks(marks) {}

  // Follows one run from its first mark; leaves the tracker state at its end.
  void follow(int run, double first, double period) {
    state[kPosition] = first;
    state[kLag] = period;
    state[kPeriod] = period;
    state[kScore] = 0;
    state[kOffset] = 0;
    state[kLargestStep] = rate / 48000;
    runStart = marks.pos.size();
    marks.append(run, first, period, 0);
    while (step()) marks.append(run, state[kPosition] + state[kOffset], state[kLag], state[kOffset]);
  }

  double position() const { return state[kPosition]; }
  double offset() const { return state[kOffset]; }
  double lag() const { return state[kLag]; }
  size_t firstOfRun() const { return runStart; }

 private:
  static constexpr unsigned kMask = 1073741823;

  double search(double period, double spread) {
    state[kPeriod] = period;
    trackPeriod(x, kMask, state, kPosition, kLag, kPeriod, spread, kScore);
    return state[kPeriod];
  }

  // One step of the run: false when the run stops here.
  bool step() {
    const double c = state[kLag];
    const double pos = state[kPosition];
    // Expected f0 at the next position.
    const double a = (pos + c) / hop;
    const double d = std::floor(a);
    double f = 0;
    if (curve.counts(d + 1)) {
      f = curve.counts(d) ? curve.at(d) + (curve.at(d + 1) - curve.at(d)) * (a - d) : curve.at(d + 1);
    } else if (curve.counts(d)) {
      f = curve.at(d);
    }
    const bool voiced = f > 0;
    double h = voiced ? rate / f : c;
    if (h / c > 0.97 && h / c < 1.03) h = c;

    double next = 0;
    double score = 0;
    double threshold = voiced ? 0.3 : 0.9;
    if (version == 1) {
      const double reach = std::ceil(h) + std::max(std::ceil(h / 24), 2.0) + 2 * roundHalfUp(std::max(h, c)) +
                           roundHalfUp(pos) + 4 + 8;
      if (limit <= reach) return false;
      next = search(h, 1);
      score = state[kScore];
    } else {
      const size_t inRun = marks.pos.size() - runStart;
      const double m = inRun >= 2 ? marks.lag[marks.lag.size() - 2] : 0;
      const double ratio = inRun >= 2 && m > 0 ? c / m : 1;
      const double r = clampPlain(ratio, 0.9433962264150942, 1.06);
      const double o = c * r;
      const double widest = std::max({o, h, c});
      const double reach = std::max({std::ceil(2 * o / 24), std::ceil(h / 24), 2.0}) + 2 * roundHalfUp(widest) +
                           roundHalfUp(pos) + 4 + std::ceil(widest) + 8;
      if (limit <= reach) return false;
      const double p1 = search(h, 1);
      const double s1 = state[kScore];
      double spread2 = 2;
      if (r > 0.9950248756218907 && r < 1.005) spread2 = p1 == h ? 2 : 0;
      const double p2 = search(o, spread2);
      const double s2 = state[kScore];
      const bool trend = inRun >= 2 && (c - m) * (p2 - c) > 0;
      const double v = p2 != o && (std::fabs(p2 - c) <= c / 24 || trend) ? s2 : -2;
      if (v > s1) {
        next = p2;
        score = v;
        if (!voiced) threshold = trend ? 0.7 : 0.9;
      } else if (v > -2 && p1 == h) {
        next = p2;
        score = v;
        if (!voiced) threshold = trend && p2 != o ? 0.7 : 0.9;
      } else {
        next = p1;
        score = s1;
        if (!voiced) threshold = trend && p2 != o && v == s1 ? 0.7 : 0.9;
      }
    }
    // A NaN score (a window reaching past the samples) passes no threshold;
    // a period under one sample cannot be a voice cycle.
    if (!(score >= threshold) || !(next >= 1)) return false;
    state[kPosition] = pos + next;
    state[kLag] = next;
    // The pulse search reads a third of the lag and two samples around the
    // aligned position; an offset that has drifted that far off the copy
    // ends the run.
    const double aligned = state[kPosition] + state[kOffset];
    if (!(aligned - next / 3 - 3 >= 0 && aligned + next / 3 + 3 < size)) return false;
    alignPulse(x, kMask, state, kPosition, kOffset, kLag, kLargestStep);
    return true;
  }

  const double* x;
  const double size;
  const double limit;
  const Curve& curve;
  const int version;
  const double rate;
  const double hop;
  Marks& marks;
  double state[kStateSize] = {};
  size_t runStart = 0;
};

// Keeps a run of more than two marks (flagging its last) or removes it.
bool closeRun(Marks& marks, size_t first) {
  if (marks.pos.size() - first > 2) {
    marks.last.back() = 1;
    return true;
  }
  marks.pos.resize(first);
  marks.lag.resize(first);
  marks.off.resize(first);
  marks.run.resize(first);
  marks.last.resize(first);
  return false;
}

}  // namespace

void Marks::append(int runNumber, double position, double period, double offset) {
  pos.push_back(position);
  lag.push_back(period);
  off.push_back(offset);
  run.push_back(runNumber);
  last.push_back(0);
}

Marks buildMarks(const double* samples, long count, const double* f0, long f0Count, int version, double rate,
                 double hop) {
  if (version != 1 && version != 2) {
    throw std::invalid_argument("Zent Tune has no marks of version " + std::to_string(version));
  }
  for (long i = 0; i < f0Count; ++i) {
    if (!std::isfinite(f0[i]) || f0[i] > rate / 4) {
      throw std::invalid_argument(
          "buildMarks: the f0 curve holds a value that is not a finite frequency up to a quarter of the sample rate");
    }
  }
  Marks marks;
  if (f0Count <= 0 || !(rate > 0) || !std::isfinite(rate) || !(hop > 0) || !std::isfinite(hop)) return marks;
  count = std::max(count, 0L);
  std::vector<double> x(static_cast<size_t>(count + kTail), std::numeric_limits<double>::quiet_NaN());
  std::copy(samples, samples + count, x.begin());
  const long limit = std::min(count, kLargestCount);
  const Curve curve{f0, f0Count};
  Tracker tracker(x, limit, curve, version, rate, hop, marks);

  long i = 0;
  int kept = 0;
  while (i < f0Count) {
    // The next voiced frame.
    long start = i;
    while (start < f0Count && !(f0[start] >= kVoiced)) ++start;
    if (start >= f0Count) break;
    const double period = rate / f0[start];
    const double frame = roundHalfUp(hop * static_cast<double>(start));
    if (2 * period + 4 > frame) {
      i = start + 1;
      continue;
    }
    // Onset: step forward while the next period holds more than twice the
    // energy of this one.
    // Too near the end for a run: the onset steps only move later.
    if (static_cast<double>(limit) <= 3 * period + frame + std::ceil(period) + 8) break;
    const auto l = static_cast<long>(std::ceil(period));
    auto s = static_cast<long>(frame);
    for (int n = 0; n < 8; ++n) {
      if (!(s + 3 * l < limit) || !(energy(x.data(), s + l, s + 2 * l) > 2 * energy(x.data(), s, s + l))) break;
      s += l;
    }
    if (static_cast<double>(limit) <= 3 * period + static_cast<double>(s + l) + 8) break;
    // The first mark: the strongest pre-emphasised pulse of that period.
    long first = s;
    double strongest = -1;
    for (long p = s; p < s + l; ++p) {
      const double e = std::fabs(x[static_cast<size_t>(p)] - 0.9 * x[static_cast<size_t>(p - 1)]);
      if (e > strongest) {
        strongest = e;
        first = p;
      }
    }
    tracker.follow(kept + 1, static_cast<double>(first), period);
    if (closeRun(marks, tracker.firstOfRun())) ++kept;
    const double resume = std::ceil((tracker.position() + tracker.offset() + tracker.lag()) / hop);
    i = static_cast<long>(std::min(std::max(resume, static_cast<double>(start + 1)), static_cast<double>(f0Count)));
  }
  return marks;
}

namespace {

// Where a position falls on a curve of one value per hop: its frame and the
// fraction of the way to the next frame; frame -1 when it lies outside.
struct CurvePoint {
  long frame;
  double fraction;
};

CurvePoint curvePoint(long count, double hop, double position) {
  const double x = position / hop;
  const double d = std::floor(x);
  if (!(d >= 0 && d < static_cast<double>(count))) return {-1, 0};
  return {static_cast<long>(d), x - d};
}

}  // namespace

double sampleCurve(const double* values, long count, double hop, double position) {
  const CurvePoint p = curvePoint(count, hop, position);
  if (values == nullptr || p.frame < 0) return 1;
  const double v = values[p.frame];
  if (p.frame + 1 >= count) return v;
  const double w = values[p.frame + 1];
  return w == v ? v : v + (w - v) * p.fraction;
}

double sampleF0(const double* values, long count, double hop, double position) {
  const CurvePoint p = curvePoint(count, hop, position);
  if (values == nullptr || p.frame < 0 || !(values[p.frame] > 0)) return 0;
  const double v = values[p.frame];
  if (p.frame + 1 >= count) return v;
  const double w = values[p.frame + 1];
  return w > 0 && w != v ? v + (w - v) * p.fraction : v;
}

}  // namespace zent::tune
