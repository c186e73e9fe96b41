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
#include <string>
#include <vector>

namespace zent::dsp {

class CompLookAhead {
 public:
  bool prepare(double rate, std::string& error);
  void reset();

  // One sample of onset analysis of the filtered side chain; advances the
  // sample clock and steps W and L.
  void analyse(double left, double right);
  // Smoothed gain reduction (dB) of a channel (0 or 1) for reduction g.
  double smooth(int channel, double g);

  // The clock, window and length as analyse leaves them after a sample.
  struct Step {
    double now, w, inverseL;
    int l;
  };
  // analyse over n samples, each one's step into steps.
  void analyseChunk(const double* left, const double* right, int n, Step* steps);
  // smooth over n reductions of a channel, in place, each under its step
  // (as analyse of the sample and then smooth would give).
  void smoothChunk(int channel, double* g, const Step* steps, int n);

  bool active(int channel) const { return channels_[channel].active; }
  // Whether the four band filter states are exactly zero.
  bool bandsSettled() const { return o_.s1 == 0.0 && o_.s2 == 0.0 && o_.s3 == 0.0 && o_.s4 == 0.0; }
  // Channel 1 takes channel 0's whole state.
  void copyChannel0To1() { channels_[1] = channels_[0]; }

  double window() const { return o_.w; }
  double length() const { return o_.l; }
  double windowDefault() const { return wDefault_; }
  double windowLong() const { return wLong_; }
  double windowMax() const { return wMax_; }
  double lengthMin() const { return lMin_; }

 private:
  // The onset analysis: the sample clock, the band filters and envelopes,
  // each band's onset flag, time, window and length, and W and L.
  struct Onsets {
    double now = 0;
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    double e1 = 0, e2 = 0, e3 = 0;
    double f1 = 0, f2 = 0;
    double t1 = -1e15, t2 = -1e15;
    double w1 = 0, l1 = 0, w2 = 0, l2 = 0;
    double w = 0, l = 1, inverseL = 1;
  };
  struct Channel {
    std::vector<double> values, times;  // deque of (value, time), mask J - 1
    int head = 0, tail = 0;
    std::vector<double> sums;  // four sections of J
    int p = 0;
    int quiet = 0;
    bool active = false;
  };
  void onset(const Onsets& a, double s, double e, double& flag, double& time, double& w, double& l) const;
  void analyseOn(Onsets& a, double left, double right) const;
  // A channel's deque and sums in locals, the newest sums at hand.
  struct Run;
  Run runOf(Channel& c) const;
  void keep(const Run& r, Channel& c) const;
  double smoothStep(Run& r, double g, const Step& s) const;
  static Step stepOf(const Onsets& a) { return {a.now, a.w, a.inverseL, static_cast<int>(a.l)}; }

  double wDefault_ = 0, wMax_ = 0, wLong_ = 0, tRecent_ = 0, lMin_ = 1;
  double bandAlpha_ = 0, envelopePole_ = 0;
  int capacity_ = 0, mask_ = 0;

  Onsets o_;
  std::array<Channel, 2> channels_;
};

}  // namespace zent::dsp
