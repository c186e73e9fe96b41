/*
 * Both channels' voices share one ShimmerSettings, whose prepare needs the ring size that
 * ShimmerVoice::prepare creates, so the voices are sized first. For each sample, run reads the
 * line before writing to it, so the feedback comes from samples already stored.
 */
#include "engine/processors/space/shimmer_voice.h"

#include <algorithm>
#include <cmath>

#include "engine/processors/space/read_heads.h"
#include "engine/processors/space/space_block.h"
#include "engine/processors/space/verb_tables.h"

namespace zent::dsp {
namespace {

double flush(double x) { return std::fabs(x) < 1e-30 ? 0.0 : x; }

}  // namespace

int64_t ShimmerSettings::lineLength(double rate) {
  return static_cast<int64_t>(std::ceil(0.14 * rate)) + 132;
}

void ShimmerSettings::prepare(double rate, int32_t lineSize) {
  using verb::roundHalfUp;
  longLength = static_cast<int>(roundHalfUp(0.1 * rate));
  grain = static_cast<int>(roundHalfUp(0.04 * rate));
  const int r12 = static_cast<int>(roundHalfUp(0.012 * rate));
  // What the ring has left for the search once the longest delay and the window are taken off. At
  // 48 kHz a ring of 8192 leaves 8192 - 4 - 4800 - 576 - 960 = 1852, so the radius stays 576.
  const int limit = lineSize - 4 - longLength - r12 - (grain + 1) / 2;
  radius = limit >= r12 ? r12 : std::max(limit, 0);
  window = r12;
  k150 = 1 - std::exp(-2 * M_PI * 150 / rate);
  k7000 = 1 - std::exp(-2 * M_PI * 7000 / rate);
}

void ShimmerVoice::prepare(double rate) {
  line.resize(ShimmerSettings::lineLength(rate));
  phase = c = d = offset0 = offset1 = 0;
}

void ShimmerVoice::reset() {
  line.clear();
  phase = c = d = offset0 = offset1 = 0;
}

void ShimmerVoice::run(const ShimmerSettings& s, bool splice, double* signal, const double* amount,
                       int n, double& peak) {
  const double grain = s.grain;
  const double base = s.longLength - std::floor(grain / 2);
  // At ratio 2 a head's delay shrinks by one sample per sample, so it reads at double speed.
  const double v = (1 - s.ratio) / grain;
  for (int k = 0; k < n; ++k) {
    const HeadStep h = advanceHeads(phase, v);
    const double p0 = h.p0;
    const double p1 = h.p1;
    if (splice) {
      spliceHeads(h, line, line.writeIndex, p0 * grain + base, p1 * grain + base, offset0, offset1,
                  s.radius, s.window);
    }
    const double o0 = splice ? offset0 : 0.0;
    const double o1 = splice ? offset1 : 0.0;
    const double s0 = std::sin(M_PI * p0);
    const double s1 = std::sin(M_PI * p1);
    // With the heads half a sweep apart the weights are sin^2 and cos^2 and add up to 1.
    const double z = line.readCubic(p0 * grain + base + o0) * (s0 * s0) +
                     line.readCubic(p1 * grain + base + o1) * (s1 * s1);
    c = flush(c + (z - c) * s.k150);
    d = flush(d + ((z - c) - d) * s.k7000);
    const double x = signal[k];
    // The feedback is independent of amount, which only scales what is added to the signal.
    const double written = flush(d * s.feedback + x);
    line.write(written);
    raisePeak(peak, written);
    signal[k] = x + amount[k] * d;
  }
}

}  // namespace zent::dsp
