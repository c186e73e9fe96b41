// The gain curve of the master preview: targets queued as exponential
// approaches, g(t) = g + (g_start - g) e^(-(t - t_start) / c), rendered once
// per 128-sample period in single precision. Real-time safe: no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zent::dsp {

struct GainEvent {
  float target;     // linear gain
  double start;     // seconds on the preview's sample clock
  float constant;   // time constant, seconds
};

class PreviewGainCurve {
 public:
  static constexpr int kPeriod = 128;
  static constexpr int kQueue = 8;

  // Forgets every event; the carried value becomes 1.
  void clear();

  // Queues an event; a full queue drops its oldest event first.
  void append(const GainEvent& event);

  // Computes the gains of the period that starts at sample t0 at rate R,
  // first appending `pending` (when given) with its start at t0 / R; a full
  // queue drops its oldest event. Returns false when the queue is empty (the
  // period plays at gain 1).
  bool render(int64_t t0, double rate, const GainEvent* pending);

  // Gain of sample i (0..127) of the last rendered period.
  float gain(int i) const { return curve[static_cast<size_t>(i) + 1]; }
  int events() const { return count; }
  const GainEvent& event(int i) const { return queue[static_cast<size_t>(i)]; }

 private:
  void dropFront(int n);
  void fill(int from, int to, float v);

  std::array<GainEvent, kQueue> queue{};
  int count = 0;
  // Entry 0 carries the last gain of the previous period; 1..128 the period's.
  std::array<float, kPeriod + 1> curve{1.0f};
};

}  // namespace zent::dsp
