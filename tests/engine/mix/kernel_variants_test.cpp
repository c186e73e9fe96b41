// The mix's rows of the kernel variant table (tests/support/kernel_variants.h):
// the pan laws, clip playback from whole storage, the automation lanes and a
// track's body, whose AVX2 forms the kernel choice picks inside each call
// (runWide and the pan laws' own dispatch), so each row runs the call under
// the portable and the AVX2 choice; with a whole mix's block and its sends
// (kernel_variants_sends.h).
#include <memory>
#include <vector>

#include "engine/foundations/maths/kernel_choice.h"
#include "engine/mix/channel_strip.h"
#include "engine/mix/clip_playback.h"
#include "engine/mix/lanes.h"
#include "engine/mix/track_io.h"
#include "tests/engine/mix/kernel_variants_sends.h"
#include "tests/support/kernel_variants.h"

namespace zent::dsp::variants {

namespace {

using engine::AutomatedValue;
using engine::AutomationEvent;
using engine::Clip;
using engine::PanMemo;
using engine::Source;
using engine::SourceData;

uint64_t seedOf(int n, int shape, int part) { return static_cast<uint64_t>(n) * 7919u + shape * 131u + part; }

void appendMemo(Written& written, const PanMemo& memo) {
  appendValue(written, memo.valid);
  appendValue(written, memo.position);
  appendValue(written, memo.channels);
  appendValue(written, memo.exponent);
  appendAnyNaN(written, memo.gains[0]);
  appendAnyNaN(written, memo.gains[1]);
}

// Positions that change every frame (exact centres and edges among them),
// that hold one value without saying so, or that are given as constant.
enum class Positions { changing, unchanging, constant };

template <typename T>
void runPanOf(int n, const Layout& layout, Written& written) {
  struct Law {
    int32_t channels;
    double exponent;
  };
  int shape = 0;
  for (const Law law : {Law{1, 1.0}, Law{1, 2.0}, Law{2, 1.0}}) {
    for (const Positions kind : {Positions::changing, Positions::unchanging, Positions::constant}) {
      // The memo ends on the last frame's gains, or is read for a constant
      // stretch; unchanging positions go without.
      const bool memoized = kind != Positions::unchanging;
      const uint64_t seed = seedOf(n, ++shape, sizeof(T));
      // Positions come from automation: finite, in [-1, 1].
      auto positions = placedValues<double>(n, layout.in, 1.0, Layout{}, seed);
      for (int j = 0; j < n; ++j) {
        if (kind != Positions::changing) positions[j] = positions[0];
        if (kind == Positions::changing && j % 7 == 3) positions[j] = j % 3 == 0 ? 0.0 : (j % 3 == 1 ? 1.0 : -1.0);
      }
      const auto left = placedValues<T>(n, layout.in, 1.0, layout, seed + 1);
      const auto right = placedValues<T>(n, layout.in, 1.0, layout, seed + 2);
      auto outLeft = placedValues<T>(n, layout.out, 1.0, layout, seed + 3);
      auto outRight = placedValues<T>(n, layout.out, 1.0, layout, seed + 4);
      PanMemo memo;
      const Kept kept({&positions, &left, &right});
      {
        const Modes modes(layout.flushing);
        engine::panInto<T>(positions.data(), kind == Positions::constant, law.channels, left.data(),
                           law.channels == 2 ? right.data() : left.data(), outLeft.data(), outRight.data(),
                           law.exponent, n, memoized ? &memo : nullptr);
      }
      kept.check({&outLeft, &outRight});
      appendAnyNaN(written, outLeft);
      appendAnyNaN(written, outRight);
      appendMemo(written, memo);
    }
  }
}

// A lane over frames at 1000 a second: a hold, a set, linear and
// exponential ramps, a sampled curve, and a last ramp that reaches past
// 4095 frames.
AutomatedValue testLane() {
  AutomatedValue lane(0.5);
  // kind, time, value, a curve's duration and values
  lane.events = {{0, 0.005, 0.25, 0.0, {}}, {1, 0.021, 0.9, 0.0, {}},
                 {2, 0.038, 0.1, 0.0, {}},  {3, 0.041, 0.0, 0.013, {0.1f, 0.7f, -0.2f, 0.4f, 0.4f, 1.0f, 0.3f}},
                 {0, 0.06, -0.3, 0.0, {}},  {1, 2.5, 0.4, 0.0, {}},
                 {2, 5.0, 0.8, 0.0, {}}};
  engine::prepareLane(lane);
  return lane;
}

constexpr double kLaneRate = 1000.0;

// The frame times are kept per thread between calls; a call at another
// rate makes the next call work them out again, in its own form.
void forgetFrameTimes() {
  AutomatedValue ramp(0.0);
  ramp.events = {{1, 1.0, 1.0, 0.0, {}}};
  engine::prepareLane(ramp);
  double out;
  engine::laneValues(ramp, 0, 1, &out, 7.0);
}

using Cases = void (*)(int, const Layout&, Written&);

// The cases of both mix sample types under one kernel choice, with the
// frame times worked out afresh.
Written bothTypes(const char* choice, Cases floats, Cases doubles, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  forgetFrameTimes();
  Written written;
  floats(n, layout, written);
  doubles(n, layout, written);
  return written;
}

// The pan laws as the strip adds a panned pair (panInto), into both mix
// sample types. The stored forms and the sends' scaled loads are the same
// loops instantiated inside the strip's and the sends' bodies, which only
// a whole track reaches.
Written runPan(const char* choice, int n, const Layout& layout) {
  return bothTypes(choice, runPanOf<float>, runPanOf<double>, n, layout);
}

// Each lane call from a few starting frames, the cursor moved on by an
// earlier call and then sent back.
Written runLanes(const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  forgetFrameTimes();
  Written written;
  AutomatedValue lane = testLane();
  for (const int64_t frame : {0, 7, 33, 40, 2490, 3}) {
    for (const bool rolling : {true, false}) {
      Placed<double> values(n, layout.out), curve(n, layout.out), either(n, layout.out);
      double held = 0.0;
      bool holds = false, either_holds = false;
      {
        const Modes modes(layout.flushing);
        engine::laneValues(lane, frame, n, values.data(), kLaneRate);
        appendValue(written, lane.cursor);
        holds = engine::laneHold(lane, frame, n, kLaneRate, held);
        engine::laneCurve(lane, frame, n, rolling, curve.data(), kLaneRate);
        // (it takes at least one frame)
        if (n > 0) either_holds = engine::laneHoldOrValues(lane, frame, n, rolling, either.data(), kLaneRate);
      }
      const Kept none({});
      none.check({&values, &curve, &either});
      append(written, values);
      append(written, curve);
      append(written, either);
      appendValue(written, holds);
      appendValue(written, holds ? held : 0.0);
      appendValue(written, either_holds);
      appendValue(written, lane.cursor);
    }
  }
  return written;
}

// A whole source of `channels` channels and frames, its samples placed,
// of doubles or floats.
struct WholeSource {
  WholeSource(int32_t channels, int64_t frames, bool doubles, int offset, const Layout& layout, uint64_t seed)
      : doubleSamples{placedValues<double>(doubles ? frames : 0, offset, 1.0, layout, seed),
                      placedValues<double>(doubles ? frames : 0, offset, 1.0, layout, seed + 1)},
        floatSamples{placedValues<float>(doubles ? 0 : frames, offset, 1.0, layout, seed),
                     placedValues<float>(doubles ? 0 : frames, offset, 1.0, layout, seed + 1)} {
    source.channels = channels;
    source.frames = frames;
    source.rate = 48000;
    source.sampleKind = doubles ? 1 : 0;
    auto whole = std::make_unique<SourceData>();
    whole->frames = frames;
    for (int c = 0; c < 2; ++c) {
      whole->doubleChannels[c] = doubles ? doubleSamples[c].data() : nullptr;
      whole->floatChannels[c] = doubles ? nullptr : floatSamples[c].data();
    }
    source.adoptData(whole);
  }
  Placed<double> doubleSamples[2];
  Placed<float> floatSamples[2];
  Source source;
};

// A clip's gain: held (kind 0), or a ramp of that kind across the stretch.
AutomatedValue clipGain(int kind, int64_t frame, int n) {
  AutomatedValue gain(0.7);
  if (kind > 0) gain.events = {{kind, static_cast<double>(frame + n) / 48000.0, 1.3, 0.0, {}}};
  engine::prepareLane(gain);
  return gain;
}

constexpr int64_t kClipFrame = 1000;  // the stretch's first frame

template <typename T>
void runClipsOf(int n, const Layout& layout, Written& written) {
  struct Shape {
    int32_t sourceChannels;
    int32_t channels;
    int32_t side;
  };
  int shape = 0;
  // Every side rule once (side 1 takes the same mean as 0); the lanes' row
  // has the other curves.
  for (const Shape s :
       {Shape{2, 2, 0}, Shape{1, 2, 0}, Shape{2, 1, 0}, Shape{2, 1, 2}, Shape{2, 1, 3}, Shape{1, 1, 0}}) {
    for (const bool doubles : {false, true}) {
      for (const int gainKind : {0, 1}) {
        const uint64_t seed = seedOf(n, ++shape, sizeof(T));
        // The clip starts 3 frames into the stretch, 5 frames before the
        // source's start, and runs past the source's end.
        const int64_t sourceFrames = n / 2 + 1;
        WholeSource whole(s.sourceChannels, sourceFrames, doubles, layout.in, layout, seed);
        std::vector<Source> sources;
        sources.push_back(std::move(whole.source));
        Clip clip;
        clip.at = kClipFrame + 3;
        clip.from = -5;
        clip.length = n + 4;
        clip.side = s.side;
        clip.gain = clipGain(gainKind, kClipFrame, n);
        auto left = placedValues<T>(n, layout.out, 1.0, layout, seed + 2);
        auto right = placedValues<T>(n, layout.out, 1.0, layout, seed + 3);
        Placed<double> gains(n, layout.out);
        {
          const Modes modes(layout.flushing);
          engine::playClip<T>(clip, sources, s.channels, kClipFrame, n, 48000.0, left.data(), right.data(),
                              gains.data());
        }
        const Kept none({});
        none.check({&left, &right, &gains});
        appendAnyNaN(written, left);
        appendAnyNaN(written, right);
        append(written, gains);
        appendValue(written, clip.gain.cursor);
      }
    }
  }
}

// Clips read from whole storage, with held and changing gains, into one and
// two channels by the side rules.
Written runClips(const char* choice, int n, const Layout& layout) {
  return bothTypes(choice, runClipsOf<float>, runClipsOf<double>, n, layout);
}

// The work areas of the longest stretch, made once.
template <typename T>
engine::MixScratch<T>& trackScratch() {
  static engine::MixScratch<T> scratch = [] {
    engine::MixScratch<T> made;
    engine::sizeMixBuffers(made, kernelSizes().back());
    return made;
  }();
  return scratch;
}

template <typename T>
void runTrackBodyOf(int n, const Layout& layout, Written& written) {
  constexpr int32_t kOffset = 2;  // the stretch's first frame in the block
  constexpr int64_t kTimeline = 500;
  int shape = 0;
  // Stopped, the clips are not played, so whether the pair was cleared
  // matters only rolling.
  for (const int32_t channels : {1, 2}) {
    for (const bool rolling : {true, false}) {
      for (const bool cleared : {false, true}) {
        if (!rolling && cleared) continue;
        const uint64_t seed = seedOf(n, ++shape, sizeof(T));
        const size_t block = static_cast<size_t>(n) + kOffset;
        // Two clips: the first covers the stretch (so with two channels it
        // may write the stretch rather than add to it), the second part of it.
        WholeSource first(2, n + 9, true, layout.in, layout, seed);
        WholeSource second(1, n + 9, false, layout.in, layout, seed + 2);
        std::vector<Source> sources;
        sources.push_back(std::move(first.source));
        sources.push_back(std::move(second.source));
        engine::Track track;
        for (int k = 0; k < 2; ++k) {
          Clip clip;
          clip.source = k;
          clip.at = k == 0 ? kClipFrame - 4 : kClipFrame + n / 3;
          clip.from = k == 0 ? 1 : 0;
          clip.length = n + 8;
          clip.gain = clipGain(k == 0 ? 0 : 1, kClipFrame, n);
          track.clips.push_back(std::move(clip));
        }
        // Two bus inputs, to the left and the right.
        track.inputs = {0, 1};
        track.inputSides = {1, 2};
        Placed<T> inputs[4] = {
            placedValues<T>(block, layout.in, 1.0, layout, seed + 4),
            placedValues<T>(block, layout.in, 1.0, layout, seed + 5),
            placedValues<T>(block, layout.in, 1.0, layout, seed + 6),
            placedValues<T>(block, layout.in, 1.0, layout, seed + 7),
        };
        T* const inputLeft[2] = {inputs[0].data(), inputs[1].data()};
        T* const inputRight[2] = {inputs[2].data(), inputs[3].data()};
        const auto liveLeft = placedValues<double>(block, layout.in, 1.0, layout, seed + 8);
        const auto liveRight = placedValues<double>(block, layout.in, 1.0, layout, seed + 9);
        const auto feedLeft = placedValues<T>(block, layout.in, 1.0, layout, seed + 10);
        const auto feedRight = placedValues<T>(block, layout.in, 1.0, layout, seed + 11);
        engine::JumpFade fade;
        fade.at = kTimeline + kOffset + n / 2;
        fade.length = 16;
        fade.gain = 0.5;
        engine::TrackIo<T> io;
        io.inputLeft = inputLeft;
        io.inputRight = inputRight;
        io.liveInLeft = liveLeft.data();
        io.liveInRight = liveRight.data();
        io.liveInGain = 0.8;
        io.stripFeedLeft = feedLeft.data();
        io.stripFeedRight = feedRight.data();
        io.stripFeedChannels = 3 - channels;
        io.timelineAt = kTimeline;
        io.jumpFade = &fade;
        auto left = placedValues<T>(n, layout.out, 1.0, layout, seed + 12);
        auto right = placedValues<T>(n, layout.out, 1.0, layout, seed + 13);
        const Kept kept({&inputs[0], &inputs[1], &inputs[2], &inputs[3], &liveLeft, &liveRight, &feedLeft, &feedRight});
        {
          const Modes modes(layout.flushing);
          engine::renderTrackBody<T>(track, nullptr, sources, kClipFrame, n, rolling, 48000.0, io, trackScratch<T>(),
                                     kOffset, channels, left.data(), right.data(), cleared);
        }
        kept.check({&left, &right});
        appendAnyNaN(written, left);
        appendAnyNaN(written, right);
        for (const Clip& clip : track.clips) appendValue(written, clip.gain.cursor);
      }
    }
  }
}

// A track's body over a stretch: its clips (the first written whole), its
// bus inputs, strip feed and live input, and a transport jump's fade.
Written runTrackBody(const char* choice, int n, const Layout& layout) {
  return bothTypes(choice, runTrackBodyOf<float>, runTrackBodyOf<double>, n, layout);
}

std::vector<VariantRow> mixVariantRows() {
  return {
      {"panInto", "avx2", kFeatureAvx2, [] { expectGenericBits<const char*>("generic", "avx2", runPan); }},
      {"laneValues", "avx2", kFeatureAvx2, [] { expectGenericBits<const char*>("generic", "avx2", runLanes); }},
      {"playClip", "avx2", kFeatureAvx2, [] { expectGenericBits<const char*>("generic", "avx2", runClips); }},
      {"renderTrackBody", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runTrackBody); }},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Mix, KernelVariant, ::testing::ValuesIn(joinRows({mixVariantRows, sendsVariantRows})),
                         variantRowName);

}  // namespace zent::dsp::variants
