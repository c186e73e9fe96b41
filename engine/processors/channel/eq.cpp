// "zent-eq" and "zent-eq-lin": a 128-band parametric, dynamic equaliser for
// one stereo channel. Bands are parameters "b<i><field>" (eq_band.h lists the
// fields), then the globals "key", "dlaw", "fade", "solo", "auto", "gain",
// "inv" and, for the linear-phase form only, "lres".
//
// Minimum-phase form: every switched-on band runs as a biquad cascade whose
// frequency, gain and Q ramp over 128 samples and then follow a 6 ms
// one-pole, redesigned every 16 samples. Linear-phase form: static bands go
// through the linear-phase engine (eq_linear_phase.h) and only dynamic bands
// run as cascades, on its delayed output; latency is the engine's delay.
//
// Meters: records of up to 10 triples {band, gain change dB, detector level
// dB} for dynamic bands whose values changed, published every 2,400 samples.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "engine/foundations/filters/eq_band.h"
#include "engine/foundations/maths/maths.h"
#include "engine/processors/block_processor.h"
#include "engine/processors/channel/eq_band_state.h"
#include "engine/processors/channel/eq_cascade.h"
#include "engine/processors/channel/eq_dynamic.h"
#include "engine/processors/channel/eq_linear_phase.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr int kBands = 128;
constexpr int kMaxChannels = 8;
constexpr int kMeterRecords = 8;
constexpr int kMeterValues = 30;
constexpr int kMeterTriples = 10;
// Equals 8 records of 10 triples, so one publish fits the record store when the reader has emptied
// it.
constexpr int kMeterBandsPerPublish = 80;
constexpr int kMeterInterval = 2400;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Used as the stored value of an unset parameter and as a meter value that compares unequal to
// everything, itself included.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The order must match kGlobalRows, because the enumerators index the table that is built from
// those rows. kLres has to stay last so that rowsFor can drop it for mode 0.
enum GlobalIndex : int {
  kKey = kBands * kEqBandFieldCount,
  kDlaw,
  kFade,
  kSolo,
  kAuto,
  kGain,
  kInv,
  kLres,
};

// The globals after the band fields; the last row exists in the
// linear-phase form only.
constexpr ParameterSpec kGlobalRows[] = {
    {"key", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"dlaw", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"fade", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"solo", kNaN, -1.0, ParameterKind::Continuous, -kInf, kInf},
    {"auto", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"gain", kNaN, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"inv", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"lres", kNaN, 1.0, ParameterKind::Continuous, -kInf, kInf},
};

// Rows of both forms: 128 x 20 band fields, unset by default, then the
// globals. Built once, read-only afterwards.
struct EqRows {
  char names[kBands * kEqBandFieldCount][12];  // the longest, "b127dlink", takes 9 bytes and its end
  ParameterSpec rows[kBands * kEqBandFieldCount + std::size(kGlobalRows)];
};

const EqRows& eqRows() {
  // Each row's name is a view into the names array of the same object, so the object must stay at
  // its address once filled. The static pointer keeps it alive, and the language runs the
  // initialiser only once even with several threads.
  static const std::unique_ptr<EqRows> rows = [] {
    auto r = std::make_unique<EqRows>();
    int k = 0;
    for (int band = 0; band < kBands; ++band) {
      for (int field = 0; field < kEqBandFieldCount; ++field, ++k) {
        const int length = std::snprintf(r->names[k], sizeof r->names[k], "b%d%s", band,
                                         eqBandFieldSuffix(field));
        r->rows[k] = ParameterSpec{std::string_view(r->names[k], static_cast<size_t>(length)), kNaN,
                                   eqBandFieldDefault(field), ParameterKind::Continuous, -kInf,
                                   kInf};
      }
    }
    for (const ParameterSpec& row : kGlobalRows) r->rows[k++] = row;
    return r;
  }();
  return *rows;
}

std::span<const ParameterSpec> rowsFor(int mode) {
  const EqRows& r = eqRows();
  return std::span<const ParameterSpec>(r.rows, std::size(r.rows) - (mode == 0 ? 1 : 0));
}

double field(const EqBandRecord& band, int f) { return eqBandField(band, f); }

// Returns true on the step that snaps as well, so the caller still redesigns with the final value.
// Without the snap the exponential approach would hardly ever reach equality and the band would
// not come to rest.
bool smoothToward(EqSmoothed& v, double a, double snap) {
  if (v.smoothed == v.ramped) return false;
  const double gap = v.ramped - v.smoothed;
  if (std::fabs(gap) < snap) {
    v.smoothed = v.ramped;
  } else {
    v.smoothed += a * gap;
  }
  return true;
}

// A ratio step that reaches the target in 8 steps; where no ratio exists
// (a sign change or a zero) the ramped value jumps there.
void startGeometricRamp(EqSmoothed& v) {
  const double ratio = v.target / v.ramped;
  if (ratio > 0.0) {
    // The eighth root, because the 128-sample ramp has 8 control steps. Going from 1000 to 2000
    // gives a factor of about 1.0905 per step.
    v.step = std::pow(ratio, 0.125);
  } else {
    v.ramped = v.target;
    v.step = 1.0;
  }
}

// One control step of a stage-one ramp: counts 16 samples off; the last
// step lands on the targets. True when the ramp ran.
template <class Land, class Step>
bool advanceRamp(int& count, Land land, Step step) {
  if (count < 1) return false;
  const int was = count;
  count -= kEqControlStep;
  // A count of 128 takes seven steps, at 128 down to 32, and lands on the eighth, when 16 are
  // left. Landing on the target itself removes the rounding error the steps gathered.
  if (was < kEqControlStep + 1) {
    land();
    count = 0;
  } else {
    step();
  }
  return true;
}

// Samples left to the next boundary after n more samples, from 0 to period - 1, where 0 means on
// the boundary. The second modulo is needed because C++ remainders can be negative: phase 0, n 16
// and period 128 give -16, then 112.
int countDown(int phase, int n, int period) { return ((phase - n) % period + period) % period; }

// A static stereo band that runs in the shared cascade.
bool inCascade(const EqBandState& s) {
  // Other bands need work around their filter: a fade needs a copy of the band's input, dynamics a
  // detector and fresh coefficients, and the other placements go through applyBandCascade.
  return s.active && !s.fading && !s.dynamic && s.placement == kEqStereo;
}

// True when the band's control steps change nothing until its settings
// change: no ramp, smoothing, pending crossfade or coefficient movement.
bool holdsStill(const EqBandState& s) {
  if (s.crossfadePending || s.forceDesign || s.moving || s.rampCount > 0 || s.dynamicRampCount > 0) return false;
  for (const EqSmoothed* v : {&s.freq, &s.gain, &s.q, &s.range, &s.threshold, &s.detectorFreq}) {
    if (v->smoothed != v->ramped) return false;
  }
  for (int k = 0; k < s.sectionCount * 5; ++k) {
    if (s.primary.increment[k] != 0.0) return false;
  }
  return true;
}

// One equaliser instance. readParameters turns the stored values into per-band targets, and
// process then cuts the audio into pieces that stop at 128-sample block ends, while bands take
// control steps every 16 samples inside them. Band code reads the two phase members but works on
// local copies, so all bands of a piece see the same grid.
class Eq final : public BlockProcessor {
 public:
  explicit Eq(int mode) : BlockProcessor(rowsFor(mode)), mode_(mode) {
    for (int i = 0; i < kBands; ++i) {
      resetEqBandState(states_[i]);
      resetEqBandState(shadows_[i]);
      bands_[i] = defaultEqBand();
    }
    resetEqBandState(listen_);
  }

