// "zent-generator": a test-signal source. A sine, a band-limited square or
// sawtooth, white or pink noise, or a repeating logarithmic sweep at a level
// in dBFS, on both outputs or one. The inputs are ignored. Square and
// sawtooth get a windowed-sinc step residual at every discontinuity, which
// needs 16 samples of look-ahead: the waveform is rendered 16 samples ahead
// of the output into a 256-sample ring. Meters the sweep's progress.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>

#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/space/pink_filter.h"
#include "engine/processors/space/step_residual.h"

namespace zent::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUnbounded = 1e308;
constexpr double kPi = std::numbers::pi;
// For noise uniform over -1 to 1 this lifts the RMS from 0.577 to 0.707, that of a full-scale
// sine.
constexpr double kNoiseScale = 1.224744871391589;  // sqrt(1.5)
constexpr double kFloorFactor = 1.584893192461114e-5;  // -96 dB
constexpr int kRing = 256;
constexpr int kLookAhead = 16;
// A piece plus the look-ahead leaves at most 144 rendered samples waiting, which fits the
// 256-sample ring.
constexpr int kPiece = 128;
constexpr int kRamp = 128;

enum Wave : int { kSine, kSquare, kSaw, kWhite, kPink, kSweep };
enum : int { kWave, kFreq, kLevel, kOutput, kSweepFrom, kSweepTo, kSweepTime, kSeed };
constexpr ParameterSpec kGeneratorParameters[] = {
    {"wave", kNaN, 0.0, ParameterKind::Mode, 0.0, 5.0},
    {"freq", kNaN, 1000.0, ParameterKind::Continuous, 20.0, 20000.0},
    {"level", kNaN, -18.0, ParameterKind::Continuous, -kUnbounded, 0.0},
    {"output", kNaN, 0.0, ParameterKind::Mode, 0.0, 2.0},
    {"sweepFrom", kNaN, 20.0, ParameterKind::Continuous, 20.0, 20000.0},
    {"sweepTo", kNaN, 20000.0, ParameterKind::Continuous, 20.0, 20000.0},
    {"sweepTime", kNaN, 10.0, ParameterKind::Continuous, 1.0, 60.0},
    {"seed", kNaN, 1.0, ParameterKind::Mode, 1.0, 9999.0},
};

// Parameters become per-sample steps in readParameters, render adds the raw waveform to the ring,
// and process takes it out and applies the gain. Because the level is applied on the way out, a
// level change does not wait for the look-ahead. prepare must have succeeded first, since it
// creates the pink filter and sets the tables the other methods use.
class Generator final : public MeteredProcessor<1> {
 public:
  Generator() : MeteredProcessor(kGeneratorParameters, false) {}

  void prepare(int maxFrames, double sampleRate) override {
    // Stays 0 until the whole setup is done, so a rejected setup leaves no usable capacity.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    tables = &stepResidualTables();
    pink = std::make_unique<PinkFilter>(rate);
    pinkGain = pink->unitGain();
    ring.fill(0.0);
    readIndex = writeIndex = 0;
    phase = 0.0;
    firstApplication = true;
    table.changed = false;  // read here, not again by the first block
    // Needs rate, tables and pink already set: it divides by the rate, may look up the
    // compensation, and reseeds the filter.
    readParameters();
    render(kLookAhead);
    // An edge in the first samples spreads its residual to before the read index. Those slots
    // belong to no output sample and would otherwise be heard one lap later.
    for (int k = 1; k <= kLookAhead; ++k) ring[(readIndex - k) & (kRing - 1)] = 0.0;
    capacity = maxFrames;
  }

  void process(const InputBus*, int, double* const* outputs, int outputChannels, int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    double* left = outputs[0];
    double* right = outputChannels >= 2 ? outputs[1] : nullptr;
    for (int start = 0; start < frames; start += kPiece) {
      const int n = std::min(kPiece, frames - start);
      render(n);
      for (int i = start; i < start + n; ++i) {
        const double v = ring[readIndex] * gain.advance();
        // render and addStepResidual add to slots, so each slot must be zero again before the
        // writer comes round.
        ring[readIndex] = 0.0;
        readIndex = (readIndex + 1) & (kRing - 1);
        if (right == nullptr) {
          // With a single output channel, output 2 (right only) gives silence.
          left[i] = output == 2 ? 0.0 : v;
        } else {
          left[i] = output == 2 ? 0.0 : v;
          right[i] = output == 1 ? 0.0 : v;
        }
      }
    }
    clearBeyondStereo(outputs, outputChannels, frames);
    countMeters(frames);
  }

