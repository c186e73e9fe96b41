/*
 * Adds a track's sends to their buses and computes the gains that place a source in a surround
 * bed. runSends handles either the pre sends or the others: sendsBody picks each one's source and
 * timeline frame, followSource may apply the track's mute and VCA gains, and sendPlain or
 * sendRouted adds the result to the destination. surroundGains fills a table of gains per frame
 * from points that surroundPoint and surroundPanner compute, and mixToLanes reads such a table.
 * Glides, fades, halo and delay contents carry over between calls, so each block must be processed
 * once and in order.
 */
#include "engine/mix/sends_surround.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundations/maths/maths.h"
#include "engine/mix/channel_strip.h"
#include "engine/mix/clip_playback.h"
#include "engine/mix/pan_law.h"
#include "engine/mix/wide_loops.h"

namespace zent::engine {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr int64_t kStale = std::numeric_limits<int64_t>::min();
constexpr int64_t kGrid = 32;

struct Speaker {
  double x;
  int32_t lane;
};

// Speakers at the same y, of which the first count are in use. The panning below relies on y
// falling from row to row and x rising within a row.
struct Row {
  double y;
  int32_t count;
  Speaker speakers[3];
};

// The speaker rows of the beds, top row first.
constexpr Row kCentre6[] = {{1, 3, {{-1, 0}, {0, 2}, {1, 1}}}, {-1, 2, {{-1, 4}, {1, 5}, {}}}};
// The tables with and without lane 2 are blended by surroundPanner's centre. Lane 3 is in none of
// them; surroundPoint sets it from the lfe value.
constexpr Row kNoCentre6[] = {{1, 2, {{-1, 0}, {1, 1}, {}}}, {-1, 2, {{-1, 4}, {1, 5}, {}}}};
constexpr Row kCentre8[] = {
    {1, 3, {{-1, 0}, {0, 2}, {1, 1}}}, {0, 2, {{-1, 4}, {1, 5}, {}}}, {-1, 2, {{-1, 6}, {1, 7}, {}}}};
constexpr Row kNoCentre8[] = {
    {1, 2, {{-1, 0}, {1, 1}, {}}}, {0, 2, {{-1, 4}, {1, 5}, {}}}, {-1, 2, {{-1, 6}, {1, 7}, {}}}};
constexpr Row kHeight[] = {{1, 2, {{-1, 8}, {1, 9}, {}}}, {-1, 2, {{-1, 10}, {1, 11}, {}}}};

// Equal-power split: the squares of c and s sum to 1, and t = 0.5 gives 0.7071 each. The ends are
// set exactly, so a position right on a speaker or row leaves the other gain at a true 0.
void splitGains(double t, double& c, double& s) {
  if (t <= 0.0) {
    c = 1.0, s = 0.0;
  } else if (t >= 1.0) {
    c = 0.0, s = 1.0;
  } else {
    c = maths::cos(t * kHalfPi), s = maths::sin(t * kHalfPi);
  }
}

// Adds v to the one or two lanes around x. In a row with a centre, x = -0.5 is halfway between -1
// and 0, so lanes 0 and 2 get 0.7071 v each; without it x is a quarter of the way and lanes 0 and
// 1 get 0.924 v and 0.383 v.
void panWithinRow(const Row& row, double* g, double x, double v) {
  if (row.count == 1 || x <= row.speakers[0].x) {
    g[row.speakers[0].lane] += v;
    return;
  }
  for (int32_t k = 1; k < row.count; ++k) {
    if (x <= row.speakers[k].x) {
      double c, s;
      splitGains((x - row.speakers[k - 1].x) / (row.speakers[k].x - row.speakers[k - 1].x), c, s);
      g[row.speakers[k - 1].lane] += v * c;
      g[row.speakers[k].lane] += v * s;
      return;
    }
  }
  g[row.speakers[row.count - 1].lane] += v;
}

// Splits scale between the rows on either side of y, then panWithinRow splits each share by x.
// With six lanes y = 0 lies halfway and both rows get 0.7071; with eight it falls on the middle
// row, which takes everything. Beyond the first or last row the nearest one does.
void panRows(const Row* rows, int32_t rowCount, double* g, double x, double y, double scale) {
  if (rowCount == 1 || y >= rows[0].y) {
    panWithinRow(rows[0], g, x, scale);
    return;
  }
  for (int32_t r = 1; r < rowCount; ++r) {
    if (y >= rows[r].y) {
      double cu, cl;
      splitGains((rows[r - 1].y - y) / (rows[r - 1].y - rows[r].y), cu, cl);
      if (cu != 0.0) panWithinRow(rows[r - 1], g, x, scale * cu);
      if (cl != 0.0) panWithinRow(rows[r], g, x, scale * cl);
      return;
    }
  }
  panWithinRow(rows[rowCount - 1], g, x, scale);
}

// The remainder of a negative number is negative in C++. For -5 and 32 this gives 27, so frame -5
// belongs to the grid block starting at -32.
int64_t floorMod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

bool isStatic(const AutomatedValue& v) { return v.events.empty(); }

// The send level per frame into out, or null with the constant level.
__attribute__((always_inline)) inline const double* sendLevel(Send& send, int64_t frame, int32_t frames,
                                                             bool rolling, double rate, double* out,
                                                             double& constant) {
  // Automation events come before the glide, and the glide before the plain value. A lane that
  // holds one value over the block is handed on as a constant, so callers can take their cheaper
  // path.
  if (!send.level.events.empty()) {
    if (frames > 0 && laneHoldOrValues(send.level, frame, frames, rolling, out, rate)) {
      constant = out[0];
      return nullptr;
    }
    return out;
  }
  aimGlide(send.levelRamp, send.level.value, rate);
  if (send.levelRamp.remaining > 0) {
    for (int32_t i = 0; i < frames; ++i) out[i] = nextGlide(send.levelRamp);
    return out;
  }
  constant = send.level.value;
  return nullptr;
}

template <typename T>
void scaleInto(T* out, const T* in, const double* curve, double constant, int32_t frames) {
  if (curve != nullptr) {
    for (int32_t i = 0; i < frames; ++i) out[i] = in[i] * T(curve[i]);
  } else {
    const T g = T(constant);
    for (int32_t i = 0; i < frames; ++i) out[i] = in[i] * g;
  }
}

}  // namespace

