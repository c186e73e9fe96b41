// "zent-comp": a stereo feed-forward compressor with look-ahead, an optional
// external key (input 1), side-chain filters, several detector and
// ballistics laws (models and timing modes), an optional oversampled
// character stage, makeup, dry/wet mix and output gain. Meters four values:
// largest gain reduction, channel 0's gain reduction, input and output peak.
//
// The processed signal is delayed by the look-ahead plus the oversampling
// chain (88 samples, one more at engine levels 2-5); the side chain is not,
// so the detector runs ahead of the audio it controls.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/run_wide.h"
#include "engine/foundations/maths/ring_copy.h"
#include "engine/foundations/maths/vector_maths.h"
#include "engine/processors/channel/comp_character.h"
#include "engine/processors/channel/comp_detector.h"
#include "engine/processors/channel/comp_gain.h"
#include "engine/processors/channel/comp_lookahead.h"
#include "engine/processors/channel/comp_lookahead_line.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBig = 1e308;
constexpr double kDb = 8.685889638065035;  // dB per neper
constexpr double kSilentLevel = -179.99999999999997;

enum : int {
  kModel, kPre, kThresh, kRatio, kKnee, kAttack, kRelease, kAuto, kMakeup, kOut,
  kMix, kLink, kRms, kHpf, kKey, kListen, kRange, kDrive, kLook, kMode,
  kHold, kLpf, kTiming, kEngine, kScf, kScg, kScq, kChar, kCmem,
};

constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr ParameterSpec kCompParameters[] = {
    {"model", 0.0, 0.0, kCont, -kBig, kBig},
    {"pre", 0.0, 0.0, kCont, -kBig, kBig},
    {"thresh", -18.0, -18.0, kCont, -kBig, kBig},
    {"ratio", 4.0, 4.0, kCont, 1.0, 100.0},
    {"knee", 6.0, 6.0, kCont, 0.0, 30.0},
    {"attack", 10.0, 10.0, kCont, 0.005, kBig},
    {"release", 120.0, 120.0, kCont, 2.0, kBig},
    {"auto", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"makeup", 0.0, 0.0, kCont, -kBig, kBig},
    {"out", 0.0, 0.0, kCont, -kBig, kBig},
    {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
    {"link", 1.0, 1.0, kCont, 0.0, 1.0},
    {"rms", 0.0, 0.0, kCont, 0.0, 1.0},
    {"hpf", 20.0, 20.0, kCont, -kBig, kBig},
    {"key", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"listen", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"range", 0.0, 0.0, kCont, 0.0, kBig},
    {"drive", 0.0, 0.0, kCont, 0.0, 1.0},
    {"look", 0.0, 0.0, kCont, 0.0, 20.0},
    {"mode", 0.0, 0.0, kCont, -kBig, kBig},
    {"hold", 0.0, 0.0, kCont, 0.0, 500.0},
    {"lpf", 20000.0, 20000.0, kCont, -kBig, kBig},
    {"timing", 0.0, 0.0, kCont, -kBig, kBig},
    {"engine", 1.0, 1.0, kCont, -kBig, kBig},
    {"scf", 1000.0, 1000.0, kCont, 20.0, 20000.0},
    {"scg", 0.0, 0.0, kCont, -24.0, 24.0},
    {"scq", 1.0, 1.0, kCont, 0.1, 10.0},
    {"char", 0.0, 0.0, kCont, -kBig, kBig},
    {"cmem", 1.0, 1.0, kCont, 0.0, 2.0},
};

// Timing rows selected by "mode" (model 0 only; other models use row 0).
struct ModeRow {
  double attack;
  double release;
  double releaseBase;
  double releaseSpan;
  double rmsFloor;
  bool upward;
};
constexpr ModeRow kCompModeTable[6] = {
    {1.0, 1.0, 0.4, 1.6, 0.0, false}, {1.6, 1.0, 0.5, 2.0, 0.35, false}, {2.5, 0.6, 0.3, 0.9, 0.0, false},
    {1.0, 1.6, 0.5, 2.5, 0.4, false}, {1.0, 1.0, 0.4, 1.6, 0.3, true},   {3.0, 2.0, 0.6, 1.9, 0.6, false},
};

constexpr int kChunk = CompCharacter::kChunk;
// The delay line holds the longest look-ahead plus the output path delay.
constexpr int kLineLength = 8192;
constexpr int kFarthestRead = 89;  // the dry signal's read past the look-ahead, at engine levels 2-5
constexpr int kMaxLook = 4095;
constexpr int kRingMask = 255;
constexpr int kDetectorDelay = CompDetector::kDelay;
constexpr int kIdleAfter = 4096;
constexpr int kRampLength = 128;
constexpr double kRampStep = 1.0 / kRampLength;
constexpr double kDriveFloor = 1e-12;  // keeps the tanh drive's radicand positive
// The stages' state depends on their last 176 inputs only (stage A's history
// of 79, stage B's of 17 at twice the rate, and the filtered phases on the
// way down), so running the last 200 inputs again rebuilds it exactly.
constexpr int kRebuild = 200;
constexpr int kLevelOneLag = 44;  // the character stage reads the rings 44 samples back at level 1

// A value read through the ECMAScript unsigned conversion as a signed index.
int signedIndex(double v, int high) {
  const int i = static_cast<int32_t>(maths::toUint32(v));
  return std::clamp(i, 0, high);
}

double dbGain(double db) { return std::pow(10.0, db / 20.0); }

int engineLevel(double e) {
  if (e >= 4.5) return 5;
  if (e >= 3.5) return 4;
  if (e >= 2.5) return 3;
  if (e >= 1.5) return 2;
  return 1;
}

int lookSamples(double lookMs, double rate) {
  return static_cast<int>(std::min<double>(kMaxLook, std::floor(lookMs / 1000.0 * rate + 0.5)));
}

// The n values of a ring from position start on: in the ring itself where
// they do not wrap, else copied into scratch.
const double* ringSpan(const double* ring, int start, int n, double* scratch) {
  const int k = start & kRingMask;
  if (k + n <= kRingMask + 1) return ring + k;
  copyOutOfRing(ring, kRingMask + 1, k, scratch, n);
  return scratch;
}

// The n values of in into a ring from position start on (wrapping).
void toRing(const double* in, int start, int n, double* ring) {
  copyIntoRing(in, n, ring, kRingMask + 1, start & kRingMask);
}

// The newest positions of a ring (count of them, up to the ring's size)
// that all hold one value and were left unwritten while it stayed.
struct SteadyRun {
  uint64_t bits = 0;
  int count = 0;

  // Takes n more positions of value v; false (taking none) when the run
  // holds another value, which fill must first write.
  bool extend(double v, int n) {
    const uint64_t b = std::bit_cast<uint64_t>(v);
    if (count > 0 && b != bits) return false;
    bits = b;
    count = std::min(count + n, kRingMask + 1);
    return true;
  }
  double value() const { return std::bit_cast<double>(bits); }
  // Writes the run into its places before position next of the ring; it
  // goes on.
  void store(std::vector<double>& ring, int next) const {
    const double v = value();
    for (int j = 1; j <= count; ++j) ring[static_cast<size_t>((next - j) & kRingMask)] = v;
  }
  // Writes the run and ends it.
  void fill(std::vector<double>& ring, int next) {
    store(ring, next);
    count = 0;
  }
};

// What m = std::max({m, a[l], b[l]}) for l = 0..n-1 leaves from m = most.
// maxpd(x, m) is that step, so a NaN among the values never wins and a NaN
// most stays; two lanes share the work, which is exact unless the largest is
// a zero, whose sign the first zero in order decides.
double largestOf(double most, const double* a, const double* b, int n) {
  __m128d m = _mm_set1_pd(most);
  int l = 0;
  for (; l + 2 <= n; l += 2) {
    m = _mm_max_pd(_mm_loadu_pd(a + l), m);
    m = _mm_max_pd(_mm_loadu_pd(b + l), m);
  }
  for (; l < n; ++l) {
    m = _mm_max_pd(_mm_set1_pd(a[l]), m);
    m = _mm_max_pd(_mm_set1_pd(b[l]), m);
  }
  const double r = _mm_cvtsd_f64(_mm_max_pd(_mm_unpackhi_pd(m, m), m));
  if (r != 0.0 || most == 0.0) return r == 0.0 ? most : r;
  for (l = 0; l < n; ++l) {
    if (a[l] == 0.0) return a[l];
    if (b[l] == 0.0) return b[l];
  }
  return r;
}

using Four = double __attribute__((vector_size(32)));
using FourBits = uint64_t __attribute__((vector_size(32)));

// The type of the values a pass works on (double, or Four).
template <typename Ref>
using Lanes = std::remove_cvref_t<Ref>;

// The values from p on into v: one, or four (v a Four; taken by reference,
// which keeps a 32-byte vector out of the portable form's calling convention).
template <typename T>
[[gnu::always_inline]] inline void load(T& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

// A smoothed value over a chunk: its values, or (values null) one value
// throughout.
struct Span {
  const double* values;
  double steady;
};

// The value of span at m into v: one, or four (v a Four).
template <typename T>
[[gnu::always_inline]] inline void load(T& v, const Span& span, int m) {
  if (span.values != nullptr) {
    load(v, span.values + m);
  } else if constexpr (std::is_same_v<T, double>) {
    v = span.steady;
  } else {
    v = T{span.steady, span.steady, span.steady, span.steady};
  }
}

// What a pass wrote: the largest magnitude (each step m = v > m ? v : m,
// as maths::largestMagnitude takes it, so the order does not matter) and
// whether an exponent was all ones (bit 63 of carry, as takeNonFinite sets it).
struct Scan {
  double peak;
  uint64_t carry;
  bool finite() const { return (carry >> 63) == 0; }
};

// The n values value(y, m) gives (y a double, or Four for m..m+3) into to,
// each taken into scan.
template <typename Value>
[[gnu::always_inline]] inline void scanInto(double* to, int n, Scan& scan, const Value& value) {
  constexpr uint64_t kMagnitude = 0x7fffffffffffffffull;
  const FourBits magnitude = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};
  // A broadcast by a sum, which spares GCC's TSan build a false warning
  // that the lanes may be uninitialised; the peaks are 0 or magnitudes
  // (never -0), which 0 + x keeps as they are.
  Four peaks = Four{} + scan.peak;
  FourBits carries = {};
  int m = 0;
  for (; m + 4 <= n; m += 4) {
    Four y;
    value(y, m);
    std::memcpy(to + m, &y, sizeof y);
    const FourBits bits = reinterpret_cast<FourBits>(y);
    takeNonFinite(carries, bits);
    const Four v = reinterpret_cast<Four>(bits & magnitude);
    peaks = v > peaks ? v : peaks;
  }
  double peak = peaks[0];
  for (int k = 1; k < 4; ++k) peak = peaks[k] > peak ? peaks[k] : peak;
  uint64_t carry = scan.carry | carries[0] | carries[1] | carries[2] | carries[3];
  for (; m < n; ++m) {
    double y;
    value(y, m);
    to[m] = y;
    takeNonFinite(carry, std::bit_cast<uint64_t>(y));
    const double v = std::fabs(y);
    peak = v > peak ? v : peak;
  }
  scan = {peak, carry};
}

// The character stage's per-sample drive and coefficient laws.
struct RingLaw {
  double coupling;
  double amount;
  bool oversampled;
};

// The tanh drive sqrt(max((0.01 g + 0.02) base, floor)), base 6 max(dv,
// 1e-6) when oversampled and 6 otherwise, and the polynomial coefficient
// (coupling g + 1) (amount dv) of n reductions g (the radicand is never
// negative).
void ringValuesGeneric(const RingLaw& law, const double* g, const double* dv, int n, double* drive, double* coef) {
  for (int l = 0; l < n; ++l) {
    const double base = law.oversampled ? 6.0 * std::max(dv[l], 1e-6) : 6.0;
    drive[l] = std::sqrt(std::max((0.01 * g[l] + 0.02) * base, kDriveFloor));
    coef[l] = (law.coupling * g[l] + 1.0) * (law.amount * dv[l]);
  }
}

// The same four at a time; std::max(x, floor) is maxpd with the floor first.
__attribute__((target("avx2"))) void ringValuesAvx2(const RingLaw& law, const double* g, const double* dv, int n,
                                                    double* drive, double* coef) {
  using W = __m256d;
  const W hundredth = _mm256_set1_pd(0.01), offset = _mm256_set1_pd(0.02), floor = _mm256_set1_pd(kDriveFloor);
  const W six = _mm256_set1_pd(6.0), least = _mm256_set1_pd(1e-6), one = _mm256_set1_pd(1.0);
  const W coupling = _mm256_set1_pd(law.coupling), amount = _mm256_set1_pd(law.amount);
  int l = 0;
  for (; l + 4 <= n; l += 4) {
    const W gv = _mm256_loadu_pd(g + l), d = _mm256_loadu_pd(dv + l);
    const W base = law.oversampled ? _mm256_mul_pd(six, _mm256_max_pd(least, d)) : six;
    const W radicand = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(hundredth, gv), offset), base);
    _mm256_storeu_pd(drive + l, _mm256_sqrt_pd(_mm256_max_pd(floor, radicand)));
    _mm256_storeu_pd(coef + l, _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(coupling, gv), one), _mm256_mul_pd(amount, d)));
  }
  ringValuesGeneric(law, g + l, dv + l, n - l, drive + l, coef + l);
}

