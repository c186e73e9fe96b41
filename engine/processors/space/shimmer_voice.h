// A pitch-shifting feedback voice of the reverb, one per channel: the
// incoming signal plus the voice's own fed-back output is written into a
// delay line that two read heads, half a grain apart, sweep at a rate set
// by the pitch ratio, each weighted by a sin^2 window. The sum is
// high-passed at 150 Hz and low-passed at 7 kHz (one pole each) and added
// to the signal scaled by the shimmer amount. In the splice-searching form
// a head that restarts lands where its signal best matches the other
// head's (findSpliceOffset).
//
// prepare allocates; run is real-time safe.
#pragma once

#include "engine/processors/space/delay_line.h"

namespace zent::dsp {

// What both channels' voices share: lengths and filter coefficients of the
// rate, and the pitch ratio and feedback of the parameters.
struct ShimmerSettings {
  int grain = 1920;       // N: samples per sweep of a head, 40 ms
  int longLength = 4800;  // 100 ms
  int radius = 576;       // splice search radius
  int window = 576;       // splice search window
  double k150 = 0;
  double k7000 = 0;
  double ratio = 2.0;
  double feedback = 0.0;

  // Line size of each voice at this rate.
  static int64_t lineLength(double rate);
  // Lengths, search range and filter coefficients for the rate; lineSize is
  // the voices' ring size.
  void prepare(double rate, int32_t lineSize);
};

class ShimmerVoice {
 public:
  // Sizes and clears the line; phase, filters and offsets restart.
  void prepare(double rate);
  // Clears the line and every state.
  void reset();

  // Runs the voice on n samples of signal in place, amount[k] scaling the
  // voice added to sample k. Raises peak to the largest magnitude written
  // into the line (a NaN wins).
  void run(const ShimmerSettings& settings, bool splice, double* signal, const double* amount,
           int n, double& peak);

  // Clears the filter states (a voice at rest).
  void settle() { c = d = 0; }
  int32_t lineSize() const { return line.size; }

 private:
  DelayLine line;
  double phase = 0;
  double c = 0;  // high-pass state
  double d = 0;  // low-pass state: the voice
  double offset0 = 0;
  double offset1 = 0;
};

}  // namespace zent::dsp