// gains holds kSurroundGainsPerFrame doubles per frame: the left source's gain for each lane, then
// the right source's from index lanes on. With six lanes, pair 1 reads g[2] and g[3] for left and
// g[8] and g[9] for right. offset applies to the lanes alone; sources and gains start at their own
// first frame.
template <typename T>
void mixToLanes(int32_t lanes, int32_t channels, const T* left, const T* right, const double* gains,
                T* const* laneLeft, T* const* laneRight, int32_t offset, int32_t frames) {
  if (lanes <= 1 || frames <= 0) return;
  for (int32_t k = 0; k < lanes / 2; ++k) {
    T* a = laneLeft[k] + offset;
    T* b = laneRight[k] + offset;
    const double* g = gains;
    if (channels == 1) {
      for (int32_t j = 0; j < frames; ++j, g += kSurroundGainsPerFrame) {
        const double x = static_cast<double>(left[j]);
        a[j] += T(g[2 * k] * x);
        b[j] += T(g[2 * k + 1] * x);
      }
    } else {
      for (int32_t j = 0; j < frames; ++j, g += kSurroundGainsPerFrame) {
        const double l = static_cast<double>(left[j]), r = static_cast<double>(right[j]);
        a[j] += T(g[lanes + 2 * k] * r) + T(g[2 * k] * l);
        b[j] += T(g[lanes + 2 * k + 1] * r) + T(g[2 * k + 1] * l);
      }
    }
  }
}