  int latency() const override { return 0; }

 private:
  void publishMeters() override {
    if (wave == kSweep) {
      meters.publish({position / static_cast<double>(length)});
    } else {
      meters.skip();
    }
  }

  void readParameters() override {
    const int w = table.mode(kWave);
    const double h = std::min(0.5, table.read(kFreq) / rate);
    const double level = table.read(kLevel);
    // The floor meets the curve at -96 dB, where both give about 1.58e-5, so very low levels
    // settle there rather than at zero.
    const double f0 = level < -96.0 ? kFloorFactor : ::exp10(level / 20.0);
    const double start = table.read(kSweepFrom);
    const double end = table.read(kSweepTo);
    const int64_t newLength = static_cast<int64_t>(std::floor(table.read(kSweepTime) * rate + 0.5));
    const int s = table.mode(kSeed);
    double c = 1.0;
    if ((w == kSquare || w == kSaw) && h > 0.3) {
      const auto& compensation = tables->compensation;
      // The table runs from 0.3 to 0.46 cycles per sample in steps of 0.001. For h = 0.3505, o is
      // 50.5, so c lies midway between entries 50 and 51. The cap on m keeps m + 1 at 160 or
      // below.
      const double o = (std::min(h, 0.46) - 0.3) / 0.001;
      const int m = std::min(159, static_cast<int>(o));
      c = compensation[m] + (compensation[m + 1] - compensation[m]) * (o - m);
    }
    const double f = f0 * c;
    if (firstApplication) {
      gain.jump(f);
      reseed(s);
      position = 0.0;
      firstApplication = false;
    } else {
      gain.glide(f, kRamp);
      // The members still hold the previous settings until the assignments below, and every
      // comparison here relies on that. A change of level or frequency alone does not restart the
      // noise.
      if (w != wave || s != seed) reseed(s);
      if (w != kSweep || wave != kSweep) {
        position = 0.0;
      } else if (start != sweepStart || end != sweepEnd || newLength != length) {
        // Carried into the new sweep at the same instantaneous frequency.
        const double span = std::log(end / start);
        // Solves start * exp(span * at) = the current frequency for at. Halfway through 20 to
        // 20000 Hz the sweep is at 632 Hz; in a new sweep from 20 to 2000 Hz that is at = 0.75.
        // With equal ends span is 0, so the elapsed fraction is kept instead. A frequency outside
        // the new range restarts the sweep.
        const double at = span != 0.0 ? (logStep * position + std::log(sweepStart / start)) / span
                                      : position / static_cast<double>(length);
        position = at >= 0.0 && at < 1.0 ? static_cast<double>(newLength) * at : 0.0;
      }
    }
    wave = w;
    seed = s;
    output = table.mode(kOutput);
    step = h;
    sweepStart = start;
    sweepEnd = end;
    length = newLength;
    startStep = start / rate;
    logStep = std::log(end / start) / static_cast<double>(length);
  }

  void reseed(int s) {
    noise = static_cast<uint32_t>(s);
    // Clearing the filter along with the seed keeps earlier noise from colouring the new sequence.
    pink->clear();
  }

