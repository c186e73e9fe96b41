/*
 * Mixes quad and six-channel audio down to mono or stereo with one fixed formula for each layout,
 * and copies channels for other counts. Nothing is limited, so loud inputs can sum past full
 * scale.
 */
#include "engine/graph/fold.h"

#include <algorithm>

namespace zent::engine {

void foldChannels(int32_t outChannels, const float* const* in, int32_t inChannels, int64_t frames,
                  float* const* out) {
  if (frames <= 0) return;
  const bool mono = outChannels == 1;
  float* left = out[0];
  float* right = mono ? nullptr : out[1];
  if (inChannels == 4) {
    const float *c0 = in[0], *c1 = in[1], *c2 = in[2], *c3 = in[3];
    if (mono) {
      for (int64_t i = 0; i < frames; ++i) {
        // The cast makes the whole sum run in double, with one rounding to float at the end.
        left[i] = static_cast<float>((((double)c0[i] + c1[i]) + c2[i] + c3[i]) * 0.25);
      }
    } else {
      for (int64_t i = 0; i < frames; ++i) {
        left[i] = static_cast<float>(0.5 * c0[i] + 0.5 * c2[i]);
        right[i] = static_cast<float>(0.5 * c1[i] + 0.5 * c3[i]);
      }
    }
    return;
  }
  if (inChannels == 6) {
    const float *c0 = in[0], *c1 = in[1], *c2 = in[2], *c4 = in[4], *c5 = in[5];
    if (mono) {
      for (int64_t i = 0; i < frames; ++i) {
        // Five channels at 1.0 give 1 + 1.414 + 1, about 3.41.
        left[i] = static_cast<float>((c2[i] + 0.7071067811865476 * ((double)c0[i] + c1[i])) +
                                     0.5 * ((double)c4[i] + c5[i]));
      }
    } else {
      // A float constant keeps the stereo arithmetic in float, unlike the mono sum; changing its
      // type changes the output bits.
      const float k = 0.70710677f;
      for (int64_t i = 0; i < frames; ++i) {
        const float x = c2[i] * k;
        left[i] = c4[i] * k + (c0[i] + x);
        right[i] = c5[i] * k + (x + c1[i]);
      }
    }
    return;
  }
  std::copy(in[0], in[0] + frames, left);
  // A source of one channel feeds both sides.
  if (!mono) std::copy(in[inChannels > 1 ? 1 : 0], in[inChannels > 1 ? 1 : 0] + frames, right);
}

}  // namespace zent::engine