// Adds a moving difference signal: the mono sum is read back at two swinging delays, half their
// difference is high-passed, and the result is added to the left and subtracted from the right, so
// the sum of both sides stays the same apart from rounding. The strength follows the pan position,
// full at the centre and none at either edge.
template <typename T>
void applyHalo(Halo& halo, T* left, T* right, const double* positions, int32_t frames, double amount) {
  if (halo.size <= 0) return;
  halo.fresh = false;
  // Wraps correctly only when size is a power of two. The buffer must also be longer than the
  // longest delay, 0.0167 s, which is about 802 samples at a rate of 48000.
  const int32_t mask = halo.size - 1;
  double* buf = halo.buffer.data();
  double* st = halo.state;
  const double c = halo.lowCoef;
  for (int32_t j = 0; j < frames; ++j) {
    buf[halo.position] = (static_cast<double>(right[j]) + static_cast<double>(left[j])) * 0.5;
    const double target = std::max(0.0, 1.0 - std::fabs(positions[j])) * amount;
    halo.depth += (target - halo.depth) * halo.smoothCoef;
    // The smoothing approaches 0 without a clear end; the snap lets sendPlain see the halo as
    // finished.
    if (target == 0.0 && halo.depth < 1e-7) halo.depth = 0.0;
    double taps[2];
    const double base[2] = {0.0087, 0.0163};
    for (int32_t k = 0; k < 2; ++k) {
      // The taps lie at 8.7 ms and 16.3 ms and swing by 0.4 ms: at 48000 the first moves between
      // 398.4 and 436.8 samples. The fractional part is read by linear interpolation.
      const double delay = (std::sin(6.283185307179586 * halo.phases[k]) * 0.0004 + base[k]) * halo.rate;
      const int32_t m = static_cast<int32_t>(delay);
      const double a = buf[(halo.position - m) & mask];
      const double b = buf[(halo.position - m - 1) & mask];
      taps[k] = a + (b - a) * (delay - m);
    }
    const double o = (taps[0] - taps[1]) * 0.5;
    // Three equal one-pole high-passes in a row. st[0] to st[2] keep each one's last input and
    // st[3] to st[5] its last output, so an input may be stored only after its stage has used the
    // old one.
    st[3] = (st[3] + o - st[0]) * c;
    st[0] = o;
    st[4] = (st[4] + st[3] - st[1]) * c;
    st[1] = st[3];
    st[5] = (st[5] + st[4] - st[2]) * c;
    st[2] = st[4];
    if (halo.depth > 0.0) {
      left[j] = T(static_cast<double>(left[j]) + st[5] * halo.depth);
      right[j] = T(static_cast<double>(right[j]) - st[5] * halo.depth);
    }
    for (int32_t k = 0; k < 2; ++k) {
      halo.phases[k] += halo.increments[k];
      if (halo.phases[k] >= 1.0) halo.phases[k] -= 1.0;
    }
    halo.position = (halo.position + 1) & mask;
  }
}

// Adds the pair scaled by g and panned with the balance law's gains a and b
// (kLow: the form for positions at or left of the centre), as panWith adds
// it at a constant position.
template <bool kLow, typename T>
__attribute__((always_inline)) inline void addHeldPan(const T* left, const T* right, T g, double a, double b,
                                                      T* __restrict destLeft, T* __restrict destRight,
                                                      int32_t frames) {
  for (int32_t j = 0; j < frames; ++j) {
    const double l = static_cast<double>(left[j] * g), r = static_cast<double>(right[j] * g);
    if constexpr (kLow) {
      destLeft[j] += T(l + a * r);
      destRight[j] += T(b * r);
    } else {
      destLeft[j] += T(a * l);
      destRight[j] += T(r + b * l);
    }
  }
}

