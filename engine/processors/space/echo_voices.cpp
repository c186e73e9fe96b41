/*
 * Blends two transformed readings of one delay line into the samples already in wet. Each voice
 * turns its stored state into two delays per sample, reads both, and weights them so that one head
 * fades as the other rises. That state carries over between calls, so consecutive sub-blocks
 * continue the same sweep.
 */
#include "engine/processors/space/echo_voices.h"

#include <algorithm>
#include <cmath>

#include "engine/processors/space/read_heads.h"

namespace zent::dsp {

void EchoPitchVoice::run(const EchoPitchSettings& s, const DelayLine& line, int64_t start,
                         const double* delays, const double* amount, double* wet, int n) {
  const double grain = s.grain;
  const int half = s.grain / 2;
  // With a ratio of 2 and a grain of 1920 this is -1/1920, so the delay shrinks by one sample per
  // sample and the read runs at double speed.
  const double v = (1 - s.ratio) / grain;
  for (int i = 0; i < n; ++i) {
    const HeadStep h = advanceHeads(phase, v);
    const double p0 = h.p0;
    const double p1 = h.p1;
    const double base = delays[i] - half;
    const int64_t w = start + i;
    if (s.splice) {
      spliceHeads(h, line, w, p0 * grain + base, p1 * grain + base, offset0, offset1, s.radius, s.window);
    }
    const double o0 = s.splice ? offset0 : 0.0;
    const double o1 = s.splice ? offset1 : 0.0;
    const double e0 = std::max(2.0, base + p0 * grain + o0);
    const double e1 = std::max(2.0, base + p1 * grain + o1);
    const double s0 = std::sin(M_PI * p0);
    const double s1 = std::sin(M_PI * p1);
    const double voice = s0 * s0 * line.readCubicAt(w, e0) + s1 * s1 * line.readCubicAt(w, e1);
    wet[i] += (voice - wet[i]) * amount[i];
  }
}

int EchoReverseVoice::lengthFor(double speed, int32_t lineSize, double glided) {
  // The furthest delay, (speed + 1) * (length - 1) + 132, stays below lineSize - 8 when the length
  // is at most room.
  const double room = std::floor((lineSize - 140) / (speed + 1));
  return static_cast<int>(std::max(64.0, std::min(room, std::floor(glided))));
}

void EchoReverseVoice::setUp(double speed, int32_t lineSize, double glided) {
  const int length = lengthFor(speed, lineSize, glided);
  a = Grain{0, length, speed};
  b = Grain{length >> 1, length, speed};
}

void EchoReverseVoice::run(const DelayLine& line, int64_t start, const double* amount, double* wet,
                           int n, double speed, double glided) {
  const auto step = [&](Grain& g, double& weight) {
    const double d = (g.speed + 1) * g.position + 132;
    weight = std::sin(M_PI * g.position / g.length);
    // Speed and length change only at the restart, where the next weight is sin(0) = 0, so the
    // jump in delay is not heard.
    if (++g.position >= g.length) {
      g.position = 0;
      g.speed = speed;
      g.length = lengthFor(speed, line.size, glided);
    }
    return d;
  };
  for (int i = 0; i < n; ++i) {
    double wa = 0;
    double wb = 0;
    const double da = step(a, wa);
    const double db = step(b, wb);
    const int64_t w = start + i;
    const double grains = wb * wb * line.readCubicAt(w, db) + wa * wa * line.readCubicAt(w, da);
    wet[i] += (grains - wet[i]) * amount[i];
  }
}

}  // namespace zent::dsp