  void prepare(int maxFrames, double sampleRate) override;
  size_t preparedBytes(int maxFrames, double sampleRate) const override;
  void setParameter(int index, double value) override;
  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override;
  int latency() const override {
    // lres is read only after the mode test, since the table of mode 0 has no such row.
    if (mode_ == 0) return 0;
    return EqLinearPhase::latencyFor(table.values[kLres], rate_);
  }
  int readMeters(double* out, int max) override;
  bool hasMeters() const override { return true; }

 private:
  void readParameters() override;
  bool bandsSettled() const;
  void startFade(EqBandState& s, EqBandState& shadow);
  void bandControlStep(EqBandState& s);
  void designStatic(EqBandState& s);
  void designDetector(EqBandState& s);
  void redesignDynamic(EqBandState& s, bool ratioLaw);
  void processEqBand(EqBandState& s, int n);
  void processStaticRange(EqBandState& s, int start, int end, int phase, bool flush);
  void processCascade(int bands, int n);
  void runCascadeBands(int first, int end, int start, int stop, int phase, bool flush);
  void processDynamicBand(EqBandState& s, int n);
  void soloControlSteps(int n);
  void runSubBlock(const InputBus* inputs, int inputCount, double* const* outputs,
                   int outputChannels, int offset, int n);
  void applyOutputGain(double* const* outputs, int outputChannels, int offset, int n);
  void resetAfterFault();
  void idleBookkeeping();
  void publishMeters();
  double* work(int i) { return work_[static_cast<size_t>(i)].data(); }

  enum Work : int {
    kLeft, kRight, kDetLeft, kDetRight, kKeyLeft, kKeyRight, kFadeLeft, kFadeRight,
    kInLeft, kInRight, kKeyInLeft, kKeyInRight, kScratch, kScratchCopy, kWorkCount
  };

  int mode_;
  double rate_ = 48000.0;
  bool keyEnabled_ = false;
  bool dlawOn_ = false;
  EqBandRecord bands_[kBands];
  EqBandRecord autoBands_[kBands];  // the bands as the automatic gain counts them
  int soloIndex_ = -1;
  bool anyBandUsesKey_ = false;
  int bandEnd_ = kBands;  // no band at or above this index is on or fading

  // A band's stored values as last read and what follows from them alone.
  struct BandReading {
    double stored[kEqBandFieldCount];
    uint32_t shape, slope, placement, mode, source;
    double attack, release;
  };
  BandReading readings_[kBands] = {};
  bool readAll_ = true;       // the next refresh reads every band afresh
  bool touched_[kBands] = {};  // setParameter wrote one of the band's values since the last refresh
  bool resting_[kBands] = {};  // off, not fading, not dynamic at the last refresh (no step makes it otherwise)
  bool keyWas_ = false;        // keyEnabled_ at the last refresh

  // A crossfade takes precedence over a linear ramp, and readParameters clears one count when it
  // starts the other. With both counts at 0 the output uses targetGain_ directly.
  double currentGain_ = 1.0;
  double targetGain_ = 1.0;
  double gainStep_ = 0.0;
  int gainRampCount_ = 0;
  double crossfadeStartGain_ = 0.0;
  int crossfadeCountdown_ = 0;

  // The length in samples of 20 ms, 960 at 48 kHz. Band fades and the gain crossfade share it and
  // the window, so the two run in step when they start together.
  int fadeLength_ = 1;
  std::vector<double> fadeWindow_;
  // Samples left until the next 128-sample boundary; controlPhase_ is the same for the 16-sample
  // steps. Zero means on the boundary, so users read a zero blockPhase_ as a full block ahead.
  int blockPhase_ = 0;
  int controlPhase_ = 0;
  double smoothing_ = 0.0;
  EqDetectorConstants detectorConstants_{0.0, 0.0, 0.0};

  bool firstBlock_ = true;
  // Set when a switch change arrives for a band that is still fading. The band keeps its old
  // switches and the table must be read again once the fade has ended.
  bool deferred_ = false;
  // Silent samples counted in whole blocks after the state was found settled. From 128 on,
  // runSubBlock may write zeros instead of filtering.
  int idleCount_ = 0;
  bool idleVerified_ = false;
  bool processedInBlock_ = false;
  bool allSilent_ = true;
  int countedSamples_ = 0;

  double lastMeterGain_[kBands];
  double lastMeterLevel_[kBands];
  int rotationStart_ = 0;
  int meterCounter_ = 0;
  int publishPhase_ = 0;
  double records_[kMeterRecords][kMeterValues];
  int recordCount_ = 0;
  int readIndex_ = 0;

  std::vector<std::vector<double>> work_;
  std::vector<double> scratch_;
  std::unique_ptr<EqLinearPhase> linear_;
  bool drained_ = false;

  EqBandState states_[kBands];
  // The outgoing filter of each fading band, with coefficients frozen by startFade. It holds no
  // targets and takes no control steps.
  EqBandState shadows_[kBands];
  EqBandState listen_;
  EqBandState* cascadeBands_[kBands];
  EqCascadeSection cascade_[kBands * kEqSections];
};

// Has to follow the allocations in prepare: the work buffers, the design scratch, the fade window
// and, in mode 1, the linear-phase engine. A buffer added or resized there needs the same change
// here.
size_t Eq::preparedBytes(int maxFrames, double sampleRate) const {
  const size_t bytes =
      kWorkCount * (sizeof(std::vector<double>) + static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double)) +
      static_cast<size_t>(kEqMaxDesignedBands * kEqBandScratchDoubles) * sizeof(double) +
      static_cast<size_t>(std::max(1.0, std::floor(0.02 * sampleRate + 0.5))) * sizeof(double);
  return mode_ == 1 ? bytes + sizeof(EqLinearPhase) + EqLinearPhase::bytesFor(sampleRate) : bytes;
}