// A plain send into its bus pair, compiled into both forms of runSends.
template <typename T>
__attribute__((always_inline)) inline void sendPlain(Send& send, DelayLine<T>* delay, Halo* halo, int32_t channels,
                                                     const T* left, const T* right, double rate, T* destLeft,
                                                     T* destRight, int32_t frames, MixScratch<T>& scratch,
                                                     int64_t frame, bool rolling, MeterTap* meter) {
  double constant = 1.0;
  const double* level = sendLevel(send, frame, frames, rolling, rate, scratch.d(20), constant);
  double* positions = scratch.d(10);
  aimGlide(send.panRamp, send.pan, rate);
  const bool fixed = send.panRamp.remaining == 0;
  if (fixed) {
    positions[0] = send.pan;
  } else {
    for (int32_t i = 0; i < frames; ++i) positions[i] = nextGlide(send.panRamp);
  }
  bool haloActive = false;
  if (halo != nullptr && halo->size > 0) {
    // A halo switched off keeps running until its depth has faded out.
    haloActive = send.halo > 0.0 || halo->depth > 0.0;
    if (!haloActive && !halo->fresh) {
      // Clears the old tail once, so that a later halo does not start with stale sound. applyHalo
      // drops fresh as soon as it writes again.
      std::fill(halo->buffer.begin(), halo->buffer.end(), 0.0);
      halo->depth = 0.0;
      std::fill(std::begin(halo->state), std::end(halo->state), 0.0);
      halo->fresh = true;
    }
  }
  const bool delayed = delay != nullptr && delay->length > 0;
  // The delay, the meter and the halo need this send's panned signal on its own, so it is built in
  // scratch before it is added to the bus. The halo runs before the meter and the meter before the
  // delay.
  if (delayed || meter != nullptr || haloActive) {
    T* q = scratch.t(4);
    T* r = scratch.t(5);
    scaleInto(q, left, level, constant, frames);
    if (channels == 2) scaleInto(r, right, level, constant, frames);
    // A held pan has set only positions[0], but applyHalo reads one position per frame.
    if (fixed) std::fill(positions + 1, positions + frames, send.pan);
    T* sl = scratch.t(6);
    T* sr = scratch.t(7);
    std::fill(sl, sl + frames, T(0));
    std::fill(sr, sr + frames, T(0));
    panInto<T>(positions, fixed, channels, q, r, sl, sr, send.panLawExponent, frames, &send.panMemo);
    if (haloActive) applyHalo(*halo, sl, sr, positions, frames, send.halo);
    if (meter != nullptr) meter->push<T>(sl, sr, frames, nullptr, nullptr, 1.0);
    if (delayed) passDelay(*delay, sl, sr, frames);
    for (int32_t j = 0; j < frames; ++j) destLeft[j] += sl[j], destRight[j] += sr[j];
    return;
  }
  // The level is applied as the samples are panned, rounded to T as scaleInto
  // rounds them.
  if (level != nullptr) {
    panWith(positions, fixed, channels, [=](int32_t j) { return left[j] * T(level[j]); },
            [=](int32_t j) { return right[j] * T(level[j]); }, destLeft, destRight, send.panLawExponent, frames,
            &send.panMemo);
  } else if (fixed && channels == 2 && frames > 0) {
    // A held level and pan: the balance law's loops of panWith, here.
    const float p = static_cast<float>(positions[0]);
    double a, b;
    lawGains(p, 2, send.panLawExponent, &send.panMemo, a, b);
    if (p <= 0.0f) {
      addHeldPan<true>(left, right, T(constant), a, b, destLeft, destRight, frames);
    } else {
      addHeldPan<false>(left, right, T(constant), a, b, destLeft, destRight, frames);
    }
  } else {
    const T g = T(constant);
    panWith(positions, fixed, channels, [=](int32_t j) { return left[j] * g; }, [=](int32_t j) { return right[j] * g; },
            destLeft, destRight, send.panLawExponent, frames, &send.panMemo);
  }
}

template <typename T>
void sendRouted(const Track& track, Send& send, DelayLine<T>* delay, int32_t channels, const T* left, const T* right,
                double rate, T* const* laneLeft, T* const* laneRight, int32_t offset, int32_t frames,
                MixScratch<T>& scratch, int64_t frame, bool rolling, MeterTap* meter) {
  double constant = 1.0;
  const double* level = sendLevel(send, frame, frames, rolling, rate, scratch.d(20), constant);
  T* p = scratch.t(4);
  T* q = scratch.t(5);
  scaleInto(p, left, level, constant, frames);
  // A one-channel source is copied so that the routes' gains for q have a signal to work on;
  // mixToLanes ignores the copy.
  scaleInto(q, channels == 2 ? right : left, level, constant, frames);
  if (meter != nullptr) meter->push<T>(p, q, frames, nullptr, nullptr, 1.0);
  if (delay != nullptr) passDelay(*delay, p, q, frames);
  // scratch.d(31) must already hold the gains for these frames, in the layout that mixToLanes
  // reads.
  if (send.surround) {
    mixToLanes(track.surround.bed, channels, p, q, scratch.d(31), laneLeft, laneRight, offset, frames);
    return;
  }
  for (size_t k = 0; k < send.routes.size(); ++k) {
    const std::array<double, 4>& g = send.routes[k].gains;
    T* a = laneLeft[k] + offset;
    T* b = laneRight[k] + offset;
    // A two-by-two matrix: g[0] and g[1] take p to the left and right lane, g[2] and g[3] take q
    // there. A lane with both gains 0 is left untouched.
    if (g[0] != 0.0 || g[2] != 0.0) {
      for (int32_t j = 0; j < frames; ++j) a[j] += T(double(p[j]) * g[0]) + T(double(q[j]) * g[2]);
    }
    if (g[1] != 0.0 || g[3] != 0.0) {
      for (int32_t j = 0; j < frames; ++j) b[j] += T(double(p[j]) * g[1]) + T(double(q[j]) * g[3]);
    }
  }
}

