// The correction core of the main pitch corrector: everything that runs per
// input sample. A call of correctBlock consumes a block (or a piece of one)
// and writes the same number of output samples, which lag the input by the
// latency:
//   - input conditioning: low cut, transient guard (repairs clicks on the
//     delayed input), band split at 6 kHz (linear-phase FIR or an
//     eighth-order Linkwitz-Riley split);
//   - analysis: the live pitch detector, the pitch-mark tracker and the
//     control frames (the basic rules of engines 1 and 2, the frame planner
//     from engine 3);
//   - synthesis: the grain scheduler turns marks and frames into grains,
//     added into the work rings; from engine 9 a delay-line resampler takes
//     over in the plain live setting;
//   - output assembly: grains normalised by their window weight, the
//     delayed dry signal blended in outside grain regions, level match,
//     output shaping, the high band, the repaired transients, the breath
//     gain and the mix with the delayed untouched input, rounded to single
//     precision.
//
// prepare() sizes everything (it allocates); correctBlock, resetAnalysis,
// applyDecode and filtersAtRest neither allocate nor lock.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/tune/main/basic_frames.h"
#include "engine/tune/main/frame_rings.h"
#include "engine/tune/main/geometry.h"
#include "engine/tune/main/live_detector.h"
#include "engine/tune/main/mark_history.h"
#include "engine/tune/main/mark_tracker.h"
#include "engine/tune/main/planner_state.h"
#include "engine/tune/main/settings.h"

namespace zent::tune::main {

// The grain stage's running values.
struct GrainState {
  double grainRunOn = 0, grainSegment = 0, lastStartedSegment = 0, deferMode = 0;
  double nextGrain = 0, grainPeriod = 0, grainMarkCursor = 0, grainMark = 0, grainOffsetBase = 0;
  double prevOutPitch = 0, shiftSign = 0;
  double regionGrains = 0, grainRegionStart = 1, grainRegionEnd = 0, lastGrainSpan = 0;
  double crossRegionStart = 1, crossRegionEnd = 0;
  double holdRef = 0, holdShift = 0, holdActive = 0, holdArmed = 0, holdGate = 0, holdGateTime = 0;
  double lowpass8[2]{}, lowpass30[2]{};  // spacing smoothers, restarted per region
  double consonantGrainOn = 0, nextConsonantGrain = 0;
  // The block handed to addGrain: at, source, scale, left, right, split, dc, gain.
  double block[8]{};
};

// The delay-line resampler of the plain live setting (engine 9 on).
struct ResamplerState {
  double resampleFade = 0, resampleDelay = 0, spliceDelay = 0, spliceLeft = 0, spliceLength = 0;
  double resampleRatio = 1, driftLimit = 0, driftOn = 0, midPower = 0;
};

// The transient guard (engine 4 on).
struct GuardState {
  double active = 0, repairStart = 0, releaseTime = -1e15, releaseLength = 0, period = 0, counter = 0;
  double combPeriod = 8, ec = 0, em = 0, ep = 0, ek = 0, peakHold = 0, cPrev = 0, midPrev = 0;
  double startThreshold = 0, startPeak = 0, quietRun = 0, lowRun = 0, lastEngine = -1;
  double holdDecay = 0;  // per-sample decay of the peak hold: exp(-0.5 / period)
};

// The output assembly's running values.
struct OutputState {
  double blockGainTarget = 1, blockGain = 1, dryBlend = 1;
  double dryPower = 0, wetPower = 0, levelGain = 1;
  double shapeState[16]{};
  double shapeEnergy[4]{};  // dry and wet high-band energies at 1500 and 3000 Hz
  double shapeGainA = 1, shapeGainB = 1;
  double mixNow = 1, mixStep = 0, mixRampLeft = 0;
  double repairedStart[64]{}, repairedEnd[64]{}, repairedHead = 0, repairedCount = 0;
};

// What a meter reading takes from the core at one output time.
struct MeterReading {
  FrameLook look;
  double autoClass = 5;  // the decided Auto voice type (5 undecided)
  double vibratoCycles = 0, vibratoRate = 0, vibratoDepth = 0;
  double fadeState = 1, targetCode = 0;  // the frame planner's, from engine 12 with "pro"
};

class TuneCore {
 public:
  TuneGeometry geometry;
  TuneSettings settings;
  DecodedNotes notes;
  DecodedFilters filters;

