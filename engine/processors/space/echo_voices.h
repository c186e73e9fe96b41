// The echo's transformed reads of a channel's delay line, crossfaded into
// the plain read by a per-sample amount:
// - the pitch voice: two heads half a grain apart whose delays sweep at a
//   rate set by the pitch ratio, each weighted by a sin^2 window; with
//   splicing a restarting head lands where it best matches the other head
//   (findSpliceOffset);
// - the reverse voice: two overlapping grains that read the line backwards,
//   each as long as the delay (at least 64 samples), weighted by sin^2.
// Both read with the four-point cubic reading at the write position of the
// sub-block start plus the sample's index. Real-time safe.
#pragma once

#include <cstdint>

#include "engine/processors/space/delay_line.h"

namespace zent::dsp {

// What both channels' pitch voices share.
struct EchoPitchSettings {
  double ratio = 1.0;  // 2^(semitones / 12)
  int grain = 1920;    // N: 40 ms
  bool splice = false;
  int radius = 576;
  int window = 576;
};

class EchoPitchVoice {
 public:
  // wet[i] += (voice - wet[i]) x amount[i] for the n samples of a sub-block
  // whose first sample is written at `start`; delays are the read delays.
  void run(const EchoPitchSettings& s, const DelayLine& line, int64_t start, const double* delays,
           const double* amount, double* wet, int n);

 private:
  double phase = 0;
  double offset0 = 0;
  double offset1 = 0;
};

class EchoReverseVoice {
 public:
  // Grain A from its start, grain B half a grain on, at `speed` (the pitch
  // ratio when pitch is on, else 1), each as long as the glided delay
  // allows.
  void setUp(double speed, int32_t lineSize, double glided);
  // wet[i] += (grains - wet[i]) x amount[i]; a grain that ends restarts at
  // `speed` and a length from `glided`.
  void run(const DelayLine& line, int64_t start, const double* amount, double* wet, int n,
           double speed, double glided);

 private:
  struct Grain {
    int position = 0;
    int length = 64;
    double speed = 1;
  };
  static int lengthFor(double speed, int32_t lineSize, double glided);
  Grain a, b;
};

}  // namespace zent::dsp