void ringValues(const RingLaw& law, const double* g, const double* dv, int n, double* drive, double* coef) {
  if (kernelsAvx2()) {
    ringValuesAvx2(law, g, dv, n, drive, coef);
  } else {
    ringValuesGeneric(law, g, dv, n, drive, coef);
  }
}

// The channels' detector values tA and tB into the linked values each
// channel's level is taken from, in place: t (1 - link) + max(tA, tB) link
// + 1e-9, four samples at a time as maths::largestMagnitude takes them
// (std::max(a, b) is a < b ? b : a).
[[gnu::always_inline]] inline void linkLevels(double* tA, double* tB, int n, double link) {
  using Four = double __attribute__((vector_size(32)));
  const Four share = {1.0 - link, 1.0 - link, 1.0 - link, 1.0 - link}, linked = {link, link, link, link};
  const Four floor = {1e-9, 1e-9, 1e-9, 1e-9};
  int l = 0;
  for (; l + 4 <= n; l += 4) {
    Four a, b;
    std::memcpy(&a, tA + l, sizeof a);
    std::memcpy(&b, tB + l, sizeof b);
    const Four common = (a < b ? b : a) * linked;
    const Four linkedA = a * share + common + floor, linkedB = b * share + common + floor;
    std::memcpy(tA + l, &linkedA, sizeof linkedA);
    std::memcpy(tB + l, &linkedB, sizeof linkedB);
  }
  for (; l < n; ++l) {
    const double common = std::max(tA[l], tB[l]) * link;
    tA[l] = tA[l] * (1.0 - link) + common + 1e-9;
    tB[l] = tB[l] * (1.0 - link) + common + 1e-9;
  }
}

