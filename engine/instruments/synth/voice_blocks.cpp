/*
 * Scales buffers by a gain param, plays a buffer once across successive blocks, and computes pan
 * gains. The player asks sourceFrames which part of a block sounds, leaves zeros in the rest, and
 * carries its read position over to the next call.
 */
#include "engine/instruments/synth/voice_blocks.h"

#include <cmath>
#include <cstring>

namespace zent::instruments::wa {

void applyGain(Param& gain, int64_t a, float* const buffers[], int count, float scratch[128], double rate) {
  if (gain.isAudioRate(a, rate)) {
    gain.readBlockValues(a, rate, scratch);
    for (int b = 0; b < count; ++b) {
      float* x = buffers[b];
      for (int j = 0; j < 128; ++j) x[j] *= scratch[j];
    }
    return;
  }
  const float g = gain.readBlockValue(a, rate);
  for (int b = 0; b < count; ++b) {
    float* x = buffers[b];
    // Multiplying by 0 would keep infinite samples as not-a-number; clearing gives real silence.
    if (g == 0.0f) {
      std::memset(x, 0, 128 * sizeof(float));
    } else {
      for (int j = 0; j < 128; ++j) x[j] *= g;
    }
  }
}

bool BufferPlayer::process(int64_t a, float out[128]) {
  std::memset(out, 0, 128 * sizeof(float));
  const SourceFrames frames = sourceFrames(state, startTime, stopTime, rate, a);
  if (frames.count < 1) return false;
  const int first = frames.first;
  const int n = frames.count;
  const double offset = frames.offset;
  // A negative offset moves the first read forward by its size: position 0 and offset -0.25 start
  // at 0.25, so the first output is 0.75 of sample 0 plus 0.25 of sample 1.
  double p = offset < 0.0 ? position - offset : position;
  if (p != std::floor(p)) {
    for (int j = first; j < first + n; ++j) {
      const int64_t i = static_cast<int64_t>(p);
      if (i >= length) break;
      const double t = p - static_cast<double>(i);
      double x = 0.0;
      // The last sample has no successor, so the slope from the one before it is continued.
      if (i == length - 1 && i > 0) {
        x = data[i] + t * (static_cast<double>(data[i]) - data[i - 1]);
      } else {
        const int64_t next = i + 1 < length ? i + 1 : i;
        x = (1.0 - t) * data[i] + t * data[next];
      }
      out[j] = static_cast<float>(std::fmax(-kFloatMax, std::fmin(kFloatMax, x)));
      p += 1.0;
      if (p >= static_cast<double>(length)) {
        state = kFinished;
        p -= static_cast<double>(length);
        break;
      }
    }
  } else {
    const int64_t from = static_cast<int64_t>(p);
    const int64_t left = length - from;
    const int64_t copy = left < n ? left : n;
    if (copy > 0) {
      std::memcpy(out + first, data + from, static_cast<size_t>(copy) * sizeof(float));
      p += static_cast<double>(copy);
    }
  }
  position = p;
  return true;
}

void panGains(double gains[2], float pan) {
  const double clamped = pan < -1.0f ? -1.0 : (pan > 1.0f ? 1.0 : static_cast<double>(pan));
  // Maps -1 .. 1 to 0 .. pi/2, so the squared gains sum to 1; pan 0 gives about 0.7071 on both
  // sides.
  const double theta = (clamped * 0.5 + 0.5) * 3.14159265358979323846 / 2.0;
  gains[0] = std::cos(theta);
  gains[1] = std::sin(theta);
}

}  // namespace zent::instruments::wa
