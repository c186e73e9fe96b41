// One channel of "zent-console-2": an analog console channel whose component
// values come from a row of the console model table, varied per unit by a
// seed.
//
// A block is driven, passes an input magnetic core, then a nonlinearity
// applied as a correction to an untouched, only delayed, dry path: a
// polynomial residual at 2x, and a soft clipper at 16x that runs only while
// the signal is near the clip level. An output core, a band-limiting
// low-pass, an optional high-pass, a trim that undoes the drive (delayed)
// and sets unity gain at 1 kHz, and filtered noise follow. Latency 87
// samples at every rate.
//
// Real time: construction allocates (std::bad_alloc reaches the caller);
// configure, process and clear are real-time safe.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/foundations/oversampler/halfband.h"
#include "engine/processors/colour/core_saturation.h"
#include "engine/processors/colour/model_stage.h"

namespace zent::dsp {

constexpr int kConsole2Latency = 87;

// A level L in the table stands for the amplitude 10^((L - 22) / 20).
struct ConsoleCoreRow {
  bool on;
  double frequency, level, levelFrequency, offset, play;
};

struct ConsoleModelRow {
  double variation;
  double crosstalkDb;
  double noiseLevel;
  ConsoleCoreRow inputCore;
  double secondHarmonicDb, thirdHarmonicDb;
  double referenceLevel, clipLevel, kneeDb;
  ConsoleCoreRow outputCore;
  double bandwidth, bandwidthQ;
  double highPass;  // Hz, 0 for none
};

// Rows 0, 1 and 2.
const std::array<ConsoleModelRow, 3>& consoleModelTable();

// The per-unit variation u in -1..1 of a seed, a salt and a constant:
// lowbias32 of seed x 0x9e3779b1 + salt x 0x85ebca6b + k (mod 2^32).
double unitVariation(std::uint32_t seed, std::uint32_t salt, std::uint32_t k);

// A small half-band stage of the 16x path: history of 2 half + 9 samples,
// filtering through firSymmetric into a scratch the channel shares.
class CompactStage {
 public:
  CompactStage(const HalfbandDesign& design, int largestBlock, double* scratch);

  // m samples in, 2m out (filtered phase doubled, then the input delayed by
  // half - 1).
  void interpolate(const double* in, int m, double* out);
  // 2m samples in, m out; shifted: the filtered phase from the odd
  // positions with the last sample carried to the next call.
  void decimate(const double* in, int m, double* out, bool shifted);
  // Takes m samples into the history without filtering.
  void append(const double* in, int m);
  // The filtered output of the 2 half samples ending at buffer position p.
  double filterAt(int p) const;
  double at(int p) const { return buffer_[static_cast<size_t>(p)]; }
  // Sets the history to the newest historyLength() of count values.
  void setHistory(const double* values, int count);
  void clear();

  int half() const { return half_; }
  int historyLength() const { return history_; }
  double carry = 0.0;

 private:
  void filter(int position, int count) const;
  void keepNewest(int added);

  const double* taps_;
  int half_, history_;
  std::vector<double> buffer_, direct_;
  double* scratch_;
};

// The differentiator H(z) = b0 (1 - z^-1) / (1 + a1 z^-1) through which
// the channels of "zent-console-2" bleed into each other: 6 dB per octave up
// to min(0.45 x rate, 20000) Hz, unity gain at 10 kHz (at 0.45 x rate for
// rates below 22.2 kHz, where 10 kHz lies at or beyond half the rate).
struct CrosstalkDesign {
  double b0, a1;
};
CrosstalkDesign designCrosstalk(double rate);

class Console2Channel {
 public:
  explicit Console2Channel(double rate);
  // The heap bytes a channel holds beside its own record.
  static size_t bytesFor();
  // The compact stages point into the channel's own scratch.
  Console2Channel(const Console2Channel&) = delete;
  Console2Channel& operator=(const Console2Channel&) = delete;

  // Every model value from the row, its variation and the seed.
  void configure(const ConsoleModelRow& row, std::uint32_t seed);
  // n samples (at most 128) in place; drive, delayedDrive and noisePower
  // hold one value per sample.
  void process(double* x, int n, const double* drive, const double* delayedDrive, const double* noisePower);
  // Zeroes the signal state; configuration, ring positions and the noise
  // generator stay.
  void clear();

  // For tests: whether the 16x path ran in the last sub-block, and the 2x
  // high-rate result of the last process call (2n samples). With the path
  // kept on it runs in every sub-block, as if the signal were always loud.
  bool highRateActive() const { return active_; }
  void keepHighRateOn(bool on) { alwaysOn_ = on; }
  const double* highRateResult() const { return highResult_.data(); }
  double trim() const { return trim_; }
  double noiseLevel() const { return noiseLevel_; }
  double kneeStart() const { return kneeStart_; }
  double clipLevel() const { return clip_; }
  double threshold() const { return threshold_; }
  // The clipper's excess for one 16x sample (advances its state).
  double clipExcess(double z) {
    const double f = kneeStart_;
    if (std::fabs(z) > f || std::fabs(x1_) > f || std::fabs(x2_) > f) return clipExcessNearKnee(z);
    // Below the knee with the last two inputs: every antiderivative and
    // difference is 0.
    x2_ = x1_;
    x1_ = z;
    d1_ = g2_ = 0.0;
    return 0.0;
  }

 private:
  struct Core {
    bool on = false;
    CoreState state;
    double smallSignal = 1.0;
    bool quiet = false;
  };
  struct Filter {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    void run(double* x, int n);
  };

  void configureCore(Core& core, const ConsoleCoreRow& row, std::uint32_t seed, std::uint32_t salt, double var);
  void designBand(double fm, double q);
  void runCore(Core& core, double* x, int n);
  void runHighRate(int offset, int m);
  void prime();
  double clipExcessNearKnee(double z);
  double polynomial(double z) const {
    const double c = std::min(std::max(z, -limit_), limit_);
    return (k3_ * c + k2_) * c * c;
  }

  double rate_;
  Core input_, output_;
  ModelStage up_, down_;
  std::vector<double> scratch_;
  std::vector<CompactStage> ups_, downs_;
  double kneeStart_ = 1, kneeWidth_ = 2, clip_ = 2, kneeEnd_ = 3;
  double x1_ = 0, x2_ = 0, g2_ = 0, d1_ = 0;
  std::array<double, 256> dryRing_{};
  int dryPos_ = 0;
  std::array<double, 64> residualRing_{};
  int residualPos_ = 0;
  int hold_ = 0;
  bool active_ = false, alwaysOn_ = false;
  double k2_ = 0, k3_ = 0, limit_ = 24, threshold_ = 0.5;
  std::vector<double> up4_, up8_, up16_, down8_, down4_, prime_;
  std::array<double, 256> residual_{}, twice_{}, highResult_{};
  std::array<double, 128> delayedDry_{};
  Filter band_, highPass_;
  bool highPassOn_ = false;
  double trim_ = 1, noiseLevel_ = 0;
  std::uint32_t noiseState_ = 1;
  double noiseLow_ = 0;
};

}  // namespace zent::dsp