// The per-sample values handed from one pass of a chunk to the next. They
// live on the stack of process, which every instance shares, so that a mix
// of many compressors keeps them in the nearest cache.
struct ChunkArrays {
  std::array<double, kChunk> inL, inR, keyL, keyR;  // the chunk's input, non-finite samples as 0
  std::array<double, kChunk> stageInL, stageInR, stageOutL, stageOutR, dryL, dryR, listenL, listenR;
  std::array<double, kChunk> outA, makeupA, preA, mixA, driveA, thresholdA;
  std::array<double, kChunk> levelA, levelB, powerL, powerR, targetA, targetB, gainA, gainB;
  std::array<double, kChunk> ringP, ringGL, ringGR, unheard, scaledL, scaledR;
  bool wetOnly;  // every mix value of the chunk is 1 or more: the output is the wet signal alone
  bool driveSteady;       // every drive value of the chunk is the same
  Span out, makeup, mix;  // in outA, makeupA and mixA while they glide
  // Where the chunk's output goes (a single output takes the right channel;
  // the left one goes to unheard, to be metered), and the stage's output:
  // there too where it is the wet signal, worked into the output in place,
  // else in stageOutL and stageOutR.
  double *toL, *toR, *shapedL, *shapedR;
  // The values the chunk keeps in rings (the pre gain, the stage's inputs
  // and the reductions), made in the rings themselves where the chunk's
  // positions do not wrap, else in preA, stageIn and gain (Comp::slotOf);
  // channel 1's reductions are channel 0's while shared.
  double *pre, *stageL, *stageR, *reductionsA, *reductionsB;
  // The scaled input (the stage's inputs where the line gives back what it
  // is given), and the side chain (the key or the scaled input, or listen
  // when filtered).
  double *scaledInL, *scaledInR;
  const double *sideL, *sideR;
  // The dry signal: in dryL and dryR, or where the line holds it.
  const double* dry[2];
};

// One side-chain filter for both channels, with its coefficient ramp.
struct SideFilter {
  // What every block asks of a filter, whether it runs or ramps, in one
  // cache line; the rest is read only while it does.
  bool active = false;
  int count = 0;
  std::array<double, 3> designed{kNaN, kNaN, kNaN};
  std::array<double, 5> current{1.0, 0.0, 0.0, 0.0, 0.0}, target{}, step{};
  std::array<Section, 2> channels;

  // Takes a new design: ramped when the filter was already active, else at once.
  void take(const double* design, bool wasActive) {
    for (int i = 0; i < 5; ++i) target[i] = design[i];
    if (wasActive) {
      current = channels[0].c;
      for (int i = 0; i < 5; ++i) step[i] = (target[i] - current[i]) * kRampStep;
      count = kRampLength;
    } else {
      current = target;
      count = 0;
      for (Section& s : channels) s.c = target;
    }
  }
  // Updates activity and designs when the values differ from the last design.
  template <typename Design>
  void refresh(bool nowActive, const std::array<double, 3>& values, Design design) {
    const bool wasActive = active;
    active = nowActive;
    if (!active || values == designed) return;
    designed = values;
    double coeffs[5];
    design(coeffs);
    take(coeffs, wasActive);
  }
  void advance() {
    if (count <= 0) return;
    if (--count == 0) {
      current = target;
    } else {
      for (int i = 0; i < 5; ++i) current[i] += step[i];
    }
    for (Section& s : channels) s.c = current;
  }
  void finish() {
    if (count > 0) {
      count = 0;
      current = target;
      for (Section& s : channels) s.c = current;
    }
  }
  double run(int channel, double x) { return active ? channels[channel].run(x) : x; }
  bool quiet() const { return !active || (channels[0].quiet() && channels[1].quiet()); }
  void clearStates() {
    for (Section& s : channels) s.z1 = s.z2 = 0.0;
  }
};