void Eq::prepare(int maxFrames, double sampleRate) {
  // Cleared first, so each early return leaves it at zero; finishPrepare runs only after every
  // buffer and the engine are ready.
  capacity = 0;
  if (!validSetup(maxFrames, sampleRate)) return;  // stays silent
  rate_ = sampleRate;
  for (int i = 0; i < kBands; ++i) {
    resetEqBandState(states_[i]);
    resetEqBandState(shadows_[i]);
  }
  resetEqBandState(listen_);
  soloIndex_ = -1;
  // NaN equals nothing, so each dynamic band is reported by the first publish that reaches it.
  std::fill(std::begin(lastMeterGain_), std::end(lastMeterGain_), kNaN);
  std::fill(std::begin(lastMeterLevel_), std::end(lastMeterLevel_), kNaN);
  rotationStart_ = meterCounter_ = publishPhase_ = recordCount_ = readIndex_ = 0;
  std::memset(records_, 0, sizeof records_);
  fadeLength_ = std::max(1, static_cast<int>(std::floor(0.02 * rate_ + 0.5)));
  const double pi = 3.141592653589793;
  try {
    work_.assign(kWorkCount, std::vector<double>(static_cast<size_t>(maxFrames), 0.0));
    scratch_.assign(static_cast<size_t>(kEqMaxDesignedBands * kEqBandScratchDoubles), 0.0);
    fadeWindow_.resize(static_cast<size_t>(fadeLength_));
    if (mode_ == 1 && !linear_) linear_ = std::make_unique<EqLinearPhase>();
  } catch (const std::bad_alloc&) {
    return;  // no memory: stays silent
  }
  // Using i + 1 makes the last weight exactly the end of the raised cosine, 1, so a finished fade
  // leaves no step to the new signal.
  for (int i = 0; i < fadeLength_; ++i)
    fadeWindow_[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(pi * (i + 1) / fadeLength_);
  // One smoothing update covers 16 samples, hence the 16 in the exponent. At 48 kHz each control
  // step closes about 5.4 percent of the remaining gap.
  smoothing_ = 1.0 - std::exp(-16.0 / (0.006 * rate_));
  detectorConstants_.longRise = std::exp(-1.0 / (0.4 * rate_));
  detectorConstants_.longFall = std::exp(-1.0 / (2.0 * rate_));
  detectorConstants_.amountStep = 1.0 / std::max(0.02 * rate_, 1.0);
  if (mode_ == 1) {
    std::string error;
    if (!linear_->prepare(rate_, error)) return;  // stays silent
    drained_ = false;
  }
  blockPhase_ = controlPhase_ = 0;
  idleCount_ = 0;
  idleVerified_ = processedInBlock_ = deferred_ = false;
  allSilent_ = true;
  countedSamples_ = 0;
  // The kept attack and release coefficients depend on the rate, so no reading may survive from
  // before. firstBlock_ likewise makes the first refresh set the gain without a ramp and start no
  // fades.
  readAll_ = true;
  firstBlock_ = true;
  finishPrepare(maxFrames);
}

void Eq::setParameter(int index, double value) {
  // A publish that is due but still waiting for a multiple of 128 frames goes out before the new
  // value is stored.
  if (publishPhase_ != 0 && meterCounter_ >= kMeterInterval) publishMeters();
  if (index >= 0 && index < kBands * kEqBandFieldCount) touched_[index / kEqBandFieldCount] = true;
  Processor::setParameter(index, value);
}

bool Eq::bandsSettled() const {
  // While a band is soloed only the listen filter is heard, so only it decides whether the sound
  // has died away.
  if (soloIndex_ >= 0) return isBandSettled(listen_);
  for (const EqBandState& s : states_) {
    if ((s.active || s.fading) && !isBandSettled(s)) return false;
  }
  return true;
}

void Eq::startFade(EqBandState& s, EqBandState& shadow) {
  if (s.active) {
    const double elapsed = static_cast<double>(kEqControlStep - controlPhase_);
    for (int k = 0; k < kEqCoefficients; ++k) {
      // Coefficients move by subtracting increment once per sample, so the value in use now is
      // active minus the steps already taken. With controlPhase_ at 4, 12 of the 16 have run; at 0
      // all 16 have, which is the target.
      shadow.primary.active[k] = s.primary.active[k] - s.primary.increment[k] * elapsed;
      shadow.primary.increment[k] = 0.0;
    }
    std::memcpy(shadow.filterState, s.filterState, sizeof s.filterState);
    shadow.sectionCount = s.sectionCount;
    shadow.placement = s.placement;
  } else {
    // A band that was off passed its input unchanged. Zero sections make the fade start from that
    // dry signal.
    shadow.sectionCount = 0;
  }
  s.fading = true;
  s.fadePosition = 0;
}

void Eq::readParameters() {
  keyEnabled_ = table.on(kKey);
  dlawOn_ = table.on(kDlaw);
  const bool fadeNow = table.on(kFade) && !firstBlock_;
  deferred_ = false;
  bool bandFadeStarted = false;
  // Must be worked out before the loop, which changes the band states it looks at. If nothing was
  // processed since the last block boundary, the verdict from idleBookkeeping still stands.
  const bool settled = processedInBlock_ ? allSilent_ && gainRampCount_ == 0 &&
                                               crossfadeCountdown_ == 0 && bandsSettled()
                                         : idleVerified_;
  anyBandUsesKey_ = false;
  for (int i = 0; i < kBands; ++i) {
    if (!readAll_ && !touched_[i] && resting_[i] && keyEnabled_ == keyWas_) continue;  // nothing would change
    EqBandRecord& rec = bands_[i];
    EqBandState& s = states_[i];
    // What follows from the band's stored values alone is kept until they
    // change; a band that stays off, still and static needs nothing more.
    BandReading& reading = readings_[i];
    const double* stored = table.values.data() + i * kEqBandFieldCount;
    // The comparison is by bytes because unset values are stored as NaN, which would count as
    // changed under !=.
    const bool same =
        !readAll_ && (!touched_[i] || std::memcmp(stored, reading.stored, sizeof reading.stored) == 0);
    touched_[i] = false;
    if (!same) {
      std::memcpy(reading.stored, stored, sizeof reading.stored);
      for (int j = 0; j < kEqBandFieldCount; ++j) eqBandField(rec, j) = table.read(i * kEqBandFieldCount + j);
      reading.shape = maths::toUint32(field(rec, kEqBandShape));
      reading.slope = maths::toUint32(field(rec, kEqBandSlope));
      reading.placement = maths::toUint32(field(rec, kEqBandPlacement));
      reading.mode = maths::toUint32(field(rec, kEqBandDynamicMode));
      reading.source = maths::toUint32(field(rec, kEqBandDetectorSource));
      // Per-sample decay factor for a time in milliseconds. A 10 ms attack at 48 kHz gives exp(-1
      // / 480), about 0.9979. The floors of 0.05 ms and 1 ms keep the divisor above zero.
      reading.attack = std::exp(-1.0 / (std::max(field(rec, kEqBandDynamicAttack), 0.05) / 1000.0 * rate_));
      reading.release = std::exp(-1.0 / (std::max(field(rec, kEqBandDynamicRelease), 1.0) / 1000.0 * rate_));
    }
    const bool wasActive = s.active;
    const bool wantDynamic = field(rec, kEqBandDynamic) > 0.5;
    // In mode 1 a static band counts as inactive here even when switched on, because linear_ gets
    // it through update.
    bool nowActive = field(rec, kEqBandOn) > 0.5 && (mode_ == 0 || wantDynamic);
    if (same && !wasActive && !nowActive && !s.fading && !s.dynamic) {
      s.usesKey = s.detectorSource == 2 && keyEnabled_;
      resting_[i] = true;
      continue;
    }
    uint32_t newShape = reading.shape;
    uint32_t newSlope = reading.slope;
    uint32_t newPlacement = reading.placement;

    const bool switchChange =
        wasActive != nowActive || (nowActive && (newShape != s.shape || newSlope != s.slope ||
                                                 newPlacement != s.placement));
    // Only changes between static settings are faded. A band in the middle of a fade cannot start
    // another, since its shadow still plays the older filter, so it keeps its present switches and
    // the change waits.
    if (fadeNow && !s.dynamic && !wantDynamic && switchChange) {
      if (s.fading) {
        newShape = s.shape;
        newSlope = s.slope;
        newPlacement = s.placement;
        nowActive = wasActive;
        deferred_ = true;
      } else {
        // Has to come before the clears below: the shadow takes over the coefficients and filter
        // memory that the band is about to lose.
        startFade(s, shadows_[i]);
        bandFadeStarted = true;
      }
    }

    s.active = nowActive;
    const double f = field(rec, kEqBandFrequency);
    const double g = field(rec, kEqBandGain);
    const double q = field(rec, kEqBandQ);
    // A band that has just come on has nothing audible to glide from, so its values jump and its
    // memory starts empty. forceDesign then puts the first coefficients straight into use.
    if (nowActive && !wasActive) {
      s.freq.jump(f);
      s.gain.jump(g);
      s.q.jump(q);
      s.rampCount = 0;
      clearEqFilterStates(s);
      clearEqDetector(s);
      s.meterGainDb = 0.0;
      s.forceDesign = true;
    }
    // The filter memory belongs to sections of the old shape and slope and would be wrong for the
    // new ones.
    if (newShape != s.shape || newSlope != s.slope) {
      clearEqFilterStates(s);
      s.forceDesign = true;
    }
    const uint32_t oldPlacement = s.placement;
    s.shape = newShape;
    s.slope = newSlope;
    s.placement = newPlacement;

    // The ramp restarts from wherever the ramped value stands, so a change during a ramp continues
    // without a jump. Frequency and Q move by ratio, gain by equal decibel steps: from -6 to 2 dB
    // is 1 dB a step.
    if (f != s.freq.target || g != s.gain.target || q != s.q.target) {
      s.freq.target = f;
      s.gain.target = g;
      s.q.target = q;
      startGeometricRamp(s.freq);
      startGeometricRamp(s.q);
      s.gain.step = (g - s.gain.ramped) / 8.0;
      s.rampCount = kEqBlock;
    }

    // Dynamic switch.
    const bool wasDynamic = s.dynamic;
    const bool samePlacement = newPlacement == oldPlacement;
    // A playing dynamic band that is switched off first glides its range to 0 and stays dynamic
    // until bandControlStep sees it at rest. In a settled, silent state there is nothing to hear,
    // so the switch happens at once, as it does when placement or activity changes.
    s.dynamicFadingOut = wasDynamic && !wantDynamic && wasActive && nowActive && samePlacement &&
                         !s.forceDesign && !settled && (idleCount_ < kEqBlock || processedInBlock_);
    s.dynamic = wantDynamic || s.dynamicFadingOut;
    if (wasDynamic && !s.dynamic) {
      s.forceDesign = true;
      clearEqDetector(s);
    }
    if (!wasDynamic && s.dynamic) {
      s.forceDesign = true;
      // A static band does not maintain the secondary set, so increments left from earlier dynamic
      // use must not act on it.
      std::fill(std::begin(s.secondary.increment), std::end(s.secondary.increment), 0.0);
    }

    // Dynamic targets.
    const double ratio = field(rec, kEqBandRatio);
    // A ratio of 4 gives 0.75 and 2 gives 0.5. Ratios below 1 give 0, and 19.5 or more counts as
    // infinite and gives exactly 1.
    const double ratioSlope = ratio >= 19.5 ? 1.0 : 1.0 - 1.0 / std::max(ratio, 1.0);
    const double link = field(rec, kEqBandStereoLink);
    // A link of 25 gives 0.75, and 100 or more gives 0. Negative values act as no link and give 1.
    // Bands that are not stereo always get 0.
    const double linkShare =
        newPlacement != kEqStereo ? 0.0 : (link < 0.0 ? 1.0 : 1.0 - std::min(link, 100.0) / 100.0);
    const double rangeTarget = s.dynamicFadingOut ? 0.0 : field(rec, kEqBandDynamicRange);
    const double thresholdTarget = field(rec, kEqBandDynamicThreshold);
    const double detectorTarget = field(rec, kEqBandDetectorFrequency);
    const double kneeTarget = std::max(field(rec, kEqBandKnee), 0.0);
    // Detector settings glide only when the band was already running dynamically in the same
    // placement; otherwise they jump, and the running long-term power is cleared.
    const bool glide = wasDynamic && s.dynamic && wasActive && nowActive && samePlacement;
    if (glide) {
      if (rangeTarget != s.range.target || thresholdTarget != s.threshold.target ||
          detectorTarget != s.detectorFreq.target || kneeTarget != s.knee.target ||
          ratioSlope != s.ratioSlope.target || linkShare != s.linkShare.target) {
        s.range.target = rangeTarget;
        s.threshold.target = thresholdTarget;
        s.detectorFreq.target = detectorTarget;
        s.knee.target = kneeTarget;
        s.ratioSlope.target = ratioSlope;
        s.linkShare.target = linkShare;
        s.range.step = (rangeTarget - s.range.ramped) / 8.0;
        s.threshold.step = (thresholdTarget - s.threshold.ramped) / 8.0;
        // A ratio step needs both ends well above zero. If either is 10 or less the detector
        // frequency jumps, with a factor of 1 that leaves it there.
        if (detectorTarget > 10.0 && s.detectorFreq.ramped > 10.0) {
          s.detectorFreq.step = std::pow(detectorTarget / s.detectorFreq.ramped, 0.125);
        } else {
          s.detectorFreq.ramped = s.detectorFreq.smoothed = detectorTarget;
          s.detectorFreq.step = 1.0;
        }
        s.knee.step = (kneeTarget - s.knee.ramped) / 8.0;
        s.ratioSlope.step = (ratioSlope - s.ratioSlope.ramped) / 8.0;
        s.linkShare.step = (linkShare - s.linkShare.ramped) / 8.0;
        s.dynamicRampCount = kEqBlock;
      }
    } else {
      s.range.jump(rangeTarget);
      s.threshold.jump(thresholdTarget);
      s.detectorFreq.jump(detectorTarget);
      s.knee.target = s.knee.ramped = kneeTarget;
      s.ratioSlope.target = s.ratioSlope.ramped = ratioSlope;
      s.linkShare.target = s.linkShare.ramped = linkShare;
      s.dynamicRampCount = 0;
      // Set at once here. In a gliding band only the switches below change, and processDynamicBand
      // moves these amounts over 20 ms.
      s.autoAmount = field(rec, kEqBandAutoThreshold) > 0.5 ? 1.0 : 0.0;
      s.neighbourAmount = field(rec, kEqBandNeighbourhood) > 0.5 ? 1.0 : 0.0;
      s.longTermPower = 0.0;
    }
    s.autoOn = field(rec, kEqBandAutoThreshold) > 0.5 ? 1 : 0;
    s.neighbourOn = field(rec, kEqBandNeighbourhood) > 0.5 ? 1 : 0;
    s.mode = reading.mode;
    s.attack = reading.attack;
    s.release = reading.release;
    if (!s.dynamic) s.meterGainDb = 0.0;
    s.detectorSource = reading.source;
    if (s.dynamic) designDetector(s);
    s.usesKey = s.detectorSource == 2 && keyEnabled_;
    if (s.active && s.dynamic && s.usesKey) anyBandUsesKey_ = true;
    resting_[i] = !s.active && !s.fading && !s.dynamic;
  }
  keyWas_ = keyEnabled_;

  // Solo.
  const double solo = table.read(kSolo);
  // Rounds to the nearest index, halves upwards, so 2.5 selects band 3. Values that are not finite
  // give -1. The switch is read from the record, not from active, so static bands of mode 1 can be
  // soloed too.
  const double soloRounded = std::isfinite(solo) ? std::floor(solo + 0.5) : -1.0;
  if (soloRounded >= 0.0 && soloRounded < kBands &&
      field(bands_[static_cast<int>(soloRounded)], kEqBandOn) > 0.5) {
    soloIndex_ = static_cast<int>(soloRounded);
    designEqListenFilter(bands_[soloIndex_], listen_.primary.active, rate_);
    std::fill(std::begin(listen_.primary.increment), std::end(listen_.primary.increment), 0.0);
    listen_.sectionCount = 1;
    listen_.placement = kEqStereo;
  } else {
    soloIndex_ = -1;
  }

  // Needs the soloIndex_ just decided, so it must follow the solo block.
  if (mode_ == 1) linear_->update(bands_, soloIndex_, table.values[kLres]);
  // The solo path does not advance fadePosition, so a fade left running would stay unfinished
  // until the solo ended.
  if (soloIndex_ >= 0) {
    for (EqBandState& s : states_) s.fading = false;
  }
  // Only this refresh switches bands on or starts fades.
  bandEnd_ = 0;
  for (int i = 0; i < kBands; ++i) {
    if (states_[i].active || states_[i].fading) bandEnd_ = i + 1;
  }

  // Output gain. Only bands that are switched on (strictly above 0.5)
  // count for the automatic gain.
  double autoGainDb = 0.0;
  if (table.on(kAuto)) {
    for (int i = 0; i < kBands; ++i) {
      autoBands_[i] = bands_[i];
      // The negated test also turns a NaN switch into off. The copy leaves bands_ itself
      // untouched.
      if (!(field(bands_[i], kEqBandOn) > 0.5)) eqBandField(autoBands_[i], kEqBandOn) = 0.0;
    }
    autoGainDb = designEqBands(autoBands_, kBands, scratch_.data(), rate_);
  }
  double gain = std::pow(10.0, (autoGainDb + table.read(kGain)) / 20.0);
  if (table.on(kInv)) gain = -gain;
  if (firstBlock_) {
    currentGain_ = targetGain_ = gain;
    gainRampCount_ = crossfadeCountdown_ = 0;
    firstBlock_ = false;
  } else if (deferred_) {
    // held until the running fade ends
  } else if (fadeNow && (bandFadeStarted || std::signbit(gain) != std::signbit(targetGain_))) {
    // A polarity flip fades through zero over the window instead of jumping. If band fades
    // started, the gain follows the same window as they do.
    crossfadeStartGain_ = currentGain_;
    targetGain_ = gain;
    crossfadeCountdown_ = fadeLength_;
    gainRampCount_ = 0;
  } else {
    crossfadeCountdown_ = 0;
    targetGain_ = gain;
    gainRampCount_ = kEqBlock;
    gainStep_ = (gain - currentGain_) / kEqBlock;
  }
  // Each refresh restarts both grids, so the first control step, and with it the new ramps, comes
  // at the very next sample.
  blockPhase_ = controlPhase_ = 0;
  idleCount_ = 0;
  processedInBlock_ = false;
  allSilent_ = true;
  countedSamples_ = 0;
  // Solo has just cancelled the fades whose end would have asked for another read, so the request
  // is kept here. Without solo, runSubBlock makes it when the fade ends.
  table.changed = deferred_ && soloIndex_ >= 0;
  readAll_ = false;
}

void Eq::designDetector(EqBandState& s) {
  EqBandRecord& r = s.designRecord;
  eqBandField(r, kEqBandShape) = static_cast<double>(s.shape);
  eqBandField(r, kEqBandFrequency) = s.freq.smoothed;
  eqBandField(r, kEqBandQ) = s.q.smoothed;
  eqBandField(r, kEqBandDetectorFrequency) = s.detectorFreq.smoothed;
  eqBandField(r, kEqBandDetectorSource) = static_cast<double>(s.detectorSource);
  // Designed from the smoothed values, so the detector follows the audible filter during a glide.
  // bandControlStep calls this again whenever frequency, Q or detector frequency moves.
  designEqDetectorFilter(r, s.detector, rate_);
  designEqDetectorBandPass(r, s.bandPass, rate_);
  s.bandwidthCorrection = eqBandwidthDb(s.q.smoothed);
}

void Eq::designStatic(EqBandState& s) {
  EqBandRecord& r = s.designRecord;
  eqBandField(r, kEqBandShape) = static_cast<double>(s.shape);
  eqBandField(r, kEqBandSlope) = static_cast<double>(s.slope);
  eqBandField(r, kEqBandFrequency) = s.freq.smoothed;
  eqBandField(r, kEqBandGain) = s.gain.smoothed;
  eqBandField(r, kEqBandQ) = s.q.smoothed;
  // A forced design takes effect at once, with no movement. Otherwise the new set goes to target
  // and active approaches it over 16 samples: from 1.0 to 0.84 the increment is 0.01, subtracted
  // per sample. crossfadePending tells the next control step to make target the active set.
  if (s.forceDesign) {
    s.sectionCount = designEqBand(r, s.primary.active, rate_);
    std::fill(std::begin(s.primary.increment), std::end(s.primary.increment), 0.0);
    s.forceDesign = false;
    return;
  }
  s.sectionCount = designEqBand(r, s.primary.target, rate_);
  for (int k = 0; k < s.sectionCount * 5; ++k)
    s.primary.increment[k] = (s.primary.active[k] - s.primary.target[k]) / kEqControlStep;
  s.crossfadePending = true;
}

void Eq::redesignDynamic(EqBandState& s, bool ratioLaw) {
  const EqDynamicGain gain = computeEqDynamicGain(s, ratioLaw);
  // While settings move, the coefficients glide to the next control step. At rest only the
  // detector's gain changes them and they are replaced outright.
  const bool interpolate = s.moving && !s.forceDesign;
  EqBandRecord& r = s.designRecord;
  eqBandField(r, kEqBandShape) = static_cast<double>(s.shape);
  eqBandField(r, kEqBandSlope) = static_cast<double>(s.slope);
  eqBandField(r, kEqBandFrequency) = s.freq.smoothed;
  eqBandField(r, kEqBandQ) = s.q.smoothed;
  eqBandField(r, kEqBandGain) = s.gain.smoothed + gain.left;
  double* primary = interpolate ? s.primary.target : s.primary.active;
  double* secondary = interpolate ? s.secondary.target : s.secondary.active;
  s.sectionCount = designEqBand(r, primary, rate_);
  // Left and right need separate designs only if their gains differ. Otherwise a copy saves the
  // second design and still keeps both sets valid.
  if (gain.right != gain.left) {
    eqBandField(r, kEqBandGain) = s.gain.smoothed + gain.right;
    s.sectionCount = designEqBand(r, secondary, rate_);
  } else {
    std::memcpy(secondary, primary, sizeof(double) * kEqCoefficients);
  }
  if (interpolate) {
    for (int k = 0; k < s.sectionCount * 5; ++k) {
      s.primary.increment[k] = (s.primary.active[k] - s.primary.target[k]) / kEqControlStep;
      s.secondary.increment[k] = (s.secondary.active[k] - s.secondary.target[k]) / kEqControlStep;
    }
    s.crossfadePending = true;
  } else {
    // Fixed coefficients: a chunk may run past the next control step.
    std::fill(std::begin(s.primary.increment), std::end(s.primary.increment), 0.0);
    std::fill(std::begin(s.secondary.increment), std::end(s.secondary.increment), 0.0);
    s.crossfadePending = false;
  }
  s.forceDesign = false;
}

void Eq::bandControlStep(EqBandState& s) {
  // Finishing the last glide comes first: the new increments are measured from active, which must
  // by now hold the values the samples have reached.
  if (s.crossfadePending) {
    std::memcpy(s.primary.active, s.primary.target, sizeof s.primary.active);
    std::fill(std::begin(s.primary.increment), std::end(s.primary.increment), 0.0);
    if (s.dynamic) {
      std::memcpy(s.secondary.active, s.secondary.target, sizeof s.secondary.active);
      std::fill(std::begin(s.secondary.increment), std::end(s.secondary.increment), 0.0);
    }
    s.crossfadePending = false;
  }
  // Stage one: 8 steps over 128 samples, the last landing on the targets.
  bool moved = advanceRamp(
      s.dynamicRampCount,
      [&s] {
        for (EqSmoothed* v : {&s.range, &s.threshold, &s.detectorFreq}) v->ramped = v->target;
        for (EqRamped* v : {&s.knee, &s.ratioSlope, &s.linkShare}) v->ramped = v->target;
      },
      [&s] {
        for (EqSmoothed* v : {&s.range, &s.threshold}) v->ramped += v->step;
        s.detectorFreq.ramped *= s.detectorFreq.step;
        for (EqRamped* v : {&s.knee, &s.ratioSlope, &s.linkShare}) v->ramped += v->step;
      });
  // The |= evaluates its right side even if the first ramp moved, so both ramps count down on
  // every step.
  moved |= advanceRamp(
      s.rampCount,
      [&s] {
        for (EqSmoothed* v : {&s.freq, &s.gain, &s.q}) v->ramped = v->target;
      },
      [&s] {
        s.freq.ramped *= s.freq.step;
        s.gain.ramped += s.gain.step;
        s.q.ramped *= s.q.step;
      });
  const double a = smoothing_;
  // Each result goes into its own variable because joining the calls with || would skip the later
  // smoothers once one had moved. Frequency and Q snap relative to their size, 0.1 at 1000 Hz, and
  // gain at 0.001 dB.
  const bool freqMoved = smoothToward(s.freq, a, 1e-4 * s.freq.ramped);
  const bool gainMoved = smoothToward(s.gain, a, 0.001);
  const bool qMoved = smoothToward(s.q, a, 0.001 * s.q.ramped);
  const bool rangeMoved = smoothToward(s.range, a, 0.001);
  const bool thresholdMoved = smoothToward(s.threshold, a, 0.001);
  const bool dfMoved = smoothToward(s.detectorFreq, a, 1e-4 * s.detectorFreq.ramped);
  const bool detectorMoved = freqMoved || qMoved || dfMoved;
  moved = moved || detectorMoved || gainMoved || rangeMoved || thresholdMoved;

  if (!s.dynamic) {
    // A step that reaches rest still counts as moving, because its last coefficient change has yet
    // to glide. The following step clears the flag.
    s.moving = s.rampCount > 0 || moved;
    if (moved || s.forceDesign) designStatic(s);
    return;
  }
  if (detectorMoved) designDetector(s);
  s.moving = s.rampCount > 0 || moved;
  // The range has now settled at 0, so the dynamic filter equals the static one and the switch
  // cannot be heard. The key flag is rebuilt from all bands, as this one may have been its last
  // user.
  if (s.dynamicFadingOut && !s.moving) {
    s.dynamicFadingOut = false;
    s.dynamic = false;
    s.forceDesign = true;
    clearEqDetector(s);
    s.meterGainDb = 0.0;
    anyBandUsesKey_ = false;
    for (const EqBandState& b : states_) anyBandUsesKey_ |= b.active && b.dynamic && b.usesKey;
    designStatic(s);  // carries on as a static band at once
  }
}

// The primary set is passed for both channels, since a static band has no separate right-hand
// design.
void Eq::processStaticRange(EqBandState& s, int start, int end, int phase, bool flush) {
  applyBandCascade(s, work(kLeft), work(kRight), start, end, phase, flush, s.primary.active,
                   s.primary.increment, work(kScratch), work(kScratchCopy));
}

void Eq::processEqBand(EqBandState& s, int n) {
  if (s.dynamic) {
    processDynamicBand(s, n);
    return;
  }
  // b counts samples to the next control step and c to the block end. kEqControlStep - b is the
  // number already run since the last step, which the filter needs to place its interpolation. The
  // members stay untouched so the next band starts from the same phases.
  int b = controlPhase_;
  int c = blockPhase_ == 0 ? kEqBlock : blockPhase_;
  int pos = 0;
  while (pos < n) {
    if (b < 1) {
      bandControlStep(s);
      b = kEqControlStep;
    }
    const int m = std::min(b, n - pos);
    processStaticRange(s, pos, pos + m, kEqControlStep - b, c == m);
    b -= m;
    c -= m;
    pos += m;
  }
}

// Consecutive static stereo bands as one cascade: each band's control steps
// come at the same samples as when it runs alone, and the sections run in
// band order. A band that holds still once its first step is done stays so
// for the sub-block (only a refresh moves it), so runs of such bands go over
// the whole sub-block at once; the others are cut at every control step.
void Eq::processCascade(int bands, int n) {
  if (bands == 0) return;
  const int c = blockPhase_ == 0 ? kEqBlock : blockPhase_;
  int b = controlPhase_;
  // A step due now has to run before holdsStill is asked, because it may end the last movement or
  // start a new one.
  if (b < 1) {
    for (int j = 0; j < bands; ++j) bandControlStep(*cascadeBands_[j]);
    b = kEqControlStep;
  }
  bool still[kBands];
  for (int j = 0; j < bands; ++j) still[j] = holdsStill(*cascadeBands_[j]);
  for (int first = 0; first < bands;) {
    int end = first + 1;
    while (end < bands && still[end] == still[first]) ++end;
    if (still[first]) {
      // Phase 0 serves here because all increments of these bands are zero, so the position within
      // a control step has no effect.
      runCascadeBands(first, end, 0, n, 0, c == n);
    } else {
      int left = b;
      for (int pos = 0; pos < n;) {
        if (left < 1) {
          for (int j = first; j < end; ++j) bandControlStep(*cascadeBands_[j]);
          left = kEqControlStep;
        }
        const int m = std::min(left, n - pos);
        runCascadeBands(first, end, pos, pos + m, kEqControlStep - left, c == pos + m);
        left -= m;
        pos += m;
      }
    }
    first = end;
  }
}

// The sections of cascade bands [first, end) over [start, stop).
void Eq::runCascadeBands(int first, int end, int start, int stop, int phase, bool flush) {
  int count = 0;
  for (int j = first; j < end; ++j) {
    EqBandState& s = *cascadeBands_[j];
    for (int k = 0; k < s.sectionCount; ++k) {
      // Sections point straight into the band's coefficients and filter memory, so the cascade
      // continues each band's own state. Each section uses five coefficients.
      cascade_[count++] = EqCascadeSection{s.primary.active + 5 * k, s.primary.increment + 5 * k,
                                           s.filterState[0][k], s.filterState[1][k]};
    }
  }
  runEqCascade(cascade_, count, work(kLeft), work(kRight), start, stop, phase, flush);
}

void Eq::processDynamicBand(EqBandState& s, int n) {
  int b = controlPhase_;
  int c = blockPhase_ == 0 ? kEqBlock : blockPhase_;
  int pos = 0;
  bool stepped = false;
  // The detector listens to the signal as it was before any band of this piece, or to the key, so
  // the order of the bands does not change what it hears.
  const double* detLeft = s.usesKey ? work(kKeyLeft) : work(kDetLeft);
  const double* detRight = s.usesKey ? work(kKeyRight) : work(kDetRight);
  while (pos < n) {
    if (b < 1) {
      bandControlStep(s);
      b = kEqControlStep;
      stepped = true;
    }
    if (!s.dynamic) {  // finished fading out of dynamics in that step
      const int m = std::min(b, n - pos);
      processStaticRange(s, pos, pos + m, kEqControlStep - b, c == m);
      b -= m;
      c -= m;
      pos += m;
      continue;
    }
    // A moving band is cut at the next control step. One at rest has fixed coefficients and may
    // take up to 32 samples at once, but no chunk crosses a block end, where the states are
    // flushed.
    const int m = std::min({s.moving ? b : 2 * kEqControlStep, n - pos, c});
    runEqDetector(s, detectorConstants_, detLeft, detRight, pos, pos + m);
    const double step = m * detectorConstants_.amountStep;
    auto approach = [step](double& amount, int on) {
      amount = on ? std::min(amount + step, 1.0) : std::max(amount - step, 0.0);
    };
    approach(s.autoAmount, s.autoOn);
    approach(s.neighbourAmount, s.neighbourOn);
    // At rest every chunk gets a new gain. While moving, only the first chunk after a control step
    // does, since a redesign in the middle would spread a full 16-sample glide over fewer samples.
    if (!s.moving || stepped) redesignDynamic(s, dlawOn_);
    stepped = false;
    applyBandCascade(s, work(kLeft), work(kRight), pos, pos + m, kEqControlStep - b, true,
                     s.secondary.active, s.secondary.increment, work(kScratch),
                     work(kScratchCopy));
    if (c == m) flushEqDetector(s);
    // A chunk at rest can be longer than b, so the phase must wrap: b 4 and m 32 give 4 again, and
    // b 16 and m 32 give 0, a step due.
    b = countDown(b, m, kEqControlStep);
    c -= m;
    pos += m;
  }
}

void Eq::soloControlSteps(int n) {
  // Smoothing keeps moving while a band is soloed.
  for (EqBandState& s : states_) {
    if (!s.active) continue;
    // Runs just the steps that fall inside this piece. With controlPhase_ 0 and n 32 they come at
    // samples 0 and 16.
    for (int at = controlPhase_; at < n; at += kEqControlStep) bandControlStep(s);
  }
}

void Eq::process(const InputBus* inputs, int inputCount, double* const* outputs,
                 int outputChannels, int frames) {
  if (!startBlock(outputs, outputChannels, frames)) return;
  for (int offset = 0; offset < frames;) {
    // Pieces end on block boundaries whatever the caller's size. From a boundary, 300 frames
    // become 128, 128 and 44, and the next call starts with the remaining 84.
    const int n = std::min(frames - offset, blockPhase_ == 0 ? kEqBlock : blockPhase_);
    runSubBlock(inputs, inputCount, outputs, outputChannels, offset, n);
    offset += n;
  }
  meterCounter_ += frames;
  publishPhase_ = (publishPhase_ + frames) % kEqBlock;
  // Publishing waits until the frame total is also a multiple of 128. Calls of 480 frames, counted
  // from zero, pass 2,400 after five calls but publish after eight, at 3,840.
  if (meterCounter_ >= kMeterInterval && publishPhase_ == 0) publishMeters();
}

void Eq::runSubBlock(const InputBus* inputs, int inputCount, double* const* outputs,
                     int outputChannels, int offset, int n) {
  // Intake.
  const double* in[kMaxChannels] = {};
  const double* key[kMaxChannels] = {};
  int inCount = 0;
  int keyCount = 0;
  if (inputs != nullptr && inputCount >= 1 && inputs[0].channels != nullptr)
    inCount = std::clamp(inputs[0].channelCount, 0, kMaxChannels);
  if (inputs != nullptr && inputCount >= 2 && inputs[1].channels != nullptr)
    keyCount = std::clamp(inputs[1].channelCount, 0, kMaxChannels);
  for (int c = 0; c < inCount; ++c) in[c] = inputs[0].channels[c] + offset;
  for (int c = 0; c < keyCount; ++c) key[c] = inputs[1].channels[c] + offset;
  bool keyActive = false;
  for (int c = 0; c < keyCount && !keyActive; ++c) {
    for (int i = 0; i < n; ++i) {
      // Written as a negated equality so that NaN counts as signal and does not reach the silent
      // path.
      if (!(key[c][i] == 0.0)) {
        keyActive = true;
        break;
      }
    }
  }
  // Asked only at the start of a block, so the answer holds for the whole block. The linear-phase
  // engine delays its input, so silent input alone does not mean silent output.
  if (mode_ == 1 && countedSamples_ == 0) drained_ = linear_->zeroRun() >= linear_->drainLength();
  bool inputSilent = true;
  for (int c = 0; c < inCount && inputSilent; ++c) {
    for (int i = 0; i < n; ++i) {
      if (!(in[c][i] == 0.0)) {
        inputSilent = false;
        break;
      }
    }
  }
  const bool silentPath =
      inputSilent && !(keyActive && anyBandUsesKey_) && (mode_ == 0 || drained_);

  // Copy.
  double* inCopy[2] = {work(kInLeft), work(kInRight)};
  // Input and key are copied before any output is written, so the caller may pass the same buffers
  // for both.
  double* keyCopy[2] = {work(kKeyInLeft), work(kKeyInRight)};
  for (int c = 0; c < std::min(inCount, 2); ++c) {
    if (silentPath) {
      std::copy(in[c], in[c] + n, inCopy[c]);
    } else {
      copyFinite(in[c], inCopy[c], n);
    }
  }
  for (int c = 0; c < std::min(keyCount, 2); ++c) {
    if (!silentPath && anyBandUsesKey_) {
      copyFinite(key[c], keyCopy[c], n);
    } else {
      std::copy(key[c], key[c] + n, keyCopy[c]);
    }
  }
  allSilent_ = allSilent_ && silentPath;
  countedSamples_ += n;

  const int nextBlockPhase = countDown(blockPhase_, n, kEqBlock);
  const int nextControlPhase = countDown(controlPhase_, n, kEqControlStep);
  // Skipping starts only at a block where nothing has been processed yet; a block once begun is
  // finished with the filters. The phases still advance, so the grid is intact when sound returns.
  if (silentPath && idleCount_ >= kEqBlock && !processedInBlock_) {
    for (int c = 0; c < std::min(outputChannels, kMaxChannels); ++c)
      std::fill(outputs[c] + offset, outputs[c] + offset + n, 0.0);
    blockPhase_ = nextBlockPhase;
    controlPhase_ = nextControlPhase;
    if (blockPhase_ == 0) idleBookkeeping();
    return;
  }

  processedInBlock_ = true;
  double* left = work(kLeft);
  double* right = work(kRight);
  auto take = [n](const double* from, double* to) {
    if (from) {
      std::copy(from, from + n, to);
    } else {
      std::fill(to, to + n, 0.0);
    }
  };
  take(inCount >= 1 ? inCopy[0] : nullptr, left);
  // A mono input feeds both sides, and a missing one gives zeros. The key follows the same rule.
  take(inCount >= 2 ? inCopy[1] : left, right);
  take(keyCount >= 1 ? keyCopy[0] : nullptr, work(kKeyLeft));
  take(keyCount >= 2 ? keyCopy[1] : work(kKeyLeft), work(kKeyRight));
  // Taken before the bands run, because they filter left and right in place.
  std::copy(left, left + n, work(kDetLeft));
  std::copy(right, right + n, work(kDetRight));
  if (mode_ == 1) {
    linear_->process(left, right, work(kDetLeft), work(kDetRight), work(kKeyLeft), work(kKeyRight),
                     n);
  }

  if (soloIndex_ < 0) {
    int cascaded = 0;
    for (int i = 0; i < bandEnd_; ++i) {
      EqBandState& s = states_[i];
      if (inCascade(s)) {
        cascadeBands_[cascaded++] = &s;
        continue;
      }
      if (!s.active && !s.fading) continue;
      // The static bands gathered so far must run before this one, or the filters would be applied
      // out of band order.
      processCascade(cascaded, n);
      cascaded = 0;
      if (!s.fading) {
        processEqBand(s, n);
        continue;
      }
      const int pos = s.fadePosition;
      // A fade may end inside the piece. Only its first m samples are mixed; the rest carry the
      // new filter alone. The band's input is saved first because processEqBand overwrites it.
      const int m = std::min(fadeLength_ - pos, n);
      double* fadeLeft = work(kFadeLeft);
      double* fadeRight = work(kFadeRight);
      std::copy(left, left + m, fadeLeft);
      std::copy(right, right + m, fadeRight);
      if (s.active) processEqBand(s, n);
      EqBandState& shadow = shadows_[i];
      if (shadow.sectionCount > 0) {
        const bool ends = pos + m >= fadeLength_;
        const bool flush = ends || (m == n && nextBlockPhase == 0);
        applyBandCascade(shadow, fadeLeft, fadeRight, 0, m, 0, flush, shadow.primary.active,
                         shadow.primary.increment, work(kScratch), work(kScratchCopy));
      }
      for (int e = 0; e < m; ++e) {
        const double w = fadeWindow_[static_cast<size_t>(pos + e)];
        // The weight rises to 1 on the new signal. Old 1.0, new 0.6 and weight 0.25 give 0.9.
        left[e] = (left[e] - fadeLeft[e]) * w + fadeLeft[e];
        right[e] = (right[e] - fadeRight[e]) * w + fadeRight[e];
      }
      s.fadePosition += m;
      if (s.fadePosition >= fadeLength_) {
        s.fading = false;
        // Asks for another parameter read, which can now start the fade for the change that was
        // held back.
        if (deferred_) table.changed = true;
      }
    }
    processCascade(cascaded, n);
  } else {
    runBandCascade(listen_, listen_.primary.active, listen_.primary.increment, 0, left, 0, n, 0,
                   nextBlockPhase == 0);
    runBandCascade(listen_, listen_.primary.active, listen_.primary.increment, 1, right, 0, n, 0,
                   nextBlockPhase == 0);
    // The listen filter replaces the bands, but their settings go on gliding, so they are up to
    // date when the solo ends.
    soloControlSteps(n);
  }

  // Stored only after the last band has run, because each of them starts from the old phases.
  blockPhase_ = nextBlockPhase;
  controlPhase_ = nextControlPhase;
  applyOutputGain(outputs, outputChannels, offset, n);

  // Output guard.
  const int guarded = std::min(outputChannels, kMaxChannels);
  double* shifted[kMaxChannels];
  for (int c = 0; c < guarded; ++c) shifted[c] = outputs[c] + offset;
  // A value that is not finite can live on in recursive filter memory. Clearing this piece alone
  // would not be enough, so the states go too.
  if (!outputsFinite(shifted, guarded, n)) {
    clearOutputs(shifted, guarded, n);
    resetAfterFault();
  }
  if (blockPhase_ == 0) idleBookkeeping();
}

void Eq::applyOutputGain(double* const* outputs, int outputChannels, int offset, int n) {
  const double* left = work(kLeft);
  const double* right = work(kRight);
  double* outLeft = outputs[0] + offset;
  double* outRight = outputChannels >= 2 ? outputs[1] + offset : outLeft;
  int i = 0;
  // The steady case. With two separate outputs this loop reaches n, and the general loop below has
  // nothing left to do.
  if (crossfadeCountdown_ == 0 && gainRampCount_ == 0) {
    const double g = targetGain_;
    currentGain_ = g;
    if (outRight != outLeft) {
      for (; i < n; ++i) {
        outLeft[i] = left[i] * g;
        outRight[i] = right[i] * g;
      }
    }
  }
  // The running values in locals: the output writes could alias them.
  const double target = targetGain_, step = gainStep_, start = crossfadeStartGain_;
  const double* window = fadeWindow_.data();
  double current = currentGain_;
  int crossfade = crossfadeCountdown_, ramp = gainRampCount_;
  for (; i < n; ++i) {
    double g;
    if (crossfade > 0) {
      // The index runs from 0 to fadeLength_ - 1, where the weight is 1, so the last sample
      // already has the target gain. Setting current afterwards drops the rounding error.
      g = start + (target - start) * window[fadeLength_ - crossfade];
      current = g;
      if (--crossfade == 0) current = target;
    } else if (ramp > 0) {
      current += step;
      g = current;
      if (--ramp == 0) current = target;
    } else {
      g = target;
      current = target;
    }
    outLeft[i] = left[i] * g;
    outRight[i] = right[i] * g;
  }
  currentGain_ = current;
  crossfadeCountdown_ = crossfade;
  gainRampCount_ = ramp;
  for (int c = 2; c < std::min(outputChannels, kMaxChannels); ++c)
    std::fill(outputs[c] + offset, outputs[c] + offset + n, 0.0);
}

// Returns every band to empty memory and ends fades and gain movement at their targets. Cancelling
// a fade also cancels the read it would have requested, so a deferred change is requested here.
void Eq::resetAfterFault() {
  for (EqBandState& s : states_) {
    clearEqFilterStates(s);
    clearEqDetector(s);
    s.meterGainDb = 0.0;
    s.longTermPower = 0.0;
    s.autoAmount = s.autoOn;
    s.neighbourAmount = s.neighbourOn;
    s.fading = false;
  }
  if (deferred_) {
    deferred_ = false;
    table.changed = true;
  }
  if (soloIndex_ >= 0) {
    clearEqFilterStates(listen_);
    clearEqDetector(listen_);
  }
  currentGain_ = targetGain_;
  gainRampCount_ = 0;
  crossfadeCountdown_ = 0;
  idleCount_ = 0;
  idleVerified_ = false;
  if (mode_ == 1) linear_->reset();
}

void Eq::idleBookkeeping() {
  if (processedInBlock_) {
    if (allSilent_) {
      // Uses the verdict of the previous block, so two quiet blocks are needed. The first settled
      // one sets idleVerified_, the second raises the count to 128 and clears the filters, and the
      // third can be skipped.
      idleCount_ = idleVerified_ ? idleCount_ + countedSamples_ : 0;
      idleVerified_ = gainRampCount_ == 0 && crossfadeCountdown_ == 0 && bandsSettled();
      if (idleCount_ > kEqBlock - 1) {
        auto quiet = [](EqBandState& s) {
          clearEqFilterStates(s);
          clearEqDetector(s);
        };
        if (soloIndex_ >= 0) {
          quiet(listen_);
        } else {
          for (EqBandState& s : states_) {
            if (s.active) quiet(s);
          }
        }
      }
    } else {
      idleCount_ = 0;
      idleVerified_ = false;
    }
  }
  processedInBlock_ = false;
  allSilent_ = true;
  countedSamples_ = 0;
}

void Eq::publishMeters() {
  meterCounter_ = 0;
  int slot = -1;
  int position = 0;
  int reported = 0;
  int lastReported = -1;
  for (int k = 0; k < kBands && reported < kMeterBandsPerPublish; ++k) {
    const int idx = (rotationStart_ + k) % kBands;
    if (idx >= bandEnd_) continue;  // off: nothing to report
    const EqBandState& s = states_[idx];
    if (!s.active || !s.dynamic || s.dynamicFadingOut) continue;
    const bool same = s.meterGainDb == lastMeterGain_[idx] && s.meterLevelDb == lastMeterLevel_[idx];
    if (same) continue;
    if (slot < 0) {
      if (readIndex_ < recordCount_) {
        // Unread records are kept and the next slot is taken. Once all eight are waiting, the
        // newest is overwritten. When the reader has caught up, writing starts again at slot 0.
        slot = std::min(recordCount_, kMeterRecords - 1);
      } else {
        readIndex_ = 0;
        slot = 0;
      }
      // Triples that stay unused remain NaN, so a reader can tell them from real values.
      std::fill(std::begin(records_[slot]), std::end(records_[slot]), kNaN);
      recordCount_ = slot + 1;
      position = 0;
    }
    double* triple = records_[slot] + 3 * position;
    triple[0] = idx;
    triple[1] = s.meterGainDb;
    triple[2] = s.meterLevelDb;
    lastMeterGain_[idx] = s.meterGainDb;
    lastMeterLevel_[idx] = s.meterLevelDb;
    if (++position == kMeterTriples) slot = -1;
    ++reported;
    lastReported = idx;
  }
  // If the limit of 80 cut the round short, the next one starts after the last band reported, so
  // later bands get their turn. Otherwise it starts at band 0.
  rotationStart_ = reported == kMeterBandsPerPublish ? (lastReported + 1) % kBands : 0;
}

// Hands out one record per call and returns 0 when none is waiting. If max is below 30, the rest
// of that record is dropped, since the index moves on regardless.
int Eq::readMeters(double* out, int max) {
  if (max <= 0 || readIndex_ >= recordCount_) return 0;
  const int count = std::min(max, kMeterValues);
  std::copy(records_[readIndex_], records_[readIndex_] + count, out);
  ++readIndex_;
  return count;
}

}  // namespace

void makeEq(std::unique_ptr<Processor>& made) { made = std::make_unique<Eq>(0); }
void makeEqLinear(std::unique_ptr<Processor>& made) { made = std::make_unique<Eq>(1); }

}  // namespace zent::dsp