template <typename T>
void followSource(const StripGains<T>& gains, const T* left, const T* right, int32_t channels, int32_t frames,
                  MixScratch<T>& scratch) {
  // While gliding, the curve in scratch stands in for gains.audible, so d becomes 1 to keep that
  // gain from being applied twice.
  const T d = gains.audibleGliding ? T(1) : gains.audible;
  const T* r = channels == 2 ? right : left;
  T* ol = scratch.t(39);
  T* orr = scratch.t(40);
  const double* mute = scratch.d(8);
  const double* glide = scratch.d(9);
  for (int32_t j = 0; j < frames; ++j) {
    T l = left[j], x = r[j];
    if (gains.muteLaneOn) l *= T(mute[j]), x *= T(mute[j]);
    if (gains.audibleGliding) l *= T(glide[j]), x *= T(glide[j]);
    const T v = gains.vcaCurve != nullptr ? T(gains.vcaCurve[j]) : gains.vca;
    ol[j] = l * d * v;
    orr[j] = x * d * v;
  }
}

// runSends' body, compiled into both forms of runWide.
template <typename T>
__attribute__((always_inline)) inline void sendsBody(Track& track, bool pre, const StripGains<T>& gains,
                                                     TrackIo<T>& io, MixScratch<T>& scratch, int64_t frame,
                                                     int64_t position, int32_t frames, bool rolling, double rate,
                                                     int32_t offset, int32_t width) {
  // Sources sit in scratch.t 0 to 3, in 39 and 40 or in a tap, and the send functions work in t 4
  // to 7, so one send does not overwrite what the next one reads. A new buffer must keep clear of
  // these.
  TrackRuntime<T>* rt = io.runtime;
  for (size_t i = 0; i < track.sends.size(); ++i) {
    Send& send = track.sends[i];
    if (send.pre != pre) continue;
    const bool routed = send.surround || !send.routes.empty();
    DelayLine<T>* delay = rt != nullptr ? &rt->sendDelays[i] : nullptr;
    Halo* halo = rt != nullptr ? &rt->halos[i] : nullptr;
    MeterTap* meter = io.sendMeters != nullptr ? io.sendMeters[i] : nullptr;
    const T* l = scratch.t(0);
    const T* r = scratch.t(1);
    int32_t c = width;
    int64_t at = position;
    if (pre) {
      if (rt != nullptr && i < rt->sendTaps.size() && rt->sendTaps[i] >= 0 && !rt->taps.empty()) {
        const SendTap<T>& tap = rt->taps[static_cast<size_t>(rt->sendTaps[i])];
        l = tap.left.data();
        r = tap.right.data();
        c = tap.channels;
        // The tap's signal is late by its latency, so while rolling the level lane is read that
        // much earlier: frame 1000 with latency 64 reads it at 936.
        at = rolling ? frame - tap.latency : frame;
      }
    } else {
      if (!send.faderTap && !routed) {
        l = scratch.t(2);
        r = scratch.t(3);
        c = 2;
      }
      if (send.follow) {
        followSource(gains, l, r, c, frames, scratch);
        l = scratch.t(39);
        r = scratch.t(40);
      }
    }
    if (routed) {
      sendRouted(track, send, delay, c, l, r, rate, io.routedSendLeft[i], io.routedSendRight[i], offset, frames,
                 scratch, at, rolling, meter);
    } else if (io.sendLeft[i] != nullptr) {
      // A plain send without a bus pair is skipped whole, so its glides and halo do not advance.
      sendPlain(send, delay, halo, c, l, r, rate, io.sendLeft[i] + offset, io.sendRight[i] + offset, frames, scratch,
                at, rolling, meter);
    }
  }
}

template <typename T>
void runSends(Track& track, bool pre, const StripGains<T>& gains, TrackIo<T>& io, MixScratch<T>& scratch,
              int64_t frame, int64_t position, int32_t frames, bool rolling, double rate, int32_t offset,
              int32_t width) {
  bool any = false;
  for (const Send& send : track.sends) any = any || send.pre == pre;
  if (!any) return;
  runWide([&]() ZENT_WIDE {
    sendsBody(track, pre, gains, io, scratch, frame, position, frames, rolling, rate, offset, width);
  });
}

