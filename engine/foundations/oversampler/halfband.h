// Half-band FIR designs and the stage that doubles or halves a channel's rate.
//
// A design of half length n holds the 2n taps of the filter's non-trivial
// polyphase branch (a Kaiser-windowed sinc at the odd offsets), scaled to sum
// to 0.5 and exactly symmetric; the other branch is a single centre tap of
// 0.5, which the stage runs as a plain delay.
//
// Threads: a design is read-only; the two shared designs are built on first
// use under thread-safe static initialisation and kept until exit, so any
// thread may build stages from them. A stage is used by one thread at a time.
// Real time: constructing a stage allocates; upsample and downsample neither
// allocate nor lock, and run all filtering through the half-band kernels.
#pragma once

#include <vector>

namespace zent::dsp {

struct HalfbandDesign {
  int n = 0;                  // half length; the branch has 2n taps
  std::vector<double> taps;  // 2n coefficients, symmetric, summing to 0.5
};

// The Kaiser-windowed half-band branch for half length n and window beta.
// n <= 0 (or no memory for the taps) gives an empty design.
HalfbandDesign designHalfband(int n, double beta);

// The shared designs: n = 40, beta 11 (base rate to 2x) and n = 9, beta 12
// (every step above 2x).
const HalfbandDesign& halfbandDesign40();
const HalfbandDesign& halfbandDesign9();

// One channel's rate step. Up and down keep separate histories, so one stage
// may serve both directions. The design must outlive the stage.
class HalfbandStage {
 public:
  explicit HalfbandStage(const HalfbandDesign& design);

  // x: n samples in; y: 2n samples out. Even outputs are the filtered branch
  // doubled, odd outputs the input delayed by half - 1 samples: the stage
  // delays by 2 * half - 1 samples at the output rate. scratchIn holds at least
  // n + 2 * half - 1 doubles, scratchOut at least n.
  void upsample(const double* x, int n, double* y, double* scratchIn, double* scratchOut);

  // This stage's upsample and then next's on its 2n outputs (y: 4n samples),
  // leaving both histories as those two calls do; in one pass where the
  // kernels allow it. mid holds 2n doubles for the two-call form; scratchIn
  // and scratchOut as large as both calls need them.
  void upsampleThrough(HalfbandStage& next, const double* x, int n, double* y, double* mid, double* scratchIn,
                       double* scratchOut);

  // upsampleThrough of this stage and next on x and of other and otherNext
  // (the same designs) on xOther in one pass, written interleaved and
  // scaled as halfbandUpTwiceBoth gives it (y: 8n samples). Where the
  // kernels do not take the shapes, returns false and leaves every history
  // as it was. scratch, scratchOther: n + 2 * half - 1 doubles each.
  bool upsampleThroughBoth(HalfbandStage& next, HalfbandStage& other, HalfbandStage& otherNext, const double* x,
                           const double* xOther, int n, const double* scale, const double* then, double* y,
                           double* scratch, double* scratchOther);

  // filtered, delayed: the two phases of the high-rate signal, n samples
  // each; y: n samples out (may not alias the phases). Scratch as for
  // upsample.
  void downsample(const double* filtered, const double* delayed, int n, double* y, double* scratchIn,
                  double* scratchOut);

  // downsample in two steps, for callers that write the filtered phase
  // themselves: downLine copies the down history to the front of line
  // (scratchIn as for downsample) and returns where the n filtered samples
  // go; downsampleLine then gives what downsample gives for them.
  double* downLine(double* line) const;
  void downsampleLine(double* line, const double* delayed, int n, double* y, double* scratchOut);

  // This stage's down over 2n samples, then next's over the n it gives:
  // next's filtered phase is carry and the odd outputs, its delayed phase the
  // even ones; y: n samples. In one pass, with both phases given in runs as
  // halfbandDownTwice takes them, where downsampleThroughTakes says so;
  // otherwise returns false and touches nothing.
  bool downsampleThroughTakes(const HalfbandStage& next, int n) const;
  bool downsampleThrough(HalfbandStage& next, double* filtered, double* delayed, int n, double* y);

  // downsampleThrough of this stage and next and of other and otherNext (the
  // same designs) in one pass, the phases of both channels side by side as
  // halfbandDownTwiceBoth takes them; y and yOther: n samples each. Where
  // downsampleThroughBothTakes says no, returns false and touches nothing.
  bool downsampleThroughBothTakes(const HalfbandStage& next, int n) const;
  bool downsampleThroughBoth(HalfbandStage& next, HalfbandStage& other, HalfbandStage& otherNext, double* filtered,
                             double* delayed, int n, double* y, double* yOther);

  // Zeroes both histories, the delay and the carry; keeps the design.
  // Real-time safe.
  void clear();

  // The last sample of the previous block's 4x-to-2x output, read by the
  // oversampler's shifted re-split.
  double carry = 0.0;

 private:
  // The up filter's input line in scratch: the up history, then x's n
  // samples; and the history it leaves, the line's last tapCount - 1.
  void upLine(const double* x, int n, double* scratch) const;
  void keepUpHistory(const double* scratch, int n);

  int half_ = 0;
  int tapCount_ = 0;
  const double* coefficients_ = nullptr;
  std::vector<double> upHistory_;    // the last tapCount - 1 inputs, oldest first
  std::vector<double> downHistory_;  // the same for the filtered phase
  std::vector<double> downDelay_;    // the last half samples of the delayed phase
};

}  // namespace zent::dsp
