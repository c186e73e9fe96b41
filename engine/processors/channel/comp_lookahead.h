// Transient-adaptive smoothing of the compressor's gain reduction: each
// channel's reduction is held at its maximum over a window W and released
// along a double moving average of length L below that maximum. An onset
// analysis of the side chain (sum and difference bands) sizes W and L from
// the interval between low-frequency onsets.
//
// prepare allocates (and reports memory exhaustion as a sentence); every
// other call is real-time safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zent::dsp {

class CompLookAhead {
 public:
  bool prepare(double rate, std::string& error);
  // The heap bytes prepare holds at a rate.
  static size_t bytesFor(double rate);
  void reset();

  // One sample of onset analysis of the filtered side chain; advances the
  // sample clock and steps W and L.
  void analyse(double left, double right);
  // Smoothed gain reduction (dB) of a channel (0 or 1) for reduction g.
  double smooth(int channel, double g);

  // The clock, window and length as analyse leaves them after a sample:
  // expiry is now - W, the newest time the window no longer holds.
  struct Step {
    double now, expiry, inverseL;
    int l;
  };
  // analyse over n samples, each one's step into steps.
  void analyseChunk(const double* left, const double* right, int n, Step* steps);
  // smooth over n reductions of a channel, in place, each under its step
  // (as analyse of the sample and then smooth would give).
  void smoothChunk(int channel, double* g, const Step* steps, int n);
  // smoothChunk of both channels under the same steps, the two in one loop
  // (their chains, independent, overlap).
  void smoothChunks(double* g0, double* g1, const Step* steps, int n);

  // smooth one sample at a time inside another loop (defined inline in
  // comp_lookahead_step.h): runOf takes a channel's deque and sums into
  // locals, smoothStep smooths g under its step, keep stores them back.
  struct Run;
  Run runOf(int channel);
  double smoothStep(Run& r, double g, const Step& s) const;
  void keep(const Run& r, int channel);

  bool active(int channel) const { return channels_[channel].active; }
  // Whether the four band filter states are exactly zero.
  bool bandsSettled() const { return o_.s1 == 0.0 && o_.s2 == 0.0 && o_.s3 == 0.0 && o_.s4 == 0.0; }
  // Channel 1 takes channel 0's whole state.
  void copyChannel0To1() { channels_[1] = channels_[0]; }

  double window() const { return o_.w; }
  double length() const { return o_.l; }

 private:
  // The onset analysis: the sample clock, the band filters and envelopes,
  // and W and L.
  struct Onsets {
    double now = 0;
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    double e1 = 0, e2 = 0, e3 = 0;
    double w = 0, l = 1, inverseL = 1;
  };
  // A band's onset flag, the time of its latest onset, and the window and
  // length that the interval before it gives; only an onset or the flag's
  // fall changes them.
  struct Band {
    double flag = 0, time = -1e15, w = 0, l = 0;
  };
  struct Channel {
    // deque of (value, time), mask J - 1; the values from kMirrored places
    // on, the last kMirrored places mirrored before them, and NaN at the
    // places below the front when counted_
    std::vector<double> values, times;
    int head = 0, tail = 0;
    // the four running sums at J positions, a position's four together:
    // the first and third, then the second and fourth
    std::vector<double> sums;
    int p = 0;
    int quiet = 0;
    bool active = false;
    bool unordered = true;  // a NaN may be in the deque, or not counted_
  };
  // the values below the back that smoothStep compares at once, and the
  // value at the places below the front (when counted_)
  static constexpr int kBelow = 8, kMirrored = 2 * kBelow;
  static constexpr double kGone = std::numeric_limits<double>::quiet_NaN();
  void put(double* values, int i, double v) const;
  void popBack(Run& r, double g) const;
  // The band filters, their envelopes and the onset flags, two bands to a
  // register.
  struct Lanes;
  Lanes lanesOf(const Onsets& a) const;
  static void keepLanes(const Lanes& b, Onsets& a);
  void onset(double now, Band& band) const;
  void onsets(double now, int moved);
  int bandsOver(Onsets& a, const double* left, const double* right, int n, int* at, int* moved) const;
  // bandsOver with AVX2 (only where the processor has it), the same values.
  int bandsOverAvx2(Onsets& a, const double* left, const double* right, int n, int* at, int* moved) const;
  void windowsOver(Onsets& a, int n, const int* at, const int* moved, int count, Step* steps);
  // W and L's targets as the bands' records give them at a time, and the
  // last time they hold to without an onset (a recent band's ageing).
  struct Targets {
    double w, l, until;
  };
  Targets targetsAt(double now) const;
  void windowsToward(Onsets& a, const Targets& t, int n, Step* steps) const;
  static Step stepOf(const Onsets& a) { return {a.now, a.now - a.w, a.inverseL, static_cast<int>(a.l)}; }

  double wDefault_ = 0, wMax_ = 0, wLong_ = 0, tRecent_ = 0, lMin_ = 1;
  double bandAlpha_ = 0, envelopePole_ = 0;
  int capacity_ = 0, mask_ = 0;
  int mirroredFrom_ = 0;  // capacity_ - kMirrored, the first place mirrored below the ring
  std::size_t sumsMask_ = 0;  // 4 capacity_ - 1
  // Whether smoothStep counts the values leaving the deque's back at once:
  // it needs room for the values it compares and the NaN below the front,
  // and a deque that never empties.
  bool counted_ = false;
  // 1 / l and l for every length L can take (the whole numbers up to the
  // longest of its targets), laid out as a Step's last two fields, so one
  // store writes both
  struct Length {
    double inverse;
    int64_t l;
  };
  std::vector<Length> lengths_;

  Onsets o_;
  std::array<Band, 2> bands_;
  std::array<Channel, 2> channels_;
};

}  // namespace zent::dsp
