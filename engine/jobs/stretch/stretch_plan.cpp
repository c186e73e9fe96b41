/*
 * Turns a time map and a list of attacks into the chain of segments the engine plays. Anchors are
 * first filtered into a strictly rising map, which then places a node at each end, one frame
 * beyond the held span, and one at each accepted attack. A second pass shares the room between
 * neighbouring nodes out to the attacks' tails and leads, and a third emits copy and stretch
 * segments from the result. Node and segment positions other than inner anchors are whole, which
 * lets the engine index samples exactly.
 */
#include "engine/jobs/stretch/stretch_plan.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::jobs {

namespace {

struct Node {
  double src = 0;
  double out = 0;  // stretched
  bool transient = false;
  double lead = 0;
  double tail = 0;
};

constexpr double kUnlimited = 9007199254740991.0;  // 2^53 - 1
// Anchors closer than this to a segment's end points are left out of its map.
constexpr double kAnchorGap = 16;

}  // namespace

double stretchPitch(const StretchRequest& request) { return request.pitch > 0 ? request.pitch : 1.0; }

// Halves go up on both sides of zero: 2.5 gives 3 and -2.5 gives -2.
double nearestHalfUp(double x) {
  const double c = std::ceil(x);
  return x >= c - 0.5 ? c : c - 1;
}

// x must rise strictly, or a piece of zero width divides by zero. The search keeps x[lo] <= v <
// x[hi]. With x = {0, 100, 200} and y = {0, 50, 250}, v = 150 gives 50 + 200 * 50 / 100 = 150.
double mapPoints(const std::vector<double>& x, const std::vector<double>& y, double v) {
  const size_t n = x.size();
  size_t k;
  if (v >= x[n - 1]) {
    k = n - 1;
  } else if (v <= x[0]) {
    k = 1;
  } else {
    size_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      if (v >= x[mid]) lo = mid;
      else hi = mid;
    }
    k = hi;
  }
  return y[k - 1] + (y[k] - y[k - 1]) * (v - x[k - 1]) / (x[k] - x[k - 1]);
}

bool planStretch(const StretchRequest& request, StretchPlan& plan, std::string& error) {
  const double rate = request.sampleRate;
  const double p = stretchPitch(request);
  const double f = std::max(16.0, nearestHalfUp(0.003 * rate));
  const double g = nearestHalfUp(0.002 * rate);
  const double l = request.rhythmic ? kUnlimited : nearestHalfUp(0.03 * rate);
  const double m = request.rhythmic ? 4 : 3;
  const double N = rate > 70000 ? 8192 : 4096;
  // The margin covers the read-back kernel's reach, which grows with p above 1: p = 1.5 gives 26,
  // p = 0.5 gives 18.
  const double t = p == 1.0 ? 0.0 : std::ceil(std::max(p, 1.0) * 16) + 2;
  const double start = -t;
  const double end = std::ceil(p * request.outLength) + t;
  const double G = 2 * f + 16;

  std::vector<double> srcs, outs;
  for (const auto& [src, out] : request.anchors) {
    const double stretched = out * p;
    if (!std::isfinite(src) || !std::isfinite(stretched)) continue;
    // Compares with the last anchor kept, so the earlier of two conflicting anchors wins.
    if (!srcs.empty() && !(src > srcs.back() && stretched > outs.back())) continue;
    srcs.push_back(src);
    outs.push_back(stretched);
  }
  if (srcs.size() < 2) {
    error = "A stretch needs at least two rising anchors";
    return false;
  }

  const double P = -t - N;
  const double B = nearestHalfUp(mapPoints(outs, srcs, P));
  const double C = N + end;
  const double E = nearestHalfUp(mapPoints(outs, srcs, C));

  std::vector<Node> nodes = {{B, P, false, 0, 0}};
  for (double transient : request.transients) {
    const double H = nearestHalfUp(transient);
    if (!(B < H && H < E)) continue;
    const double J = nearestHalfUp(mapPoints(srcs, outs, H));
    // Needs room for two fades and 16 samples in both source and output; of two attacks too close
    // together the earlier stays.
    if (H - nodes.back().src >= G && J - nodes.back().out >= G) nodes.push_back({H, J, true, f, f});
  }
  while (nodes.size() > 1 && (E - nodes.back().src < G || C - nodes.back().out < G)) nodes.pop_back();
  nodes.push_back({E, C, false, 0, 0});

  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    Node& a = nodes[i];
    Node& b = nodes[i + 1];
    const double ds = b.src - a.src;
    const double dout = b.out - a.out;
    // Copying x samples takes x from both lengths, so the first two limits keep the remaining
    // ratio within 1/m .. m. With m = 3, ds = 1000 and dout = 2000 at 48 kHz the budget is
    // min(2500, 500, 696, 1696) = 500, leaving 500 to become 1500.
    double budget = std::floor(
        std::min({(m * dout - ds) / (m - 1), (m * ds - dout) / (m - 1), ds - G, dout - G}));
    if (budget < 0) budget = 0;
    double O = 0;
    if (b.transient) {
      O = std::min(g, std::floor(budget * 0.25));
      b.lead = O + f;
    }
    if (a.transient) a.tail = std::min(l, budget - O) + f;
  }

  plan = StretchPlan{};
  plan.start = start;
  plan.end = end;
  plan.N = N;
  plan.g = g;
  plan.l = l;
  plan.f = f;
  plan.m = m;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (node.transient) {
      StretchSegment copy;
      copy.kind = StretchSegment::Copy;
      copy.src = node.src;
      copy.out = node.out;
      copy.lead = node.lead;
      copy.tail = node.tail;
      plan.segments.push_back(std::move(copy));
    }
    if (i + 1 == nodes.size()) break;
    const Node& next = nodes[i + 1];
    StretchSegment segment;
    // The stretched part starts f samples before the copied tail ends, so that the two can
    // cross-fade.
    const double after = node.transient ? node.tail - f : 0;
    const double before = next.transient ? next.lead - f : 0;
    const double lastSrc = next.src - before;
    const double lastOut = next.out - before;
    segment.srcTimes.push_back(node.src + after);
    segment.outTimes.push_back(node.out + after);
    for (size_t a = 0; a < srcs.size(); ++a) {
      if (srcs[a] > segment.srcTimes.back() + kAnchorGap && outs[a] > segment.outTimes.back() + kAnchorGap &&
          srcs[a] < lastSrc - kAnchorGap && outs[a] < lastOut - kAnchorGap) {
        segment.srcTimes.push_back(srcs[a]);
        segment.outTimes.push_back(outs[a]);
      }
    }
    segment.srcTimes.push_back(lastSrc);
    segment.outTimes.push_back(lastOut);
    segment.startAttack = node.transient;
    segment.endAttack = next.transient;
    segment.startSrc = segment.startAttack ? segment.srcTimes.front() : 0;
    segment.endSrc = segment.endAttack ? segment.srcTimes.back() : 0;
    plan.segments.push_back(std::move(segment));
  }
  return true;
}

}  // namespace zent::engine::jobs
