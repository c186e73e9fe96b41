// "zent-color-bands": three-band colour saturation.
//
// Each channel is split into low, mid and high bands (BandSplit: the three
// sum to an all-pass), each band runs through its own Color unit with a
// drive of its own and shared model, bias, mix and anti-aliasing, and the
// unit outputs are summed. The units' output gain stays at 0 dB.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/colour/band_split.h"
#include "engine/processors/colour/color.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr int kSilentLimit = 512;

// The order is that of kColorBandsParameters. The three drives must stay adjacent, because
// readParameters reaches them as kDriveLow + k.
enum : int { kOn, kModel, kBias, kMix, kAa, kXLow, kXHigh, kFloor, kDriveLow, kDriveMid, kDriveHigh };

constexpr ParameterSpec kColorBandsParameters[] = {
    {"on", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"model", 0.0, 0.0, kCont, -kBig, kBig},
    {"bias", 0.1, 0.1, kCont, -kBig, kBig},
    {"mix", 0.5, 0.5, kCont, 0.0, 1.0},
    {"aa", 0.0, 0.0, ParameterKind::ExactTopOrSwitch, 0.0, 3.0},
    {"xLow", 200.0, 200.0, kCont, 40.0, 1000.0},
    {"xHigh", 4000.0, 4000.0, kCont, -kBig, kBig},
    {"floor", 30.0, 30.0, kCont, -kBig, kBig},
    {"driveLow", 6.0, 6.0, kCont, 0.0, 24.0},
    {"driveMid", 6.0, 6.0, kCont, 0.0, 24.0},
    {"driveHigh", 6.0, 6.0, kCont, 0.0, 24.0},
};

// What a unit is told, in this order.
constexpr const char* kUnitNames[] = {"model", "drive", "bias", "mix", "aa", "focus"};
// Must equal the number of kUnitNames; entry s of a UnitSettings goes to the parameter named by
// entry s.
constexpr int kUnitSettings = 6;
using UnitSettings = std::array<double, kUnitSettings>;