  // Sample-rate rings.
  std::vector<double> inputRingL, inputRingR, inputRingMid;  // delayRingSize
  std::vector<double> workRingA, workRingB, workRingC;       // workRingSize
  std::vector<uint16_t> workTags;                            // high-band weights, 8192 = 1
  std::vector<double> grainBufA, grainBufB, grainBufC;
  std::vector<double> grainTable, grainTable32;  // addGrain's kernel caches (16 and 32 taps), key last
  std::vector<float> splitRing0, splitRing1, splitRing2, splitRing3;  // low 0, low 1, high 0, high 1
  std::vector<float> auxRing0, auxRing1;        // untouched input, single precision
  std::vector<double> outAccum0, outAccum1;     // untouched input, double precision
  std::vector<float> shortRingA, shortRingB, shortRingC;  // transient guard history
  std::vector<double> firA, firB, firC, firWork;
  std::vector<double> lowCutOutL, lowCutOutR;  // 128 each
  unsigned delayRingMask = 0, workRingMask = 0, markRingMask = 0;

  // Fixed filters.
  BiquadCoeffs splitHigh[2]{};
  BiquadCoeffs shapeHp1500{}, shapeHp3000{};
  double shapeFirst1500[2]{}, shapeFirst3000[2]{};
  double splitState[32]{};
  double lowCutState[8]{};

  // Stages.
  LiveDetector detector;
  MarkHistory marks;
  MarkTracker tracker;
  FrameRings frames;
  BasicFrames basic;
  PlannerState planner;  // the frame planner of engines 3 and up
  FrameLook look;
  GrainState grain;
  ResamplerState resampler;
  GuardState guard;
  OutputState out;

  double inputClock = 0;  // input samples consumed since the analysis reset
  double outputTime = 0;  // time of the sample being output
  double aheadCursor = 0, frameCursor = 0;  // mark cursors of the frame planner

  // Sizes and designs everything for the geometry, then resets.
  void prepare(const TuneGeometry& g);
  // The heap bytes prepare(g) holds.
  static size_t bytesFor(const TuneGeometry& g);
  // Every running value to its start value; rings and filter states to 0.
  void resetAnalysis();
  // What a parameter decoding asks of the running state.
  void applyDecode(const DecodeEvents& events);
  // The mix jumps to its target (after a reset of the analysis).
  void settleMix() {
    out.mixNow = settings.mixTarget;
    out.mixRampLeft = 0;
  }
  // The frame at output time t and the analysis values a meter shows.
  void meterReading(double t, MeterReading& reading) const;

  // Consumes in0/in1[start .. start + count) (null = silence; in1 == in0
  // for a mono input) and writes out0/out1 at the same indices. No more
  // than 128 samples when the low cut is on.
  void correctBlock(const double* in0, const double* in1, double* out0, double* out1, int start, int count);

  // True when every band-split and output-shaping state is exactly 0.
  bool filtersAtRest() const;
  // The end of a block: output-shaping states not above 1e-30 become 0.
  void flushShapeState();

  // Whether a silent block may skip the core (besides the silence count):
  // no run, grain region, correction, ramp, breath gain, consonant or
  // filter state is left in motion.
  bool idleReady() const;
  // The clocks of `frames` skipped samples: input, decimation and block
  // clocks, the mark search and the frame counter.
  void advanceIdle(int frames);

  // The grain scheduler (one output sample at outputTime w).
  void scheduleGrains(double w);

 private:
  void lowCut(const double*& in0, const double*& in1, int start, int count);
  void refreshBlockRecord();
  void transientGuard(const double* in0, const double* in1, int start, int count);
  void guardSample(double t, double comb);
  void ringFirSplit(int count);
  void iirSplit(const double* in0, const double* in1, int start, int count);
  void analyseSample();
  void assembleOutput(double w, double& y0, double& y1);
  void shapeOutput(double x0, double x1, double dryL, double dryR, bool inside, double gain, double& y0, double& y1);
  void noteRepaired(double w);

  void startRun(double w);
  bool dryRunStarts(double w);
  void alignStart(double k, double from);
  void placeGrains(double w);
  void placeConsonantGrains(double w);
  void addCurrentGrain(int type);
  double levelGuard() const;
  void resampleStep(double w, double o0, double o1, double r0, double r1, double amp, double& y0, double& y1);
  double readPlannerFrames(double upTo);
};

// The frame planner of engines 3 and up: plans one control frame per call,
// false when none could be planned.
bool planFrame(TuneCore& core, bool force);

}  // namespace zent::tune::main
