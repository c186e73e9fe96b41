/*
 * Detects short impulses in the channels' mean and rebuilds them in each channel from the sound
 * around them. Both repairs share the detection settings, the widened span and the
 * fit-then-interpolate steps. repairClicks works on the full signal, while repairMouthNoise
 * searches and rebuilds only what is left after a low-pass is subtracted. Events are handled in
 * order and written in place, so a later event's context may include earlier repairs.
 */
#include "engine/jobs/vocal_fix/click_repair.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/jobs/vocal_fix/ar_interpolation.h"
#include "engine/jobs/vocal_fix/channel_mix.h"
#include "engine/jobs/vocal_fix/declip.h"
#include "engine/jobs/vocal_fix/fan_out.h"
#include "engine/tune/kernel/tables.h"

namespace zent::engine::jobs::vocal_fix {

namespace {

using zent::tune::roundHalfUp;

// Sensitivity 0 gives 1, 50 gives 0.5 and 100 gives 0.25, so a higher sensitivity lowers the
// threshold.
double thresholdScale(double sensitivity) { return maths::powEs(0.5, sensitivity / 50); }

// The span [a, b) an event is rebuilt over in a channel of `length` samples,
// with its model context.
struct RepairSpan {
  int64_t a, b, context;
};

RepairSpan repairSpan(const ImpulseEvent& event, int64_t length, int64_t factor) {
  // An event from 1000 to 1010 becomes 998 to 1012, and with factor 1 its context is max(42, 512)
  // = 512. An event past the end of a shorter channel gives a >= b, which callers skip.
  const int64_t a = std::max<int64_t>(event.start - 2, 0), b = std::min(event.end + 2, length);
  return {a, b, std::max(3 * (b - a), 512 * factor)};
}

}  // namespace

ImpulseSettings impulseSettings(double rate, double threshold) {
  const int64_t f = rateFactor(rate);
  ImpulseSettings s;
  s.frame = int32_t(1024 * f);
  s.threshold = threshold;
  s.window = int32_t(16 * f);
  // At 48000 Hz this is 144 samples, and the onset window below is 960.
  s.maxLength = int64_t(roundHalfUp(rate * 0.003));
  s.block = int32_t(32 * f);
  s.onsetWindow = int64_t(roundHalfUp(rate * 0.02));
  return s;
}

int64_t repairClicks(std::vector<std::vector<double>>& channels, double sensitivity, double rate) {
  const int64_t n = int64_t(channels[0].size()), f = rateFactor(rate);
  const std::vector<double> mono = meanOfChannels(channels, n);
  const std::vector<ImpulseEvent> events =
      detectImpulses(mono, mono, impulseSettings(rate, 24 * thresholdScale(sensitivity)), rate);
  for (std::vector<double>& channel : channels) {
    std::vector<double> model(kArOrder + 1, 0.0);
    for (const ImpulseEvent& event : events) {
      const RepairSpan span = repairSpan(event, int64_t(channel.size()), f);
      // A failed fit leaves this channel as it was but does not stop the others.
      if (span.a >= span.b || !fitGapModel(channel, span.a, span.b, span.context, model)) continue;
      interpolateGap(channel.data(), channel.data() + channel.size(), span.a, span.b, model.data());
    }
  }
  // Counts detected events, including those that a channel skipped.
  return int64_t(events.size());
}

std::vector<double> mouthLowPass(double rate) {
  // At 48000 Hz half is 72, which gives 145 taps. The length is always odd, so there is a centre
  // tap and the filter adds no delay.
  const int64_t half = int64_t(roundHalfUp(3 * rate / 2000));
  const double omega = 12566.370614359172 / rate;
  std::vector<double> h(static_cast<size_t>(2 * half + 1));
  double sum = 0;
  for (int64_t i = 0; i <= 2 * half; ++i) {
    const int64_t m = i - half;
    // The centre tap takes the limit of the sinc, where the formula would divide by zero.
    const double sinc = m == 0 ? omega / M_PI : maths::sin(omega * double(m)) / (M_PI * double(m));
    const double phase = double(i) / double(2 * half);
    const double window = 0.42 - 0.5 * maths::cos(2 * M_PI * phase) + 0.08 * maths::cos(4 * M_PI * phase);
    h[size_t(i)] = sinc * window;
    sum += h[size_t(i)];
  }
  // Taps that add up to 1 pass a constant unchanged, so subtracting the filtered signal removes it
  // completely.
  for (double& tap : h) tap /= sum;
  return h;
}

std::vector<double> filterCentred(const std::vector<double>& x, const std::vector<double>& h) {
  const int64_t n = int64_t(x.size()), half = int64_t(h.size() / 2);
  std::vector<double> y(x.size());
  fanOutRanges(n, 65536, [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
      double sum = 0;
      // Taps that fall outside x are skipped, which equals padding with zeros. h needs an odd
      // length so that half + k stays inside it.
      for (int64_t k = -std::min(half, i); k <= std::min(half, n - 1 - i); ++k) sum += h[size_t(half + k)] * x[size_t(i + k)];
      y[size_t(i)] = sum;
    }
  });
  return y;
}

int64_t repairMouthNoise(std::vector<std::vector<double>>& channels, double sensitivity, double rate) {
  const int64_t n = int64_t(channels[0].size()), f = rateFactor(rate);
  const std::vector<double> mono = meanOfChannels(channels, n);
  const std::vector<double> h = mouthLowPass(rate);
  const int64_t half = int64_t(h.size() / 2);
  std::vector<double> high = filterCentred(mono, h);
  for (size_t i = 0; i < high.size(); ++i) high[i] = mono[i] - high[i];
  // The band's last `half` samples are filtered with taps past the end, where
  // the recording does not go on in silence but simply stops: what the cut
  // leaves there is not mouth noise, so the search ends before them.
  high.resize(high.size() - std::min(high.size(), size_t(half)));
  const std::vector<ImpulseEvent> events =
      detectImpulses(high, mono, impulseSettings(rate, 20 * thresholdScale(sensitivity)), rate);
  for (std::vector<double>& channel : channels) {
    const int64_t length = int64_t(channel.size());
    std::vector<double> model(kArOrder + 1, 0.0);
    for (const ImpulseEvent& event : events) {
      const RepairSpan span = repairSpan(event, length, f);
      if (span.a >= span.b) continue;
      // The fit reads context samples on each side, and filtering those properly takes another
      // half samples beyond them.
      const int64_t margin = half + span.context;
      const int64_t segStart = std::max<int64_t>(span.a - margin, 0), segEnd = std::min(span.b + margin, length);
      const std::vector<double> segment(channel.begin() + segStart, channel.begin() + segEnd);
      const std::vector<double> low = filterCentred(segment, h);
      std::vector<double> band(segment.size());
      for (size_t i = 0; i < band.size(); ++i) band[i] = segment[i] - low[i];
      const int64_t a = span.a - segStart, b = span.b - segStart;
      if (!fitGapModel(band, a, b, span.context, model)) continue;
      interpolateGap(band.data(), band.data() + band.size(), a, b, model.data());
      // The low part goes back unchanged and only the band above it is rebuilt; samples outside
      // the span are not written.
      for (int64_t t = span.a; t < span.b; ++t) channel[size_t(t)] = low[size_t(t - segStart)] + band[size_t(t - segStart)];
    }
  }
  return int64_t(events.size());
}

}  // namespace zent::engine::jobs::vocal_fix
