// Periods a device's clock shows late, from the device's own position.
//
// An audio server's ALSA plug-in (JACK's, PipeWire's) passes no xrun up
// when a cycle of the server goes by without the engine's audio: the hole
// is heard, yet every transfer succeeds. What shows it is the device's
// position (the frames it has played: frames handed to it less its delay)
// falling behind the steady clock. LatePeriods compares the two at each
// look: the lag (steady-clock frames since the origin less the position)
// keeps a floor, the least lag seen, which a device that plays every cycle
// never exceeds by a whole unit (the device's position moves in steps of at
// most a unit: the period, or the server's cycle when that is longer and the
// position moves in its steps). Each whole unit beyond the floor (less an
// eighth, for where the looks fall in the cycle) is a late period, counted
// once: the floor then moves up by what was counted. A
// device whose clock runs slower than the steady clock lets the floor creep
// up by 1/1024 of the excess per look (up to about 1000 ppm).
//
// Real time: plain arithmetic on the device thread; no allocation, no lock.
#pragma once

#include <cstdint>

namespace zent::engine::live {

class LatePeriods {
 public:
  // Starts over (at start and after every restart of the PCM): the looks
  // of the first `warmupNs` after the origin, and at least the first 8,
  // count nothing (a server's stream settles into its cycle while it
  // starts); the floor is the least lag after them.
  void reset(int period, int rate, int64_t originNs, int64_t warmupNs = kWarmupNs);

  static constexpr int64_t kWarmupNs = 500000000;

  // One look at the device's position `played` (frames) at steady time
  // `nowNs`; returns the late periods found since the last look.
  int look(int64_t nowNs, int64_t played);

  // Past the warm-up looks since the last reset.
  bool warm() const { return warm_; }

  // The unit a late period is counted in: the period, or the device's
  // smallest step when its position moves in larger ones.
  int unit() const;

 private:
  int period_ = 0;
  double rate_ = 0.0;
  int64_t origin_ = 0;
  int64_t warmupNs_ = 0;
  int64_t looks_ = 0;
  bool warm_ = false;
  bool known_ = false;
  double floor_ = 0.0;
  int64_t lastPlayed_ = 0;
  int64_t step_ = 0;  // the smallest move of the position seen, 0 before one
};

}  // namespace zent::engine::live