// Two lanes are panned by x alone, larger beds by rows, and z counts only with twelve lanes.
// Positions are clamped here, which surroundPoint relies on when the width pushes a source past
// the edge.
void surroundPanner(int32_t lanes, double* g, double x, double y, double z, double centre) {
  std::fill(g, g + lanes, 0.0);
  const double cx = std::clamp(x, -1.0, 1.0);
  const double cy = std::clamp(y, -1.0, 1.0);
  if (lanes == 2) {
    if (cx <= -1.0) {
      g[0] += 1.0;
      return;
    }
    const double w = (cx + 1.0) * 0.5;
    if (w <= 0.0) {
      g[0] += 1.0;
    } else if (w >= 1.0) {
      g[1] += 1.0;
    } else {
      g[0] += maths::cos(w * kHalfPi);
      g[1] += maths::sin(w * kHalfPi);
    }
    return;
  }
  const double h = lanes == 12 ? std::clamp(z, 0.0, 1.0) : 0.0;
  const double wc = std::clamp(centre, 0.0, 1.0);
  double e = 1.0, t = 0.0;
  bool ear = true;
  if (h >= 1.0) {
    e = 0.0, t = 1.0, ear = false;
  } else if (h > 0.0) {
    e = maths::cos(h * kHalfPi), t = maths::sin(h * kHalfPi);
    ear = e != 0.0;
  }
  if (ear) {
    const int32_t rows = lanes == 6 ? 2 : 3;
    const Row* with = lanes == 6 ? kCentre6 : kCentre8;
    const Row* without = lanes == 6 ? kNoCentre6 : kNoCentre8;
    double a[12] = {}, b[12] = {};
    if (wc > 0.0) panRows(with, rows, a, cx, cy, 1.0);
    if (wc < 1.0) panRows(without, rows, b, cx, cy, 1.0);
    for (int32_t i = 0; i < lanes && i < 12; ++i) {
      // centre blends the two layouts by power, not by gain. At x = 0, y = 1, z = 0 and centre
      // 0.5, lane 2 gets sqrt(0.5) = 0.7071 and lanes 0 and 1 get sqrt(0.5 * 0.5) = 0.5 each,
      // whose squares still sum to 1.
      g[i] = wc == 1.0   ? e * a[i]
             : wc == 0.0 ? e * b[i]
                         : e * std::sqrt(wc * a[i] * a[i] + (1.0 - wc) * b[i] * b[i]);
    }
  }
  // Must follow the loop above, which assigns lanes 8 to 11 as well, while this adds to them.
  if (t != 0.0) panRows(kHeight, 2, g, cx, cy, t);
}

void surroundPoint(Surround& surround, double rate, int32_t channels, int64_t frame, double* gains) {
  double v[6];
  AutomatedValue* values[6] = {&surround.x,     &surround.y,      &surround.z,
                               &surround.width, &surround.centre, &surround.lfe};
  for (int32_t k = 0; k < 6; ++k) laneValues(*values[k], frame, 1, &v[k], rate);
  const int32_t n = surround.bed;
  if (channels == 1) {
    surroundPanner(n, gains, v[0], v[1], v[2], v[4]);
    if (n > 2) gains[3] = v[5];
    return;
  }
  const double w = std::clamp(v[3], 0.0, 1.0);
  // Width moves the two channels apart: x = 0 with width 1 puts left at -1 and right at 1. The
  // right channel's gains start at index n.
  surroundPanner(n, gains, v[0] - w, v[1], v[2], v[4]);
  surroundPanner(n, gains + n, v[0] + w, v[1], v[2], v[4]);
  // Both channels feed lane 3, so each gets half the lfe value.
  if (n >= 3) gains[3] = gains[n + 3] = v[5] * 0.5;
}