  // Adds n samples of the waveform to the ring at the write index.
  void render(int n) {
    constexpr int mask = kRing - 1;
    switch (wave) {
      case kSine:
        for (int i = 0; i < n; ++i) {
          ring[writeIndex] += std::sin(2.0 * kPi * phase);
          writeIndex = (writeIndex + 1) & mask;
          phase += step;
          if (phase >= 1.0) phase -= 1.0;
        }
        break;
      case kSquare:
        for (int i = 0; i < n; ++i) {
          ring[writeIndex] += phase < 0.5 ? 1.0 : -1.0;
          writeIndex = (writeIndex + 1) & mask;
          double next = phase + step;
          // A step is at most 0.5, so one sample can cross only one of the two edges. The write
          // index has already moved on, so it names the first sample after the edge. From phase
          // 0.45 with step 0.1, next is 0.55 and the edge lies (0.55 - 0.5) / 0.1 = 0.5 samples
          // before it.
          if (phase < 0.5 && next >= 0.5) {
            addStepResidual(writeIndex, -2.0, (next - 0.5) / step);
          } else if (next >= 1.0) {
            next -= 1.0;
            addStepResidual(writeIndex, 2.0, next / step);
          }
          phase = next;
        }
        break;
      case kSaw:
        for (int i = 0; i < n; ++i) {
          ring[writeIndex] += 2.0 * phase - 1.0;
          phase += step;
          writeIndex = (writeIndex + 1) & mask;
          // The wrap drops the wave from 1 to -1, hence the size of -2. What is left of the phase,
          // divided by the step, is the time since the wrap in samples.
          if (phase >= 1.0) {
            phase -= 1.0;
            addStepResidual(writeIndex, -2.0, phase / step);
          }
        }
        break;
      case kWhite:
        for (int i = 0; i < n; ++i) {
          noise = nextNoise(noise);
          ring[writeIndex] += unitNoise(noise) * kNoiseScale;
          writeIndex = (writeIndex + 1) & mask;
        }
        break;
      case kPink:
      {
        const double* decimated = pink->run(noise, n);
        for (int i = 0; i < n; ++i) {
          ring[writeIndex] += decimated[i] * pinkGain;
          writeIndex = (writeIndex + 1) & mask;
        }
        break;
      }
      default:
        for (int i = 0; i < n; ++i) {
          ring[writeIndex] += std::sin(2.0 * kPi * phase);
          writeIndex = (writeIndex + 1) & mask;
          // The frequency grows by a constant factor per sample, and the cap of 0.5 holds it at
          // half the sample rate. Phase is not reset when position returns to 0, so the sine stays
          // continuous as the sweep repeats.
          phase += std::min(0.5, startStep * std::exp(logStep * position));
          if (phase >= 1.0) phase -= 1.0;
          position = position + 1.0 >= static_cast<double>(length) ? 0.0 : position + 1.0;
        }
        break;
    }
  }

  // A band-limited jump of size a, frac (0 <= frac < 1) samples before ring
  // position index.
  void addStepResidual(int index, double a, double frac) {
    const double scaled = frac * 512.0;
    // For frac = 0.3, scaled is 153.6, so the value lies 0.6 of the way from entry 153 to 154. The
    // cap keeps d + 1 within 512 even if frac rounds up to 1.
    const int d = std::min(511, static_cast<int>(scaled));
    const double r = scaled - d;
    for (int j = 0; j < kResidualRows; ++j) {
      const auto& row = tables->residual[j];
      // The first row lands 16 samples before index. The writer's lead of 16 means that slot has
      // not been read yet, and the mask wraps negative positions to the ring's end.
      ring[(index - kLookAhead + j) & (kRing - 1)] += a * (row[d] + (row[d + 1] - row[d]) * r);
    }
  }

  double rate = 48000.0;
  std::array<double, kRing> ring{};
  // Between blocks writeIndex stays kLookAhead slots ahead of readIndex, because process renders
  // exactly as many samples as it reads.
  int readIndex = 0, writeIndex = 0;
  double phase = 0.0, step = 0.0;
  uint32_t noise = 1;
  std::unique_ptr<PinkFilter> pink;
  double pinkGain = 1.0;
  int wave = kSine, seed = 1, output = 0;
  double sweepStart = 20.0, sweepEnd = 20000.0;
  int64_t length = 1;
  // position counts samples into the sweep but can be fractional after being carried into a new
  // range.
  double startStep = 0.0, logStep = 0.0, position = 0.0;
  Smoothed gain;
  bool firstApplication = true;
  const StepResidualTables* tables = nullptr;
};

}  // namespace

void makeGenerator(std::unique_ptr<Processor>& made) { made = std::make_unique<Generator>(); }

}  // namespace zent::dsp
