// The second half of a planned frame: the edit in force, the note decision,
// the correction curve, the vibrato treatment, the added vibrato and noise,
// and the values written into the frame rings. Called by planFrame once the
// frame's pitch analysis is done. No allocation.
#pragma once

namespace zent::tune::main {

class TuneCore;

// What the analysis half hands over for voiced frame c at time t.
struct FrameFacts {
  double c = 0, t = 0;
  double clarity = 0;     // the frame's block clarity
  double detected = 0;    // estPitch of the frame
  double means[3]{};      // M(c), M(c - frames8ms), 3-frame means of the median
  bool meansValid = false;
};

// The edit in force at frame time t: the newest retained edit not after
// t - frameHop, else the oldest retained one.
void readEditInForce(TuneCore& core, double t);

void decideVoicedFrame(TuneCore& core, const FrameFacts& facts);

// An unvoiced frame: the correction goes after 0.25 s without voice.
void writeUnvoicedFrame(TuneCore& core, double c, double t, double clarity);

}  // namespace zent::tune::main