// Works in one of three ways: without automation, a held set with a 32-frame fade after a change;
// with automation while stopped, one point for the whole block; while rolling, straight lines
// between points 32 frames apart.
void surroundGains(Surround& s, int32_t channels, int64_t frame, int32_t frames, bool rolling, double* out,
                   double rate) {
  const int32_t n = s.bed * channels;
  const bool xyStatic = isStatic(s.x) && isStatic(s.y);
  const bool restStatic = isStatic(s.z) && isStatic(s.width) && isStatic(s.centre) && isStatic(s.lfe);
  bool recompute = false;
  if (xyStatic && restStatic) {
    if (s.gainsChannels != channels || s.controlBlock == kStale) {
      recompute = true;
    } else if (s.pendingChange) {
      if (s.fadeLeft > 0) {
        for (int32_t k = 0; k < n; ++k) {
          // A change during a fade starts from the gains last sent out. With fadeLeft at 12, 20
          // frames have gone out and the last had weight 20/32, the same weight as here.
          s.gains[k] += (s.nextGains[k] - s.gains[k]) * (32 - s.fadeLeft) / 32;
        }
      }
      surroundPoint(s, rate, channels, frame, s.nextGains.data());
      s.pendingChange = 0;
      s.fadeLeft = 32;
    }
  } else if (!rolling) {
    recompute = true;
  } else {
    for (int32_t j = 0; j < frames; ++j) {
      const int64_t b = frame + j;
      const int64_t u = b - floorMod(b, kGrid);
      if (u != s.controlBlock || channels != s.gainsChannels) {
        // Moving on to the next grid block reuses its end point as the new start, so the line
        // stays unbroken and only one new point is computed. A jump or a new channel count
        // computes both.
        if (s.controlBlock != kStale && u == s.controlBlock + kGrid && channels == s.gainsChannels) {
          s.gains = s.nextGains;
        } else {
          surroundPoint(s, rate, channels, u, s.gains.data());
        }
        surroundPoint(s, rate, channels, u + kGrid, s.nextGains.data());
        s.controlBlock = u;
        s.gainsChannels = channels;
      }
      // Frame 70 lies in the block from 64, so f is 6/32 and the gains are 0.1875 of the way to
      // those of frame 96.
      const double f = static_cast<double>(floorMod(b, kGrid)) / 32.0;
      double* o = out + static_cast<size_t>(j) * kSurroundGainsPerFrame;
      for (int32_t k = 0; k < n; ++k) o[k] = s.gains[k] + (s.nextGains[k] - s.gains[k]) * f;
    }
    return;
  }
  if (recompute) {
    surroundPoint(s, rate, channels, frame, s.gains.data());
    // Held gains stay valid from call to call. With automation the block is marked stale, so the
    // next rolling frame computes both its points afresh.
    s.controlBlock = xyStatic && restStatic ? 0 : kStale;
    s.gainsChannels = channels;
    s.pendingChange = 0;
    s.fadeLeft = 0;
  }
  for (int32_t j = 0; j < frames; ++j) {
    double* o = out + static_cast<size_t>(j) * kSurroundGainsPerFrame;
    if (s.fadeLeft > 0) {
      // The weights run from 1/32 to 32/32, so the last fade frame already has the new gains.
      for (int32_t k = 0; k < n; ++k) o[k] = s.gains[k] + (s.nextGains[k] - s.gains[k]) * (33 - s.fadeLeft) / 32;
      if (--s.fadeLeft == 0) s.gains = s.nextGains;
    } else {
      for (int32_t k = 0; k < n; ++k) o[k] = s.gains[k];
    }
  }
}

#define ZENT_SENDS(T)                                                                                                \
  template void sendRouted<T>(const Track&, Send&, DelayLine<T>*, int32_t, const T*, const T*, double, T* const*,    \
                              T* const*, int32_t, int32_t, MixScratch<T>&, int64_t, bool, MeterTap*);                \
  template void followSource<T>(const StripGains<T>&, const T*, const T*, int32_t, int32_t, MixScratch<T>&);         \
  template void applyHalo<T>(Halo&, T*, T*, const double*, int32_t, double);                                         \
  template void mixToLanes<T>(int32_t, int32_t, const T*, const T*, const double*, T* const*, T* const*, int32_t,    \
                              int32_t);                                                                              \
  template void runSends<T>(Track&, bool, const StripGains<T>&, TrackIo<T>&, MixScratch<T>&, int64_t, int64_t,       \
                            int32_t, bool, double, int32_t, int32_t);
ZENT_SENDS(float)
ZENT_SENDS(double)
#undef ZENT_SENDS

}  // namespace zent::engine