class Comp final : public MeteredProcessor<4> {
 public:
  Comp() : MeteredProcessor(kCompParameters) {
    law.releaseTable = fixedRelease.data();
    thresh.jump(-18.0);
    for (Smoothed* r : {&pre, &mix, &outGain, &makeup}) r->jump(1.0);
  }

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    prepareTables();
    std::string error;
    try {
      if (!character.prepare(error) || !lookAhead.prepare(rate, error) || !detector.prepare(kChunk, error)) return;
      line.prepare(kLineLength, rate, kFarthestRead);
      for (auto* ring : {&gainRingL, &gainRingR, &driveRingL, &driveRingR, &preRing}) ring->assign(256, 1.0);
      for (auto* ring : {&coefRingL, &coefRingR, &stageRingL, &stageRingR, &reductionRingL, &reductionRingR,
                         &driveValueRing}) {
        ring->assign(256, 0.0);
      }
    } catch (const std::bad_alloc&) {
      return;  // stays silent
    }
    // A new rate needs new side-chain designs.
    for (SideFilter* f : {&highPass, &lowPass, &peak}) f->designed.fill(kNaN);
    stagesBehind = false;
    pendingRings = 0;
    unkeptStages = 0;
    preRun = driveRun = {};
    mirrored = false;
    sharedRun = 0;
    first = true;
    finishPrepare(maxFrames);
  }

  size_t preparedBytes(int, double sampleRate) const override {
    return CompCharacter::bytesFor() + CompLookAhead::bytesFor(sampleRate) + CompDetector::bytesFor(kChunk) +
           LookAheadLine::bytesFor(kLineLength) + 12 * bytesOf<double>(256);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    ChunkArrays a;

    const bool silent = input.take(inputs, inputCount, frames, keyOn);

    const int written = std::min(outputChannels, 2);
    if (silent && idleCount >= idleAfter()) {
      runIdle(outputs, written, frames);
      return;
    }

    os = charOn && (drive.current > 0.0 || drive.target > 0.0) && wait < 1;
    line.beginBlock();
    prefetchBlock(frames);
    decideSharing();
    bool finite;
    runWide([&]() ZENT_WIDE { finite = chunks(outputs, outputChannels, frames, a); });
    if (wait > 0) wait -= frames;

    if (!finite) {
      clearOutputs(outputs, written, frames);
      resetAfterFault();
    }
    countMeters(frames);
    idleCount = silent && settled ? idleCount + frames : 0;
    settled = isSettled();
    if (idleCount >= idleAfter()) {
      character.clearEvenMemory();
      for (SideFilter* f : {&highPass, &lowPass, &peak}) {
        if (f->active) f->clearStates();
      }
    }
  }

  int latency() const override {
    const int d = lookSamples(table.read(kLook), rate);
    return d + 88 + (table.read(kEngine) >= 1.5 ? 1 : 0);
  }

 private:
  double alpha(double seconds) const { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

  void prepareTables() {
    law.rate = rate;
    law.programRise = alpha(0.25);
    law.programFall = alpha(1.5);
    for (int k = 0; k < 8; ++k) fixedRelease[k] = alpha(0.09 + 3.2 * std::pow(k / 7.0, 1.4));
    fast10ms = alpha(0.01);
    fast60ms = alpha(0.06);
    law.memoryRise = alpha(3.0);
    law.memoryFall = alpha(8.0);
    law.cellFastRise = alpha(0.0092);
    law.cellFastFall = alpha(0.046);
    law.cellSlowRise = alpha(0.0115);
    law.cellMemoryRise = alpha(0.58);
    law.cellMemoryFall = alpha(2.6);
    smoothAlpha = 1.0 - std::exp(-75398.22368615503 / rate);
  }

  void readParameters() override {
    const uint32_t model = maths::toUint32(table.read(kModel));
    const bool known = model == 0 || model == 1 || model == 2 || model == 4;
    const uint32_t m = known ? model : 0;
    const double ratio = table.read(kRatio);
    curve.slope = 1.0 - 1.0 / ratio;
    curve.knee = table.read(kKnee);
    curve.softCurve = m == 4;

    const ModeRow& row = kCompModeTable[m == 0 && known ? signedIndex(table.read(kMode), 5) : 0];
    const double a = table.read(kAttack) / 1000.0 * row.attack;
    law.attackPole = std::exp(-1.0 / (a * rate));
    rmsPole = std::exp(-1.0 / (std::min(a, 0.03) * rate));
    const double r = table.read(kRelease) / 1000.0 * row.release;
    law.releasePole = std::exp(-1.0 / (r * rate));
    for (int k = 0; k < 8; ++k) {
      law.autoPoles[k] = std::exp(-1.0 / ((row.releaseBase + row.releaseSpan * k / 7.0) * r * rate));
    }

    const int timing = signedIndex(table.read(kTiming), 2);
    if (m != 2 || timing == 0) {
      law.fastAttack = fast10ms;
      law.fastRelease = fast60ms;
      law.releaseTable = fixedRelease.data();
      law.blend = true;
    } else {
      law.fastAttack = timing == 1 ? 1.0 - law.attackPole : fast10ms;
      law.fastRelease = timing == 1 ? 1.0 - law.releasePole : fast60ms;
      law.blend = timing != 1;
      for (int k = 0; k < 8; ++k) {
        derivedRelease[k] = alpha(1.5 * r + 3.2 * std::sqrt(2.0 * r) * std::pow(k / 7.0, 1.4));
      }
      law.releaseTable = derivedRelease.data();
    }

    law.autoRelease = table.on(kAuto);
    rmsShare = std::max(row.rmsFloor, table.read(kRms));
    link = table.read(kLink);
    const double range = table.read(kRange);
    curve.rangeLimit = range;
    curve.upwardLimit = row.upward ? (range > 0.0 ? range : 12.0) : 0.0;
    law.holdLength = static_cast<int>(std::floor(table.read(kHold) / 1000.0 * rate + 0.5));

    const double preGain = dbGain(table.read(kPre));
    const double threshold = table.read(kThresh);
    if (first) {
      pre.jump(preGain);
      mix.jump(table.read(kMix));
      drive.jump(table.read(kDrive));
      thresh.jump(threshold);
    } else {
      pre.glide(preGain, kRampLength);
      mix.glide(table.read(kMix), kRampLength);
      drive.glide(table.read(kDrive), kRampLength);
      thresh.glide(threshold, kRampLength);
    }
    curve.threshold = thresh.current;

    const int c = m == 0 && known ? signedIndex(table.read(kChar), 2) : 0;
    const int newLevel = engineLevel(table.read(kEngine));
    const bool newCharOn = m == 1 || m == 2 || m == 4 || c >= 1;
    if (stagesBehind && (newLevel != 1 || newCharOn)) rebuildStages();  // with the shaper still as it was
    level = newLevel;
    charOn = newCharOn;
    shaper.tanh = m == 1 || c == 2;
    amountFactor = (m == 2 || m == 4 || c == 1) ? 0.04 : 0.0;
    coupling = m == 4 ? 0.16666666666666666 : 0.0;
    shaper.antialiased = level >= 2;
    shaper.evenAmount = level >= 3 && amountFactor > 0.0 ? (m == 4 ? 0.12 : 0.85) : 0.0;
    shaper.tanhEven = level >= 3 && shaper.tanh;
    shaper.evenAlpha = 1.0 - std::exp(-31.41592653589793 / (4.0 * rate));

    law.cellMemory = table.read(kCmem);
    const bool cell = m == 2 && level == 5 && timing == 0;
    if (cell != (law.kind == CompLaw::Cell)) {
      for (CompChannel& ch : gains) ch.f = ch.s = ch.mc = 0.0;
    }
    law.kind = cell ? CompLaw::Cell : (m == 2 ? CompLaw::Memory : CompLaw::Standard);

    if ((level >= 4) != smoothingOn) {
      lookAhead.reset();
      sharedLook = false;
    }
    smoothingOn = level >= 4;

    if (c >= 1 && level >= 2 && !previousChar && !first) wait = 256;
    previousChar = c > 0;

    keyOn = table.on(kKey);
    listenOn = table.on(kListen);
    line.setTarget(lookSamples(table.read(kLook), rate));
    if (first) line.jumpToTarget();

    const double hpf = table.read(kHpf);
    const double lpf = table.read(kLpf);
    const double scf = table.read(kScf), scg = table.read(kScg), scq = table.read(kScq);
    highPass.refresh(hpf > 21.0, {hpf, 0.0, 0.0},
                     [&](double* out) { designHighPass(out, rate, hpf, 0.7071067811865476); });
    lowPass.refresh(lpf < 19999.0, {lpf, 0.0, 0.0},
                    [&](double* out) { designLowPass(out, rate, lpf, 0.7071067811865476); });
    peak.refresh(scg != 0.0, {scf, scg, scq}, [&](double* out) { designPeak(out, rate, scf, scg, scq); });

    if (first) {
      makeup.jump(dbGain(table.read(kMakeup)));
      outGain.jump(dbGain(table.read(kOut)));
    } else {
      makeup.glide(dbGain(table.read(kMakeup)), kRampLength, true);
      outGain.glide(dbGain(table.read(kOut)), kRampLength, true);
    }
    first = false;
    idleCount = 0;
  }

  double smoothGain(int ch, double g) {
    if (level == 1) return g;
    compSmoothStep(smooth1[ch], smooth2[ch], g, smoothAlpha);
    return level >= 4 ? lookAhead.smooth(ch, smooth2[ch]) : smooth2[ch];
  }

  // The two-pole smoothing of both channels' reductions over a chunk, in
  // place, in one loop so that their chains overlap.
  void smoothChunks(double* gA, double* gB, int n) {
    double a1 = smooth1[0], a2 = smooth2[0], b1 = smooth1[1], b2 = smooth2[1];
    const double alpha = smoothAlpha;
    for (int l = 0; l < n; ++l) {
      compSmoothStep(a1, a2, gA[l], alpha);
      compSmoothStep(b1, b2, gB[l], alpha);
      gA[l] = a2;
      gB[l] = b2;
    }
    smooth1 = {a1, b1};
    smooth2 = {a2, b2};
  }

  // The chunk's detector levels (dB) of both channels into gain reductions
  // (dB), smoothed; channel 1's levels are not read while the channels are
  // shared, and its states take channel 0's at the end (shareStates). The
  // targets, each channel's ballistics and the smoothing depend on one
  // another only forward, so each runs over the whole chunk in turn; a
  // shared channel's ballistics, two-pole and look-ahead smoothing run in
  // one loop. The look-ahead analysis, apart from the gains, comes first.
  [[gnu::always_inline]] void gainsFrom(int n, ChunkArrays& a) {
    CompLookAhead::Step steps[kChunk];
    if (level >= 4) lookAhead.analyseChunk(a.sideL, a.sideR, n, steps);
    compTargets(curve, a.levelA.data(), a.thresholdA.data(), a.targetA.data(), n);
    if (shared && level >= 4) {
      compStepsSmoothedAhead(law, gains[0], smoothAlpha, smooth1[0], smooth2[0], lookAhead, 0, steps,
                             a.targetA.data(), a.reductionsA, n);
    } else if (shared && level > 1) {
      compStepsSmoothed(law, gains[0], smoothAlpha, smooth1[0], smooth2[0], a.targetA.data(), a.reductionsA, n);
    } else {
      compSteps(law, gains[0], a.targetA.data(), a.reductionsA, n);
    }
    if (!shared) {
      compTargets(curve, a.levelB.data(), a.thresholdA.data(), a.targetB.data(), n);
      compSteps(law, gains[1], a.targetB.data(), a.reductionsB, n);
    }
    curve.threshold = a.thresholdA[n - 1];
    if (!shared && level > 1) {  // the smoothing over the chunk, the channels side by side
      smoothChunks(a.reductionsA, a.reductionsB, n);
      if (level >= 4) lookAhead.smoothChunks(a.reductionsA, a.reductionsB, steps, n);
    }
    if (shared) {
      a.reductionsB = a.reductionsA;
      shareStates();
    }
  }
  void shareStates() {
    gains[1] = gains[0];
    smooth1[1] = smooth1[0];
    smooth2[1] = smooth2[0];
  }

  // Fully linked channels in identical states take channel 0's results
  // (the look-ahead smoothing joins only while neither smoother is active,
  // and hands its state to channel 1 when the sharing ends).
  void decideSharing() {
    shared = link == 1.0 && gains[0].sameAs(gains[1]) && smooth1[0] == smooth1[1] && smooth2[0] == smooth2[1];
    if (shared && level >= 4 && !sharedLook) {
      if (lookAhead.active(0) || lookAhead.active(1)) {
        shared = false;
      } else {
        sharedLook = true;
      }
    }
    if (!shared && sharedLook) {
      lookAhead.copyChannel0To1();
      sharedLook = false;
    }
  }

  // Asks the nearest cache for the places of the instance's rings, line and
  // detector that the block reads and writes, all at once, so that their
  // misses overlap instead of waiting one after another (after an idle
  // period the caches no longer hold them). Changes no value.
  void prefetchBlock(int frames) const {
    const int back = kFarthestRead + 1;
    line.prefetchNear(line.delay() + back, frames);
    detector.prefetch();
    const int count = std::min(back + frames, kRingMask + 1);
    const auto ahead = [&](const std::vector<double>& ring) {
      prefetchRing(ring.data(), kRingMask + 1, (ringWrite - back) & kRingMask, count);
    };
    ahead(reductionRingL);
    if (!mirrored) ahead(reductionRingR);
    if (preRun.count < back + frames) ahead(preRing);
    if (pendingMode()) {
      if (!lineGivesBack()) {
        ahead(stageRingL);
        ahead(stageRingR);
      }
      return;
    }
    for (const auto* ring : {&gainRingL, &driveRingL, &coefRingL, &stageRingL, &stageRingR}) ahead(*ring);
    if (!mirrored) {
      for (const auto* ring : {&gainRingR, &driveRingR, &coefRingR}) ahead(*ring);
    }
  }

  // Whether a side-chain filter runs or still ramps its coefficients.
  bool sideFiltersBusy() const {
    for (const SideFilter* f : {&highPass, &lowPass, &peak}) {
      if (f->active || f->count > 0) return true;
    }
    return false;
  }

  // A smoothed value's next n values (the rest of a glide, then constant).
  [[gnu::always_inline]] static void fillSmoothed(Smoothed& s, double* out, int n) {
    int l = 0;
    for (; l < n && s.count > 0; ++l) out[l] = s.advance();
    std::fill(out + l, out + n, s.current);
  }

  // A smoothed value's next n values: the rest of a glide in out, or its
  // value alone once settled.
  [[gnu::always_inline]] static Span spanOf(Smoothed& s, double* out, int n) {
    if (s.count == 0) return {nullptr, s.current};
    fillSmoothed(s, out, n);
    return {out, 0.0};
  }

  // The side chain's detector values (the logarithms' arguments) into
  // a.levelA and a.levelB.
  [[gnu::always_inline]] void detectChunk(int n, ChunkArrays& a) {
    const bool rms = rmsShare > 0.0;
    detector.run(a.sideL, a.sideR, n, level != 1, a.levelA.data(), a.levelB.data(),
                 rms ? a.powerL.data() : nullptr, rms ? a.powerR.data() : nullptr);
    if (rms) {
      for (int l = 0; l < n; ++l) {
        const double pL = a.powerL[l], pR = a.powerR[l];
        ms[0] = rmsPole * (ms[0] - pL) + pL;
        ms[1] = rmsPole * (ms[1] - pR) + pR;
        for (double& v : ms) v = v < 1e-300 ? 0.0 : v;
        a.levelA[l] = a.levelA[l] * (1.0 - rmsShare) + rmsShare * std::sqrt(ms[0]) * 1.414;
        a.levelB[l] = a.levelB[l] * (1.0 - rmsShare) + rmsShare * std::sqrt(ms[1]) * 1.414;
      }
    }
    linkLevels(a.levelA.data(), a.levelB.data(), n, link);
  }

  // The block's chunks, and whether the outputs are finite; run through
  // runWide, so the passes' loops of this file work four values wide on AVX2
  // (the same operations per value).
  [[gnu::always_inline]] bool chunks(double* const* outputs, int outputChannels, int frames, ChunkArrays& a) {
    Scan scan{outputPeak, 0};
    if (!shared) unmirror();
    const bool both = outputChannels >= 2;
    // Distinct outputs can take the stage's output, which writes both at once.
    const bool shapedOut = os && !listenOn && !(both && outputs[0] == outputs[1]);
    for (int start = 0; start < frames; start += kChunk) {
      const int n = std::min(kChunk, frames - start);
      a.toL = both ? outputs[0] + start : a.unheard.data();
      a.toR = (both ? outputs[1] : outputs[0]) + start;
      a.shapedL = shapedOut ? a.toL : a.stageOutL.data();
      a.shapedR = shapedOut ? a.toR : a.stageOutR.data();
      mirrored = mirrored || sharedRun > kRingMask;
      runChunk(start, n, a);
      writeChunk(both, n, a, scan);
      if (shared) sharedRun = std::min(sharedRun + n, kRingMask + 1);
    }
    outputPeak = scan.peak;
    return scan.finite();
  }

  // The per-sample steps in passes over the chunk: the signal path and
  // detector, the logarithms, the gain computer (its state runs from sample
  // to sample), the exponentials, then the other ring values. Each value is
  // worked out exactly as in one pass; the passes keep the library calls in
  // loops of their own, free of the processor's state, so that neighbouring
  // samples' calls overlap.
  [[gnu::always_inline]] void runChunk(int start, int n, ChunkArrays& a) {
    a.out = spanOf(outGain, a.outA.data(), n);
    a.makeup = spanOf(makeup, a.makeupA.data(), n);
    // Without look-ahead or fade at level 1 without the character, the
    // stages' inputs stay in the line until a rebuild asks for them.
    const bool stagesInLine = pendingMode() && lineGivesBack();
    if (!stagesInLine) keepStagesFromLine();
    // A steady pre gain stays out of its ring until a read needs it there.
    const bool preInRing = !(pre.count == 0 && preRun.extend(pre.current, n));
    if (preInRing) preRun.fill(preRing, ringWrite);
    a.pre = preInRing ? slotOf(preRing, n, a.preA) : a.preA.data();
    fillSmoothed(pre, a.pre, n);
    a.wetOnly = mix.count == 0 && mix.current >= 1.0;
    a.mix = spanOf(mix, a.mixA.data(), n);
    a.driveSteady = drive.count == 0;
    fillSmoothed(drive, a.driveA.data(), n);
    fillSmoothed(thresh, a.thresholdA.data(), n);

    KeyedSource::copy(input.signal.left, start, n, a.inL.data());
    KeyedSource::copy(input.signal.right, start, n, a.inR.data());
    if (input.keyUsed) {
      KeyedSource::copy(input.key.left, start, n, a.keyL.data());
      KeyedSource::copy(input.key.right, start, n, a.keyR.data());
    }
    const double* inL = a.inL.data();
    const double* inR = a.inR.data();
    Scan scaled{inputPeak, 0};
    const auto scale = [&](const double* in, double* to) ZENT_WIDE {
      scanInto(to, n, scaled, [&](auto& y, int m) ZENT_WIDE {
        Lanes<decltype(y)> p;
        load(y, in + m);
        load(p, a.pre + m);
        y = y * p;
      });
    };
    a.stageL = stagesInLine ? a.stageInL.data() : slotOf(stageRingL, n, a.stageInL);
    a.stageR = stagesInLine ? a.stageInR.data() : slotOf(stageRingR, n, a.stageInR);
    const bool direct = lineGivesBack();
    a.scaledInL = direct ? a.stageL : a.scaledL.data();
    a.scaledInR = direct ? a.stageR : a.scaledR.data();
    scale(inL, a.scaledInL);
    scale(inR, a.scaledInR);
    inputPeak = scaled.peak;
    delayChunk(inL, inR, n, a);
    sideChunk(n, a);
    detectChunk(n, a);

    if (preInRing) keep(a.pre, preRing, n);
    if (stagesInLine) {
      unkeptStages = std::min(unkeptStages + n, kRingMask + 1);
    } else {
      keep(a.stageL, stageRingL, n);
      keep(a.stageR, stageRingR, n);
    }
    toDecibels(a.levelA.data(), n);
    if (!shared) toDecibels(a.levelB.data(), n);

    a.reductionsA = slotOf(reductionRingL, n, a.gainA);
    a.reductionsB = slotOf(reductionRingR, n, a.gainB);
    gainsFrom(n, a);

    const int first = ringWrite;
    const double most = largestOf(maxReduction, a.reductionsA, a.reductionsB, n);
    keep(a.reductionsA, reductionRingL, n);
    if (!mirrored) keep(a.reductionsB, reductionRingR, n);
    if (pendingMode()) {
      // Only a rebuild of the stages reads the gain, drive and coefficient
      // rings: their inputs wait until one does (fillPendingRings), and the
      // output takes its gains from the reductions.
      if (!(a.driveSteady && driveRun.extend(drive.current, n))) {
        driveRun.fill(driveValueRing, first);
        toRing(a.driveA.data(), first, n, driveValueRing.data());
      }
      pendingRings = std::min(pendingRings + n, kRingMask + 1);
    } else {
      toGains(a.reductionsA, gainRingL.data(), first, n);
      if (!shared) toGains(a.reductionsB, gainRingR.data(), first, n);
      fillRings(first, n, a.reductionsA, shared ? nullptr : a.reductionsB, a.driveA.data(), os);
    }
    maxReduction = most;
    ringWrite = (ringWrite + n) & kRingMask;
    chunkStart = (ringWrite - n) & kRingMask;
    if (pendingMode()) {
      // The stages' output is not heard; they catch up when it would be.
      stagesBehind = true;
    } else if (level == 1 || charOn) {
      shapeChunk(chunkStart + (level == 1 ? 0 : kDetectorDelay) - kLevelOneLag, n, a.stageL, a.stageR, a.shapedL,
                 a.shapedR);
    }
  }

  // Without look-ahead and fade the line gives back the block it is given,
  // so the stage's inputs are the scaled input itself.
  bool lineGivesBack() const { return !line.fading() && line.delay() == 0; }

  // The chunk through the look-ahead line: the stage's inputs (scaled,
  // unless they are already) and the dry signal, where the wet one or the
  // mix takes it.
  [[gnu::always_inline]] void delayChunk(const double* inL, const double* inR, int n, ChunkArrays& a) {
    const int delay = level == 1 ? 88 : 89;
    a.dry[0] = a.dryL.data();
    a.dry[1] = a.dryR.data();
    if (line.fading()) {
      for (int l = 0; l < n; ++l) {
        line.write(inL[l], inR[l]);
        a.stageL[l] = line.read(0, 0) * a.pre[l];
        a.stageR[l] = line.read(1, 0) * a.pre[l];
        a.dryL[l] = line.read(0, delay);
        a.dryR[l] = line.read(1, delay);
        line.advance();
      }
      return;
    }
    const bool direct = lineGivesBack();
    line.writeBlock(inL, inR, n);
    if (!direct) {
      line.readBlock(0, 0, a.stageL, n);
      line.readBlock(1, 0, a.stageR, n);
      for (int l = 0; l < n; ++l) {
        a.stageL[l] *= a.pre[l];
        a.stageR[l] *= a.pre[l];
      }
    }
    if (!os || !a.wetOnly) {
      a.dry[0] = line.blockSpan(0, delay, n, a.dryL.data());
      a.dry[1] = line.blockSpan(1, delay, n, a.dryR.data());
    }
    line.skip(n);
  }

  // The chunk's side chain: the key or the scaled input, through the side
  // filters while they run (into listenL and listenR).
  [[gnu::always_inline]] void sideChunk(int n, ChunkArrays& a) {
    a.sideL = input.keyUsed ? a.keyL.data() : a.scaledInL;
    a.sideR = input.keyUsed ? a.keyR.data() : a.scaledInR;
    if (!sideFiltersBusy()) return;
    for (int l = 0; l < n; ++l) {
      for (SideFilter* f : {&highPass, &lowPass, &peak}) f->advance();
      double xL = a.sideL[l], xR = a.sideR[l];
      for (SideFilter* f : {&highPass, &lowPass, &peak}) {
        xL = f->run(0, xL);
        xR = f->run(1, xR);
      }
      a.listenL[l] = xL;
      a.listenR[l] = xR;
    }
    a.sideL = a.listenL.data();
    a.sideR = a.listenR.data();
  }

  // Where the chunk makes the values of ring positions ringWrite + l (n of
  // them): in the ring itself where they do not wrap, else in scratch, which
  // keep copies into the ring.
  double* slotOf(std::vector<double>& ring, int n, std::array<double, kChunk>& scratch) const {
    const int k = ringWrite & kRingMask;
    return k + n <= kRingMask + 1 ? ring.data() + k : scratch.data();
  }
  // Keeps the chunk's values in the ring where they were made elsewhere.
  void keep(const double* values, std::vector<double>& ring, int n) const {
    if (values != ring.data() + (ringWrite & kRingMask)) toRing(values, ringWrite, n, ring.data());
  }

  // Calls run(from, at, count) for the runs (at most two) in which the
  // values from on of a chunk go to the ring places from at on, for ring
  // positions first + l, l = 0..n-1.
  template <typename Run>
  [[gnu::always_inline]] static void ringRuns(int first, int n, const Run& run) {
    const int k = first & kRingMask;
    const int head = std::min(n, kRingMask + 1 - k);
    run(0, k, head);
    if (head < n) run(head, 0, n - head);
  }

  // The drive and coefficient rings at positions first + l from the
  // channels' reductions and the drive; without gR (shared channels)
  // channel 1 takes channel 0's gain (already in its ring), drive and
  // coefficient values.
  void fillRings(int first, int n, const double* gL, const double* gR, const double* dv, bool oversampled) {
    const RingLaw law{coupling, amountFactor, oversampled};
    ringRuns(first, n, [&](int from, int at, int count) {
      ringValues(law, gL + from, dv + from, count, driveRingL.data() + at, coefRingL.data() + at);
      if (gR != nullptr) {
        ringValues(law, gR + from, dv + from, count, driveRingR.data() + at, coefRingR.data() + at);
        return;
      }
      if (mirrored) return;
      for (const auto& [left, right] : {std::pair{&gainRingL, &gainRingR}, std::pair{&driveRingL, &driveRingR},
                                        std::pair{&coefRingL, &coefRingR}}) {
        std::copy_n(left->data() + at, count, right->data() + at);
      }
    });
  }

  // Channel 1's ring of a pair: channel 0's while mirrored.
  const double* rightRing(const std::vector<double>& left, const std::vector<double>& right) const {
    return (mirrored ? left : right).data();
  }
  // Channel 1 takes its own rings again, copies of channel 0's.
  void unmirror() {
    if (mirrored) {
      for (const auto& [left, right] : {std::pair{&gainRingL, &gainRingR}, std::pair{&driveRingL, &driveRingR},
                                        std::pair{&coefRingL, &coefRingR},
                                        std::pair{&reductionRingL, &reductionRingR}}) {
        std::copy(left->begin(), left->end(), right->begin());
      }
    }
    mirrored = false;
    sharedRun = 0;
  }

  // Fills the rings of the samples that skipped them, with the settings
  // they ran under (a level-1 chunk without character runs without the
  // oversampled path, so os was off).
  void fillPendingRings() {
    driveRun.fill(driveValueRing, ringWrite);
    for (int l = ringWrite - pendingRings; l < ringWrite; ++l) {
      const int k = l & kRingMask;
      gainRingL[k] = gainOf(reductionRingL[k]);
      gainRingR[k] = gainOf(reductionRingR[k]);
      fillRings(k, 1, &reductionRingL[k], &reductionRingR[k], &driveValueRing[k], false);
    }
    pendingRings = 0;
  }

  // Level 1 without the character: the stages are skipped, and the gain,
  // drive and coefficient rings wait.
  bool pendingMode() const { return level == 1 && !charOn; }

  // The stage inputs of the newest unkeptStages ring positions into their
  // rings: each the line's sample times the pre gain, as the chunk made it
  // (the line and the ring have moved on together since).
  void keepStagesFromLine() {
    if (unkeptStages == 0) return;
    preRun.store(preRing, ringWrite);
    for (int j = unkeptStages; j >= 1; --j) {
      const auto k = static_cast<size_t>((ringWrite - j) & kRingMask);
      stageRingL[k] = line.recent(0, j) * preRing[k];
      stageRingR[k] = line.recent(1, j) * preRing[k];
    }
    unkeptStages = 0;
  }

  // Detector values into levels (dB), in place.
  [[gnu::always_inline]] static void toDecibels(double* v, int n) {
    maths::logBlock(v, n, v);
    for (int l = 0; l < n; ++l) v[l] = kDb * v[l];
  }

  // Gain reductions (dB) into linear gains; no reduction is exactly 1.
  static double gainOf(double g) { return g == 0.0 ? 1.0 : maths::exp(-g / kDb); }
  // gainOf over n reductions (out is not g); the exponentials over the block.
  [[gnu::always_inline]] static void gainsOf(const double* g, int n, double* out) {
    for (int l = 0; l < n; ++l) out[l] = -g[l] / kDb;
    maths::expBlock(out, n, out);
    for (int l = 0; l < n; ++l) out[l] = g[l] == 0.0 ? 1.0 : out[l];
  }
  // The gains of n reductions at ring positions first + l.
  [[gnu::always_inline]] static void toGains(const double* g, double* ring, int first, int n) {
    ringRuns(first, n, [&](int from, int at, int count) { gainsOf(g + from, count, ring + at); });
  }
  // The gains of n ring reductions from position start on, into out.
  [[gnu::always_inline]] static void gainsFromRing(const double* ring, int start, int n, double* out) {
    ringRuns(start, n, [&](int from, int at, int count) { gainsOf(ring + at, count, out + from); });
  }

  void shapeChunk(int ringStart, int n, const double* inL, const double* inR, double* outL, double* outR) {
    character.shapeBoth(shaper, {gainRingL.data(), driveRingL.data(), coefRingL.data(), ringStart},
                        {rightRing(gainRingL, gainRingR), rightRing(driveRingL, driveRingR),
                         rightRing(coefRingL, coefRingR), ringStart},
                        inL, inR, outL, outR, n);
  }

  // Runs the level-1 character stage over the last kRebuild stage inputs
  // again, which leaves every stage as if it had run on every chunk.
  void rebuildStages() {
    std::array<double, kChunk> inL, inR, outL, outR;
    unmirror();
    fillPendingRings();
    keepStagesFromLine();
    for (int done = 0; done < kRebuild;) {
      const int n = std::min(kChunk, kRebuild - done);
      const int first = ringWrite - kRebuild + done;
      for (int l = 0; l < n; ++l) {
        inL[l] = stageRingL[(first + l) & kRingMask];
        inR[l] = stageRingR[(first + l) & kRingMask];
      }
      shapeChunk(first - kLevelOneLag, n, inL.data(), inR.data(), outL.data(), outR.data());
      done += n;
    }
    stagesBehind = false;
  }

  // The chunk's output of both channels, straight into the outputs (a
  // single output takes the right channel; the left is still metered): the
  // side chain while listening, else the wet signal (the stage's output, or
  // the delayed signal under the delayed gains) with makeup, mixed with the
  // dry one, with the output gain.
  [[gnu::always_inline]] void writeChunk(bool both, int n, ChunkArrays& a, Scan& scan) {
    double* const to[2] = {a.toL, a.toR};
    const auto emitBoth = [&](const auto& value) ZENT_WIDE {
      Scan left{scan.peak, both ? scan.carry : 0};
      scanInto(to[0], n, left, [&](auto& y, int m) ZENT_WIDE { value(y, m, 0); });
      scan = {left.peak, both ? left.carry : scan.carry};  // an unheard left channel is only metered
      scanInto(to[1], n, scan, [&](auto& y, int m) ZENT_WIDE { value(y, m, 1); });
    };
    if (listenOn) {
      const double* side[2] = {a.sideL, a.sideR};
      emitBoth([&](auto& y, int m, int c) ZENT_WIDE { load(y, side[c] + m); });
      return;
    }
    if (os) {
      const double* stage[2] = {a.shapedL, a.shapedR};
      mixedOut(a, [&](auto& w, int m, int c) ZENT_WIDE {
        Lanes<decltype(w)> k;
        load(w, stage[c] + m);
        load(k, a.makeup, m);
        w = w * k;
      }, emitBoth);
      return;
    }
    const int delay = level == 1 ? 88 : 89;
    const int lag = level == 1 ? 0 : kDetectorDelay;
    // The pre gains of delay + n positions back onwards: one value while
    // the run covers them, else from the ring (with the run's newest ones).
    const bool preSteady = preRun.count >= delay + n;
    if (!preSteady) preRun.store(preRing, ringWrite);
    const Span preGains = preSteady ? Span{nullptr, preRun.value()}
                                    : Span{ringSpan(preRing.data(), chunkStart - delay, n, a.ringP.data()), 0.0};
    const double* gain[2] = {a.ringGL.data(), a.ringGR.data()};
    if (pendingMode()) {
      // Mirrored channels share their reductions, and so their gains.
      gainsFromRing(reductionRingL.data(), chunkStart + lag - delay, n, a.ringGL.data());
      if (mirrored) {
        gain[1] = gain[0];
      } else {
        gainsFromRing(reductionRingR.data(), chunkStart + lag - delay, n, a.ringGR.data());
      }
    } else {
      gain[0] = ringSpan(gainRingL.data(), chunkStart + lag - delay, n, a.ringGL.data());
      gain[1] = ringSpan(rightRing(gainRingL, gainRingR), chunkStart + lag - delay, n, a.ringGR.data());
    }
    const double* const* dry = a.dry;
    mixedOut(a, [&](auto& w, int m, int c) ZENT_WIDE {
      Lanes<decltype(w)> d, g, k;
      load(w, preGains, m);
      load(d, dry[c] + m);
      load(g, gain[c] + m);
      load(k, a.makeup, m);
      w = w * d * g * k;
    }, emitBoth);
  }

  // The output of the wet values wet(w, m, c): out wet where the chunk is
  // wet only, else out (wet mix + (1 - mix) dry) where mix < 1 and out wet
  // elsewhere.
  template <typename Wet, typename Emit>
  [[gnu::always_inline]] static void mixedOut(const ChunkArrays& a, const Wet& wet, const Emit& emitBoth) {
    const double* const* dry = a.dry;
    if (a.wetOnly) {
      emitBoth([&](auto& y, int m, int c) ZENT_WIDE {
        Lanes<decltype(y)> o;
        wet(y, m, c);
        load(o, a.out, m);
        y = o * y;
      });
      return;
    }
    emitBoth([&](auto& y, int m, int c) ZENT_WIDE {
      using T = Lanes<decltype(y)>;
      T w, d, o, x;
      wet(w, m, c);
      load(d, dry[c] + m);
      load(o, a.out, m);
      load(x, a.mix, m);
      const T one = T{} + 1.0;
      const T mixed = o * (w * x + (one - x) * d), full = o * w;
      y = x < one ? mixed : full;
    });
  }

  void runIdle(double* const* outputs, int written, int frames) {
    keepStagesFromLine();  // before the line moves on alone
    line.jumpToTarget();
    clearOutputs(outputs, written, frames);
    if (sharedLook) lookAhead.copyChannel0To1();  // both channels run below
    shared = sharedLook = false;
    line.writeSilence(frames);  // so that no stale audio returns later
    const double e = compTarget(curve, kSilentLevel);
    for (int i = 0; i < frames; ++i) {
      if (level >= 4) lookAhead.analyse(0.0, 0.0);
      if (rmsShare > 0.0) {
        for (double& v : ms) v = v * rmsPole < 1e-300 ? 0.0 : v * rmsPole;
      }
      const double gL = smoothGain(0, compStep(law, gains[0], e));
      const double gR = smoothGain(1, compStep(law, gains[1], e));
      maxReduction = std::max({maxReduction, gL, gR});
    }
    countMeters(frames);
  }

  // Silent samples before the idle path: at least the whole delay line span
  // in use, so that nothing audible is still on its way out.
  int idleAfter() const { return std::max(kIdleAfter, std::max(line.delay(), line.oldDelay()) + kFarthestRead + kChunk); }

  bool isSettled() const {
    for (const Smoothed* r : {&outGain, &makeup, &pre, &mix, &drive, &thresh}) {
      if (r->count > 0) return false;
    }
    for (const SideFilter* f : {&highPass, &lowPass, &peak}) {
      if (f->count > 0 || !f->quiet()) return false;
    }
    if (line.fading()) return false;
    if (rmsShare > 0.0 && !(ms[0] < 1e-52 && ms[1] < 1e-52)) return false;
    if ((shaper.evenAmount > 0.0 || shaper.tanhEven) && character.evenMemory() > 1e-20) return false;
    if (level >= 4 && !lookAhead.bandsSettled()) return false;
    return true;
  }

  void resetAfterFault() {
    for (SideFilter* f : {&highPass, &lowPass, &peak}) {
      f->clearStates();
      f->finish();
    }
    gains = {};
    ms = {};
    smooth1 = smooth2 = {};
    lookAhead.reset();
    shared = sharedLook = false;
    line.clear();
    detector.reset();
    character.reset();
    stagesBehind = false;
    pendingRings = 0;
    unkeptStages = 0;
    preRun = driveRun = {};
    mirrored = false;
    sharedRun = 0;
    for (auto* ring : {&stageRingL, &stageRingR}) std::fill(ring->begin(), ring->end(), 0.0);
    for (auto* ring : {&gainRingL, &gainRingR, &driveRingL, &driveRingR}) std::fill(ring->begin(), ring->end(), 1.0);
    for (auto* ring : {&coefRingL, &coefRingR, &reductionRingL, &reductionRingR}) {
      std::fill(ring->begin(), ring->end(), 0.0);
    }
    for (Smoothed* r : {&outGain, &makeup, &pre, &mix, &drive, &thresh}) r->settle();
    std::fill(preRing.begin(), preRing.end(), pre.target);
    curve.threshold = thresh.current;
    wait = 0;
    line.jumpToTarget();
    idleCount = 0;
    settled = false;
    maxReduction = inputPeak = outputPeak = 0.0;
  }

  void publishMeters() override {
    meters.publish({maxReduction, gains[0].g, kDb * std::log(inputPeak + 1e-9), kDb * std::log(outputPeak + 1e-9)});
    maxReduction = inputPeak = outputPeak = 0.0;
  }

  // The state a block reads and writes comes first, so that an instance
  // touches few cache lines and pages after the thread has been idle (its
  // lines are then far away); the side filters, look-ahead and character,
  // read in full only when they run, follow the delay line, and what only
  // prepare and readParameters read comes last.

  // settings the block reads
  CompCurve curve;
  CompLaw law;
  double smoothAlpha = 0.0;
  double rmsPole = 0.0, rmsShare = 0.0, link = 1.0;
  int level = 1;
  bool charOn = false;
  CompShaper shaper;
  double amountFactor = 0.0, coupling = 0.0;
  bool smoothingOn = false;
  bool shared = false, sharedLook = false;
  int wait = 0;
  bool keyOn = false, listenOn = false;
  bool os = false;

  Smoothed pre, mix, drive, thresh, outGain, makeup;

  // rings
  std::vector<double> gainRingL, gainRingR, driveRingL, driveRingR, coefRingL, coefRingR, preRing;
  std::vector<double> stageRingL, stageRingR;  // the character stage's inputs
  int unkeptStages = 0;        // the newest positions of the stage rings, still in the line (keepStagesFromLine)
  SteadyRun preRun, driveRun;  // the newest positions of preRing and driveValueRing, unwritten
  bool stagesBehind = false;  // the stages skipped chunks (level 1 without character)
  // the newest ring positions whose drive and coefficient rings wait, and their inputs
  int pendingRings = 0;
  std::vector<double> reductionRingL, reductionRingR, driveValueRing;
  // Channel 1's gain, drive, coefficient and reduction rings are channel 0's
  // and go unwritten: every place was written while the channels were shared
  // (sharedRun counts them up to the ring's size).
  bool mirrored = false;
  int sharedRun = 0;
  int ringWrite = 0, chunkStart = 0;
  KeyedSource input;  // the block's buses, copied a chunk at a time

  // meters and idle
  double maxReduction = 0.0, inputPeak = 0.0, outputPeak = 0.0;
  int idleCount = 0;
  bool settled = false;

  // detector and ballistics
  std::array<double, 2> ms{};
  std::array<CompChannel, 2> gains{};
  std::array<double, 2> smooth1{}, smooth2{};
  CompDetector detector;

  // look-ahead delay
  LookAheadLine line;

  SideFilter highPass, lowPass, peak;
  CompLookAhead lookAhead;
  CompCharacter character;

  // what prepare and readParameters keep for themselves
  double rate = 48000.0;
  bool first = true;
  std::array<double, 8> fixedRelease{};
  std::array<double, 8> derivedRelease{};
  double fast10ms = 0.0, fast60ms = 0.0;
  bool previousChar = false;
};

}  // namespace

void makeComp(std::unique_ptr<Processor>& made) { made = std::make_unique<Comp>(); }

}  // namespace zent::dsp
