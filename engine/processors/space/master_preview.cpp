// "zent-master-preview": plays the master as it would sound after loudness
// normalisation. An own scope measures the input; while the preview acts
// ("on", a finite "lufs" target and "turns" 1 or 2) a gain is steered toward
// the target: down when the master is too loud, up only with "turns" 2 and
// only as far as the "peak" ceiling allows. "trim" applies in every case.
// New targets follow every 250 ms at a 128-sample period boundary.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"
#include "engine/processors/space/preview_gain.h"

namespace zent::dsp {
namespace {

// Measures the input with an inner scope and multiplies that input by a gain curve. process cuts
// each block at the period boundaries; every piece goes through the scope, its readings are
// collected, a waiting gain event is handed to the curve at a period start, and the gain is
// applied. schedule, called on a settings change or about every quarter second, turns the latest
// readings into the next event. When one instance follows another, primeFrom holds the old one's
// last gain, and adoptStateFrom then takes over its curve, position and, if the reset values
// match, its measurement.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kPeriod = PreviewGainCurve::kPeriod;

enum : int { kOn, kLufs, kPeak, kTurns, kTrim, kReset, kDest };
constexpr ParameterSpec kPreviewParameters[] = {
    {"on", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"lufs", kNaN, kNaN, ParameterKind::Continuous, -kInf, kInf},
    {"peak", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"turns", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"trim", 0.0, 0.0, ParameterKind::Continuous, -24.0, 0.0},
    {"reset", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"dest", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},
};

// What the preview compares between evaluations.
struct Settings {
  bool active = false;
  // While inactive, all of these but trim keep their zeros, so moving lufs, peak or dest with the
  // preview off does not count as a change.
  double dest = 0.0, lufs = 0.0, peak = 0.0, turns = 0.0, trim = 0.0;
  bool operator==(const Settings&) const = default;
};

class MasterPreview final : public BlockProcessor {
 public:
  MasterPreview() : BlockProcessor(kPreviewParameters) {}

  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    // A temporary scope is built just to ask how much it would need; the member scope may not
    // exist yet.
    std::unique_ptr<Processor> made;
    makeScope(made);
    return scopeRecordBytes() + made->preparedBytes(maxFrames, sampleRate) +
           std::size(work) * bytesOf<double>(static_cast<size_t>(std::max(maxFrames, 0)));
  }

  void prepare(int maxFrames, double sampleRate) override {
    // Zeroed before the check, so a rejected setup leaves no usable block size from an earlier
    // prepare.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    quarterSecond = static_cast<int>(std::floor(0.25 * rate + 0.5));
    std::unique_ptr<Processor> made;
    makeScope(made);
    scope = std::move(made);
    scope->setParameter(scope->parameterIndex("lra", 3), 1.0);
    scopeReset = scope->parameterIndex("reset", 5);
    // The new scope starts from the reset value already in the table; later changes reach it
    // through setParameter.
    scope->setParameter(scopeReset, table.read(kReset));
    scope->prepare(maxFrames, rate);
    for (std::vector<double>& b : work) b.assign(static_cast<size_t>(maxFrames), 0.0);
    curve.clear();
    position = 0;
    periodPosition = quarterCount = 0;
    measured = leftPeak = rightPeak = -120.0;
    initialised = pending = false;
    stored = Settings{};
    finishPrepare(maxFrames);
  }

  void setParameter(int index, double value) override {
    Processor::setParameter(index, value);
    // Before the first prepare there is no scope to tell; the value stays in the table, where
    // prepare picks it up.
    if (index == kReset && scope) scope->setParameter(scopeReset, finiteOrZero(value));
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const StereoSource source = busSource(inputs, inputCount, 0);
    const int channels = source.left == nullptr ? 0 : std::min(2, inputs[0].channelCount);
    double* scopeOut[2] = {work[0].data(), work[1].data()};
    for (int done = 0; done < frames;) {
      // No piece crosses a period boundary: with periodPosition 100, a block of 300 frames splits
      // into 28, 128, 128 and 16.
      const int n = std::min(kPeriod - periodPosition, frames - done);
      if (n == frames) {
        scope->process(inputs, inputCount, scopeOut, 2, n);
      } else {
        const double* piece[2] = {source.left != nullptr ? source.left + done : nullptr,
                                  source.right != nullptr ? source.right + done : nullptr};
        const InputBus view{piece, channels};
        scope->process(&view, 1, scopeOut, 2, n);
      }
      // Comes before the scheduling below, so a new target uses what the scope has published up to
      // and including this piece.
      takeReadings();
      // An event scheduled in mid-period waits until here. There is one slot, so a later schedule
      // before the boundary replaces the earlier event.
      if (periodPosition == 0) {
        curve.render(position, rate, pending ? &pendingEvent : nullptr);
        pending = false;
      }
      apply(source, outputs, std::min(outputChannels, 2), done, n);
      position += n;
      periodPosition = (periodPosition + n) % kPeriod;
      if (stored.active) {
        quarterCount += n;
        // The count is tested at period ends, so the interval rounds up to whole periods: at 48
        // kHz, 12000 samples become 94 * 128 = 12032.
        if (periodPosition == 0 && quarterCount >= quarterSecond) {
          quarterCount = 0;
          schedule(0.25f);
        }
      }
      done += n;
    }
    clearBeyondStereo(outputs, outputChannels, frames);
  }

  int latency() const override { return 0; }
  bool carriesState() const override { return true; }

