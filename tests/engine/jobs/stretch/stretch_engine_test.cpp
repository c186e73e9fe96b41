#include "engine/jobs/stretch/stretch_engine.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/foundations/memory/memory_limit.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::jobs {
namespace {

StretchRequest request(size_t frames, double ratio, size_t channels = 2) {
  StretchRequest r;
  for (size_t c = 0; c < channels; ++c) {
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i)
      x[i] = static_cast<float>(0.4 * std::sin(0.031 * double(i) + double(c)) + 0.2 * std::sin(0.17 * double(i)));
    r.channels.push_back(std::move(x));
  }
  r.sampleRate = 48000;
  r.outLength = std::floor(double(frames) * ratio);
  r.anchors = {{0, 0}, {double(frames), r.outLength}};
  r.transients = {double(frames) / 2};
  return r;
}

// The engine's own allocations: the room it asks about is fixed, since
// reading the system's figures allocates as much as their texts are long,
// which changes as the machine runs.
long allocationsOf(const StretchRequest& r) {
  std::vector<std::vector<float>> out;
  std::string error;
  setMemoryRoomOverride(uint64_t{1} << 40);
  long count = 0;
  {
    test::CountAllocations allocations;
    EXPECT_TRUE(stretchAudio(r, out, [](double) {}, error)) << error;
    count = allocations.count();
  }
  setMemoryRoomOverride(0);
  return count;
}

// The working memory is made per call and per segment, never per frame: ten
// times the frames make as many allocations.
TEST(StretchEngine, AllocatesPerCallNotPerFrame) {
  for (double ratio : {1.0, 1.3}) {
    const long shortRun = allocationsOf(request(48000, ratio));
    EXPECT_EQ(allocationsOf(request(480000, ratio)), shortRun) << ratio;
  }
}

TEST(StretchEngine, NoChannelOrNoPlanLeavesTheOutputAlone) {
  std::vector<std::vector<float>> out = {{1, 2}};
  std::string error;
  StretchRequest r = request(1000, 1);
  r.channels.clear();
  EXPECT_FALSE(stretchAudio(r, out, [](double) { FAIL(); }, error));
  EXPECT_EQ(error, "a stretch needs a channel of audio");
  r = request(1000, 1);
  r.anchors = {{0, 0}, {0, 10}};
  EXPECT_FALSE(stretchAudio(r, out, [](double) { FAIL(); }, error));
  EXPECT_EQ(error, "A stretch needs at least two rising anchors");
  EXPECT_EQ(out, (std::vector<std::vector<float>>{{1, 2}}));
}

// Extreme but finite maps, attacks and pitches finish with outLength
// samples per channel, every sample finite.
TEST(StretchEngine, ExtremeRequestsFinish) {
  struct Odd {
    std::vector<std::pair<double, double>> anchors;
    std::vector<double> transients;
    double pitch;
  } cases[] = {
      {{{0, 0}, {1e300, 100}}, {500, 1e18}, 1},
      {{{-1e300, 0}, {0, 10}}, {-1e299, 3}, 1},
      {{{0, 0}, {1e15, 1000}}, {2e14, 5e14}, 1},
      {{{0, 0}, {1000, 1e-9}}, {}, 1},
      {{{0, 0}, {1000, 1000}}, {100, 400}, 1e-300},
      {{{0, 0}, {1000, 1000}}, {300}, 3.7},
      {{{1e308, 0}, {1.7e308, 2000}}, {1.5e308}, 1},
      {{{0, -1e6}, {10, 1e6}}, {5}, 1},
  };
  for (const Odd& odd : cases) {
    StretchRequest r = request(3000, 1);
    r.anchors = odd.anchors;
    r.transients = odd.transients;
    r.pitch = odd.pitch;
    r.outLength = 2000;
    for (bool rhythmic : {false, true}) {
      r.rhythmic = rhythmic;
      std::vector<std::vector<float>> out;
      std::string error;
      ASSERT_TRUE(stretchAudio(r, out, [](double) {}, error)) << error;
      ASSERT_EQ(out.size(), 2u);
      for (const std::vector<float>& channel : out) {
        ASSERT_EQ(channel.size(), 2000u);
        for (float v : channel) ASSERT_TRUE(std::isfinite(v)) << odd.anchors[1].first;
      }
    }
  }
}

TEST(StretchEngine, WrapPhaseFoldsIntoHalfTurns) {
  const double cases[][2] = {{0, 0}, {1, 1}, {7, 7 - 6.283185307179586}, {-4, -4 + 6.283185307179586},
                             {3.141592653589793, -3.141592653589793}, {20, 20 - 3 * 6.283185307179586}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(wrapPhase(c[0]), c[1]) << c[0];
}

// Frames mirror at an attack's bounds and read silence outside the channel.
TEST(StretchEngine, FrameReadMirrorsAtAttacks) {
  const std::vector<double> window(16, 1.0);
  std::vector<float> channel(40);
  for (size_t i = 0; i < channel.size(); ++i) channel[i] = float(i);
  std::vector<double> frame(16);
  // Centred on 20 inside the channel: 12 .. 27.
  readStretchFrame(channel.data(), 40, 20, false, 0, false, 0, window, frame.data());
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(frame[i], 12.0 + double(i));
  // Start attack at 15: 12, 13, 14 mirror to 18, 17, 16.
  readStretchFrame(channel.data(), 40, 20, true, 15, false, 0, window, frame.data());
  EXPECT_EQ(std::vector<double>(frame.begin(), frame.begin() + 5), (std::vector<double>{18, 17, 16, 15, 16}));
  // End attack at 25: 26, 27 mirror to 24, 23.
  readStretchFrame(channel.data(), 40, 20, false, 0, true, 25, window, frame.data());
  EXPECT_EQ(std::vector<double>(frame.end() - 3, frame.end()), (std::vector<double>{25, 24, 23}));
  // Past the channel's ends: silence.
  readStretchFrame(channel.data(), 40, 2, false, 0, false, 0, window, frame.data());
  EXPECT_EQ(frame[5], 0.0);
  EXPECT_EQ(frame[6], 0.0);
  EXPECT_EQ(frame[7], 1.0);
  readStretchFrame(channel.data(), 40, NAN, false, 0, false, 0, window, frame.data());
  for (double v : frame) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace zent::engine::jobs
