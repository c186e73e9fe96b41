// "zent-master-level": a pass-through meter of the mid signal's RMS over the
// last 8192 samples, published in dBFS about every 2400 samples on the
// 128-sample grid. "side" moves the level to the second meter value.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

// Copies up to two channels straight through, with non-finite samples turned to zero, and keeps
// their mid signal in a ring that feeds a level meter. prepare clears the ring and the meter and
// sets the block size that process will accept. process fills the ring frame by frame; when the
// meter's frame count falls due, publish takes the RMS of the whole ring as it stands at the
// block's end.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kWindow = 8192;

enum : int { kSide };
constexpr ParameterSpec kMasterLevelParameters[] = {
    {"side", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
};

class MasterLevel final : public Processor {
 public:
  MasterLevel() : Processor(kMasterLevelParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    ring.assign(kWindow, 0.0f);
    writeIndex = 0;
    meters = SnapshotMeters<2>(false);
    capacity = validSetup(maxFrames, sampleRate) ? maxFrames : 0;
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (frames > capacity) {  // unprepared, or beyond the prepared size
      clearOutputs(outputs, outputChannels, frames);
      return;
    }
    if (frames < 1) return;
    table.changed = false;
    const InputBus* bus = inputs != nullptr && inputCount >= 1 && inputs[0].channels != nullptr ? inputs : nullptr;
    const double* left = bus != nullptr && bus->channelCount >= 1 ? bus->channels[0] : nullptr;
    const double* right = bus != nullptr && bus->channelCount >= 2 ? bus->channels[1] : nullptr;
    for (int i = 0; i < frames; ++i) {
      const double l = left != nullptr ? finiteOrZero(left[i]) : 0.0;
      // Without a right channel the left serves both sides and enters the ring whole, so mono
      // reads the same as stereo with two equal channels.
      const double r = right != nullptr ? finiteOrZero(right[i]) : l;
      if (outputChannels >= 1) outputs[0][i] = l;
      if (outputChannels >= 2) outputs[1][i] = r;
      ring[static_cast<size_t>(writeIndex)] =
          right != nullptr ? 0.5f * static_cast<float>(r) + 0.5f * static_cast<float>(l) : static_cast<float>(l);
      // The mask wraps because kWindow is a power of two: after 8191 comes 8192 & 8191 = 0.
      writeIndex = (writeIndex + 1) & (kWindow - 1);
    }
    clearBeyondStereo(outputs, outputChannels, frames);
    if (meters.count(frames)) publish();
  }

  int latency() const override { return 0; }
  int readMeters(double* out, int max) override { return meters.read(out, max); }
  bool hasMeters() const override { return true; }

 private:
  void publish() {
    double sum = 0.0;
    for (int i = 0; i < kWindow; ++i) {
      const double x = ring[static_cast<size_t>((writeIndex + i) & (kWindow - 1))];
      sum += x * x;
    }
    // The divisor is the full window even while it still holds zeros from prepare: 2048 samples of
    // 0.1 give sqrt(0.01 / 4) = 0.05, about -26 dB, and 8192 of them reach -20 dB.
    const double rms = std::sqrt(sum * (1.0 / kWindow));
    // The limit of 1e-6 is itself -120 dB, so the two branches meet there and log10 is not given a
    // zero.
    const double level = rms > 1e-6 ? 20.0 * std::log10(rms) : -120.0;
    if (table.on(kSide)) {
      meters.publish({kNaN, level});
    } else {
      meters.publish({level, kNaN});
    }
  }

  std::vector<float> ring;  // the mid signal, oldest at writeIndex
  int writeIndex = 0;
  SnapshotMeters<2> meters{false};
  int capacity = 0;  // prepared block size, 0 before a usable prepare
};

}  // namespace

void makeMasterLevel(std::unique_ptr<Processor>& made) { made = std::make_unique<MasterLevel>(); }

}  // namespace zent::dsp
