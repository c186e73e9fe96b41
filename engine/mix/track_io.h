// The records the per-block track code works with: the per-track TrackIo
// that tells a track where its inputs, outputs, sends, taps and meters are,
// the engine's MixScratch work areas, the whole-block TrackBuffers, the
// transport-jump fade and the strip's per-stretch gains.
//
// Templates over the mix sample type T (float or double). Every pointer to T
// samples in a TrackIo covers a whole block and is indexed by the frame
// within the block. Nothing here allocates except sizeMixBuffers.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/foundations/fft/aligned_buffer.h"
#include "engine/graph/graph.h"
#include "engine/mix/track_runtime.h"
#include "engine/stream/processor.h"
#include "engine/stream/source.h"

namespace zent::engine {

struct MeterTap;

// A block's samples, starting on a cache line so that full-width vector
// loads and stores of the block never straddle two lines.
template <typename T>
using MixBuffer = std::vector<T, dsp::CacheLineAllocator<T>>;

// The de-click fade of a transport jump; the live engine arms it, renders
// have none.
struct JumpFade {
  int64_t at = -1;
  int64_t length = 0;
  double gain = 1.0;
  int64_t previousAt = -1;
  double previousGain = 1.0;
};

template <typename T>
struct TrackIo {
  T* const* inputLeft = nullptr;
  T* const* inputRight = nullptr;
  const double* liveInLeft = nullptr;
  const double* liveInRight = nullptr;
  double liveInGain = 1.0;
  bool clipsOn = true;
  // When given, for n clips: each clip's first frame and the frame after
  // it, side by side in clip order (2n values); then, for each k, the
  // latest end of clips 0 .. k (n values, rising) and the earliest start of
  // clips k .. n - 1 (n values, rising); so that a block looks at no clip
  // it does not play.
  const int64_t* clipSpans = nullptr;
  live::Processor* const* processors = nullptr;
  int32_t processorCount = 0;
  TrackRuntime<T>* runtime = nullptr;
  T* feedLeft = nullptr;
  T* feedRight = nullptr;
  T* const* leakFeeds = nullptr;
  T* const* sendLeft = nullptr;
  T* const* sendRight = nullptr;
  T* outLeft = nullptr;
  T* outRight = nullptr;
  T* listenLeft = nullptr;
  T* listenRight = nullptr;
  T* listenLevel = nullptr;
  int64_t loopStart = -1;
  int64_t timelineAt = -1;
  const JumpFade* jumpFade = nullptr;
  int32_t liveInWidth = 0;
  const Source* slotSource = nullptr;
  int64_t slotStart = 0;
  int32_t slotSide = 0;
  const T* stripFeedLeft = nullptr;
  const T* stripFeedRight = nullptr;
  int32_t stripFeedChannels = 0;
  int64_t stripFeedFrom = std::numeric_limits<int64_t>::max();
  int64_t stripFeedUntil = std::numeric_limits<int64_t>::min();
  T* tunerFeed = nullptr;
  T* const* insertCapture = nullptr;
  int32_t insertCaptureStride = 0;
  MeterTap* meter = nullptr;
  MeterTap* const* sendMeters = nullptr;
  T* const* surroundLeft = nullptr;
  T* const* surroundRight = nullptr;
  T* const* const* routedSendLeft = nullptr;
  T* const* const* routedSendRight = nullptr;
  T* const* insertKeyLeft = nullptr;
  T* const* insertKeyRight = nullptr;
  T* const* keyMixLeft = nullptr;
  T* const* keyMixRight = nullptr;
  T* tapLeft = nullptr;
  T* tapRight = nullptr;
};

// The 41 numbered per-block work areas of the track code. Each number has
// one element kind; only the vector of that kind is sized.
enum class ScratchKind : uint8_t { sample, real, single, gains };

constexpr int32_t kScratchCount = 41;
constexpr int32_t kSurroundGainsPerFrame = 32;

// The element kind of each work area, by number.
constexpr ScratchKind kScratchKinds[kScratchCount] = {
    ScratchKind::sample, ScratchKind::sample,                        // 0, 1 the track signal
    ScratchKind::sample, ScratchKind::sample,                        // 2, 3 the panned pair
    ScratchKind::sample, ScratchKind::sample,                        // 4, 5 send levels applied
    ScratchKind::sample, ScratchKind::sample,                        // 6, 7 staging pair
    ScratchKind::real,   ScratchKind::real,   ScratchKind::real,     // 8 to 10
    ScratchKind::real,   ScratchKind::real,   ScratchKind::real,     // 11 to 13
    ScratchKind::real,   ScratchKind::real,   ScratchKind::real,     // 14 to 16
    ScratchKind::real,   ScratchKind::real,   ScratchKind::real,     // 17 to 19
    ScratchKind::real,   ScratchKind::real,   ScratchKind::real,     // 20 to 22
    ScratchKind::real,   ScratchKind::real,   ScratchKind::real,     // 23 to 25
    ScratchKind::real,                                               // 26
    ScratchKind::single, ScratchKind::single,                        // 27, 28 the instrument
    ScratchKind::sample, ScratchKind::sample,                        // 29, 30 pre-pan copy
    ScratchKind::gains,                                              // 31 surround gains
    ScratchKind::sample, ScratchKind::sample,                        // 32, 33 listen pair
    ScratchKind::sample, ScratchKind::sample,                        // 34, 35 listen level pair
    ScratchKind::sample, ScratchKind::sample,                        // 36, 37 pre-fader meter copy
    ScratchKind::real,                                               // 38 the fader
    ScratchKind::sample, ScratchKind::sample,                        // 39, 40 follow source
};

template <typename T>
struct MixScratch {
  MixBuffer<T> samples[kScratchCount];
  MixBuffer<double> reals[kScratchCount];
  MixBuffer<float> singles[kScratchCount];

  T* t(int32_t n) { return samples[n].data(); }
  double* d(int32_t n) { return reals[n].data(); }
  float* f(int32_t n) { return singles[n].data(); }
};

// Sizes every work area to `block` zeros (number 31 to block x 32).
// Allocates; may throw std::bad_alloc.
template <typename T>
void sizeMixBuffers(MixScratch<T>& scratch, int32_t block);

template <typename T>
struct TrackBuffers {
  std::vector<T> left, right, leak;
};

// The strip's gains after the panner for one stretch.
template <typename T>
struct StripGains {
  const Track* track = nullptr;
  bool muteLaneOn = false;
  bool audibleGliding = false;
  T audible = T(1);
  T vca = T(1);
  const double* vcaCurve = nullptr;
};

}  // namespace zent::engine
