// The low-cut (high-pass) and high-cut (low-pass) sections of the stereo
// wet path of the reverb and the echo, Q 1/sqrt(2). Engine class 1 uses the
// cookbook designs, made when the frequency or the class changes; classes
// 2 and 3 use the matched designs, made on the first reading and then once
// per block that runs (redesign), so a change there takes effect at the
// next running block. Outside the first reading a new design glides over
// 128 samples. Real-time safe.
#pragma once

#include <limits>

#include "engine/processors/space/ramped_section.h"

namespace zent::dsp {

struct CutFilters {
  RampedSection low[2];   // left, right
  RampedSection high[2];
  double lowFrequency = std::numeric_limits<double>::quiet_NaN();  // last designed for
  double highFrequency = std::numeric_limits<double>::quiet_NaN();
  int lowClass = 0;
  int highClass = 0;
  int pending = 0;  // bit 0 low-cut, bit 1 high-cut: classes 2 and 3 design at the next block

  // Takes the clamped frequencies at a parameter reading.
  void read(double lowCut, double highCut, int engineClass, bool first, double rate);
  // Classes 2 and 3, once per running block: the matched designs again, a
  // glide for each pending change.
  void redesign(double rate);
  // Every glide at its end.
  void snap();
  // Designs are made again at the next reading (after a change of rate).
  void forget();
  // No glide running, no design pending and every state at most 1e-20.
  bool settled() const;
  void clear();
  double run(int channel, double x) { return high[channel].run(low[channel].run(x)); }
};

}  // namespace zent::dsp