  void primeFrom(const Processor& previous) override {
    const MasterPreview* from = dynamic_cast<const MasterPreview*>(&previous);
    if (from == nullptr || from == this) return;
    // From here on apply uses this fixed gain, while the scope and the curve keep running
    // underneath, until adoptStateFrom ends it.
    constantGain = from->lastGain;
    constant = true;
  }

  void adoptStateFrom(const Processor& previous) override {
    // Cleared before the checks, so the held gain ends even when nothing can be adopted.
    constant = false;
    const MasterPreview* from = dynamic_cast<const MasterPreview*>(&previous);
    if (from == nullptr || from == this || from->rate != rate || !scope || !from->scope) return;
    // A different reset value asks for a fresh measurement, so the scope and its readings are then
    // left as they are; the curve below is still taken over to keep the gain continuous.
    if (table.read(kReset) == from->table.read(kReset)) {
      scope->adoptStateFrom(*from->scope);
      measured = from->measured;
      leftPeak = from->leftPeak;
      rightPeak = from->rightPeak;
    }
    curve = from->curve;
    position = from->position;
    periodPosition = from->periodPosition;
    quarterCount = from->quarterCount;
    initialised = from->initialised;
    pending = from->pending;
    stored = from->stored;
    pendingEvent = from->pendingEvent;
    lastGain = from->lastGain;
    // Makes the parameters be read again and compared with the adopted settings, so a real
    // difference schedules a new target.
    table.changed = true;
  }

 private:
  void readParameters() override {
    Settings now;
    now.turns = table.read(kTurns);
    now.active = table.on(kOn) && std::isfinite(table.values[kLufs]) && (now.turns == 1.0 || now.turns == 2.0);
    now.trim = table.read(kTrim);
    if (now.active) {
      now.dest = table.read(kDest);
      now.peak = table.read(kPeak);
      // Taken raw from the table, as in the test for active above, because NaN here means that no
      // target is set.
      now.lufs = table.values[kLufs];
    } else {
      now.turns = 0.0;
    }
    if (initialised && now == stored) return;
    if (now.active && !stored.active) quarterCount = 0;
    const double oldTrim = stored.trim;
    stored = now;
    const bool wasInitialised = initialised;
    initialised = true;
    // With nothing to do at the first reading no event is made; the curve stays empty and apply
    // uses a gain of exactly 1.
    if (!now.active && !wasInitialised && now.trim == 0.0) return;
    // A trim change moves with the short constant of 0.02 s, any other change with 0.25 s.
    schedule(now.trim != oldTrim ? 0.02f : 0.25f);
  }

  // Steering gain in dB from the stored settings and the latest readings.
  double steering() const {
    // Readings at or below -70 count as no measurement yet, so silence is not turned up.
    if (!stored.active || measured <= -70.0) return 0.0;
    const double d = stored.lufs - measured;
    if (d <= 0.0) return d;
    if (stored.turns == 1.0) return 0.0;
    // A boost stops at the headroom under the ceiling. With lufs -14, measured -20, peak -1 and a
    // louder peak of -3, d is 6 but the gain is 2 dB; peaks already over the ceiling give 0, not a
    // cut.
    return std::max(0.0, std::min(d, stored.peak - std::max(leftPeak, rightPeak)));
  }

  void schedule(float constantSeconds) {
    pendingEvent.target = static_cast<float>(std::pow(10.0, (steering() + stored.trim) / 20.0));
    pendingEvent.constant = constantSeconds;
    pending = true;
  }

  void takeReadings() {
    double reading[16];
    // Drains the waiting readings so the newest wins; a NaN entry leaves the earlier value in
    // place.
    while (scope->readMeters(reading, 16) >= 10) {
      if (!std::isnan(reading[2])) leftPeak = reading[2];
      if (!std::isnan(reading[3])) rightPeak = reading[3];
      if (!std::isnan(reading[9])) measured = reading[9];
    }
  }

  void apply(const StereoSource& source, double* const* outputs, int written, int offset, int n) {
    const double* sides[2] = {source.left, source.right};
    const bool curveOn = curve.events() > 0;
    for (int c = 0; c < written; ++c) {
      const double* x = sides[c];
      for (int i = 0; i < n; ++i) {
        const double in = x != nullptr ? finiteOrZero(x[offset + i]) : 0.0;
        double g = 1.0;
        if (constant) {
          g = constantGain;
        } else if (curveOn) {
          g = curve.gain(periodPosition + i);
        }
        outputs[c][offset + i] = in * g;
      }
    }
    if (constant) {
      lastGain = constantGain;
    } else if (curveOn) {
      // periodPosition has not been advanced yet, so this is the gain of the piece's last sample,
      // which a successor's primeFrom picks up.
      lastGain = curve.gain(periodPosition + n - 1);
    } else {
      lastGain = 1.0f;
    }
  }

  double rate = 48000.0;
  int quarterSecond = 12000;
  std::unique_ptr<Processor> scope;
  int scopeReset = -1;
  std::vector<double> work[2];  // the scope's pass-through output
  PreviewGainCurve curve;
  int64_t position = 0;
  int periodPosition = 0, quarterCount = 0;
  double measured = -120.0, leftPeak = -120.0, rightPeak = -120.0;
  bool initialised = false, pending = false;
  Settings stored;
  GainEvent pendingEvent{1.0f, 0.0, 0.25f};
  float lastGain = 1.0f;
  float constantGain = 1.0f;
  bool constant = false;
};

}  // namespace

void makeMasterPreview(std::unique_ptr<Processor>& made) { made = std::make_unique<MasterPreview>(); }

}  // namespace zent::dsp