// Runs three Color units side by side behind one crossover. Switching on and off happens here
// alone: the units are turned on in the constructor and stay so, and while this processor is off
// neither they nor the split run. The units share one anti-aliasing mode and therefore one
// latency, which is what lets their outputs be summed directly.
class ColorBands final : public BlockProcessor {
 public:
  ColorBands() : BlockProcessor(kColorBandsParameters) {
    for (Color& unit : units) {
      const int on = unit.parameterIndex("on", 2);
      if (on >= 0) unit.setParameter(on, 1.0);
    }
    for (int k = 0; k < kUnitSettings; ++k) {
      // Indices found on the first unit serve all three, since each Color has the same parameter
      // list.
      unitIndices[k] = units[0].parameterIndex(kUnitNames[k], std::char_traits<char>::length(kUnitNames[k]));
    }
    // These are the defaults in Color's own parameter table, so the first comparison in
    // readParameters sends only real differences.
    for (UnitSettings& s : unitSettings) s = {0, 6, 0.1, 0.5, 0, 120};
  }

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    split.setRate(rate);
    const auto frames = static_cast<size_t>(maxFrames);
    for (Color& unit : units) unit.prepare(maxFrames, sampleRate);
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < 3; ++k) {
        bands[k][c].assign(frames, 0.0);
        unitOutputs[k][c].assign(frames, 0.0);
      }
    }
    dry.left.assign(frames, 0.0);
    dry.right.assign(frames, 0.0);
    finishPrepare(maxFrames);
  }

  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    // Band signals and unit outputs for three bands and two channels make 12 buffers, and the dry
    // pair makes 14. For 512 frames that is 14 * 512 * 8 = 57344 bytes, to which the units add
    // their own.
    size_t bytes = (2 * 3 * 2 + 2) * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double);
    for (const Color& unit : units) bytes += unit.preparedBytes(maxFrames, sampleRate);
    return bytes;
  }

  // The crossover filters add no whole-sample delay to report, so the figure is that of a single
  // unit.
  int latency() const override { return colorLatency(table.on(kOn), table.mode(kAa), rate); }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const BlockIntake in = takeBlock(dry, inputs, inputCount, outputs, outputChannels, frames);
    const int written = in.written;
    if (!wasOn) {
      passThrough(in, outputs, frames);  // the copies are finite
      return;
    }
    if (in.silent && silentFrames >= kSilentLimit) {
      clearOutputs(outputs, written, frames);
      return;
    }
    const double* sources[2] = {in.left, in.right};
    double* lows[2] = {bands[0][0].data(), bands[0][1].data()};
    double* mids[2] = {bands[1][0].data(), bands[1][1].data()};
    double* highs[2] = {bands[2][0].data(), bands[2][1].data()};
    split.split(sources, written, frames, lows, mids, highs);
    for (int k = 0; k < 3; ++k) {
      const double* channels[2] = {bands[k][0].data(), bands[k][1].data()};
      double* unitOut[2] = {unitOutputs[k][0].data(), unitOutputs[k][1].data()};
      // Each unit sees its band as an ordinary input, so its own mix blends in that band's dry
      // signal, and the sum of the units needs no further dry path.
      const InputBus bus{channels, written};
      units[k].process(&bus, 1, unitOut, written, frames);
    }
    for (int c = 0; c < written; ++c) {
      for (int i = 0; i < frames; ++i) {
        outputs[c][i] = (unitOutputs[0][c][i] + unitOutputs[1][c][i]) + unitOutputs[2][c][i];
      }
    }
    guardOutputs(outputs, written, frames);
    bool unitsQuiet = true;
    for (const Color& unit : units) unitsQuiet = unitsQuiet && unit.silentFrames() >= kSilentLimit;
    // Counting starts only after each unit has itself counted 512 silent frames, so tails leaving
    // the split are played out first. A glide also blocks it: once process returns early, split is
    // no longer called and the glide would stop halfway.
    silentFrames = in.silent && !split.gliding() && unitsQuiet ? silentFrames + frames : 0;
    if (silentFrames >= kSilentLimit) split.clear();
  }

 private:
  void guardOutputs(double* const* outputs, int written, int frames) {
    if (outputsFinite(outputs, written, frames)) return;
    // The whole block is silenced and all states are cleared, because a value that is not finite
    // would keep circulating in the recursive filters.
    clearOutputs(outputs, written, frames);
    reset();
  }

  void reset() {
    split.reset();
    for (Color& unit : units) unit.reset();
    silentFrames = 0;
  }

  void readParameters() override {
    const bool onNow = table.on(kOn);
    if (onNow && !wasOn) {
      // Ends any old glide and empties the units; the flag then makes the crossovers jump to their
      // frequencies instead of gliding from where they last stood.
      reset();
      firstBlock = true;
    }
    wasOn = onNow;
    const CrossoverPair f = crossoverLimits(table.read(kXLow), table.read(kXHigh), rate);
    if (firstBlock) {
      split.jump(f.low, f.high);
      firstBlock = false;
    } else {
      split.glideTo(f.low, f.high);
    }
    const double mix = table.read(kMix);
    for (int k = 0; k < 3; ++k) {
      const double drive = table.read(kDriveLow + k);
      // The order is that of kUnitNames. A drive of 0 dB sets the mix to 0, so the unit returns
      // its band unshaped but still delayed, in step with the other two.
      const UnitSettings wanted = {table.read(kModel), drive, table.read(kBias), drive > 0 ? mix : 0.0,
                                   table.read(kAa),   k == 0 ? table.read(kFloor) : 20.0};
      // Exact comparison with what the unit was last told; if one value differs, all six are sent
      // again.
      if (wanted == unitSettings[k]) continue;
      unitSettings[k] = wanted;
      for (int s = 0; s < kUnitSettings; ++s) units[k].setParameter(unitIndices[s], wanted[s]);
    }
    // Leaves the silent shortcut in process, so new settings and glides are carried out even while
    // the input is silent.
    silentFrames = 0;
  }

  double rate = 48000.0;
  bool wasOn = false, firstBlock = true;
  int unitIndices[kUnitSettings] = {};
  BandSplit split;
  Color units[3];
  UnitSettings unitSettings[3];
  // Indexed by band, then channel.
  std::vector<double> bands[3][2], unitOutputs[3][2];
  DryBuffers dry;
  double silentFrames = 0;
};

}  // namespace

void makeColorBands(std::unique_ptr<Processor>& made) { made = std::make_unique<ColorBands>(); }

}  // namespace zent::dsp
