// The Voxolve network's channel run, encoder and decoders on a seeded model
// held in memory: segment boundaries, edges of the signal, thread counts, a
// decoder thread that cannot be started, and progress.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/voice/voxolve_channel.h"
#include "engine/voice/voxolve_decoders.h"
#include "engine/voice/voxolve_encoder.h"
#include "tests/engine/voice/voxolve_test_model.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::jobs::voxolve {
namespace {

const VoxolveModel& model() {
  static const VoxolveModel m = seededModel(7);
  return m;
}

const Twiddles& twiddles() {
  static const Twiddles t = makeTwiddles();
  return t;
}

std::vector<float> noise(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = value(random) + 0.3f * std::sin(0.05f * static_cast<float>(i));
  return samples;
}

std::vector<float> voice(const std::vector<float>& samples, int threads, ThreadStart start = nullptr,
                         float gain = 0.0f, std::vector<double>* progress = nullptr, double p0 = 0, double p1 = 1) {
  ChannelThreads pools{makePool(jobPoolThreads(threads), start), decoderPoolThreads(threads), start};
  Channel channel(model(), twiddles(), pools);
  std::vector<float> out(samples.size(), -7.0f);
  const std::function<void(double)> report = [progress](double p) {
    if (progress) progress->push_back(p);
  };
  channel.isolate(samples.data(), samples.size(), out.data(), &report, gain, p0, p1);
  return out;
}

std::thread refuse(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(VoxolveChannel, SameBitsAtEveryThreadCountAndWithoutThreads) {
  const std::vector<float> samples = noise(48000, 1);
  const std::vector<float> one = voice(samples, 1);
  for (float v : one) ASSERT_TRUE(std::isfinite(v));
  for (int threads : {2, 3, 8}) EXPECT_EQ(voice(samples, threads), one) << threads;
  // No thread starts at all: the decoders and every pool range run here.
  EXPECT_EQ(voice(samples, 8, refuse), one);
}

// Every thread started for the run fails its allocations above 100 kB, as an
// exhausted memory would: the ERB decoder's 102 x 256 rows among them.
std::thread starvedThread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    test::FailLargeAllocations starved(100000);
    body();
  });
}

TEST(VoxolveChannel, TheErbDecodersFailureReachesTheCallerAfterTheJoin) {
  const std::vector<float> samples = noise(48000, 5);
  EXPECT_THROW(voice(samples, 8, starvedThread), std::bad_alloc);
  EXPECT_THROW(voice(samples, 2, starvedThread), std::bad_alloc);
  // The same run without the shortage still works afterwards.
  EXPECT_EQ(voice(samples, 8), voice(samples, 1));
}

TEST(VoxolveChannel, ShortChannelsWriteEverySample) {
  for (size_t count : {0u, 1u, 479u, 480u, 961u}) {
    SCOPED_TRACE(count);
    const std::vector<float> out = voice(noise(count, 2), 2);
    ASSERT_EQ(out.size(), count);
    for (float v : out) EXPECT_NE(v, -7.0f);
  }
}

TEST(VoxolveChannel, ProgressAfterEachSegmentEndsAtTheChannelsEnd) {
  std::vector<double> progress;
  voice(noise(512 * 480 - 480, 3), 2, nullptr, 0.25f, &progress, 0.5, 1.0);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], 0.5 + 512 * 0.5 / 513);
  EXPECT_EQ(progress[1], 1.0);
}

TEST(VoxolveEncoder, SilentChannelGivesTheNormsShifts) {
  // Two frames, no usable feature frame: e0 and c0 are max(0, shift).
  const std::vector<float> erb(4 * kErbBands, 0.0f), complexFeatures(4 * 2 * kDfBins, 0.0f);
  EncoderMaps maps;
  maps.resize(2);
  makePool(1)(2, encoderRows(model(), {0, 2, &erb, &complexFeatures}, maps));
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < kMapChannels; ++c) {
      EXPECT_EQ(maps.e0[(k * kErbBands + 5) * 64 + c], std::max(0.0f, model().erbConv0Norm.shift[c]));
      EXPECT_EQ(maps.c0[(k * kDfBins + 50) * 64 + c], std::max(0.0f, model().dfConv0Norm.shift[c]));
    }
}

TEST(VoxolveEncoder, FramesSeeOnlyUsableFeatureFrames) {
  // Frame t reads feature frames t .. t + 2 among 2 .. frames - 1: a change in
  // feature frame 1 or at the channel's end changes nothing.
  const int frames = 8;
  std::vector<float> erb(static_cast<size_t>(frames + 2) * kErbBands), complexFeatures(static_cast<size_t>(frames + 2) * 192);
  std::mt19937 random(4);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : erb) v = value(random);
  for (float& v : complexFeatures) v = value(random);
  const auto run = [&](int first, int n) {
    EncoderMaps maps;
    maps.resize(n);
    std::vector<float> e(erb.begin() + first * kErbBands, erb.end());
    std::vector<float> s(complexFeatures.begin() + first * 192, complexFeatures.end());
    makePool(3)(n, encoderRows(model(), {first, frames, &e, &s}, maps));
    return maps;
  };
  const EncoderMaps all = run(0, frames);
  for (int f : {1, frames, frames + 1}) {
    erb[f * kErbBands + 3] += 1.0f;
    complexFeatures[f * 192 + 7] += 1.0f;
  }
  const EncoderMaps changed = run(0, frames);
  EXPECT_EQ(changed.e0, all.e0);
  EXPECT_EQ(changed.c0, all.c0);
  EXPECT_EQ(changed.emb, all.emb);
  // A later start gives the same rows as the whole run.
  const EncoderMaps tail = run(5, 3);
  EXPECT_TRUE(std::equal(tail.emb.begin(), tail.emb.end(), all.emb.begin() + 5 * 512));
  // Frame 7 (the last) sees only its own feature frame.
  erb[7 * kErbBands + 3] += 1.0f;
  EXPECT_NE(run(0, frames).e0, all.e0);
}

TEST(VoxolveEncoder, EachFrameSeesItsOwnAndTheNextTwoUsableFeatureFrames) {
  // Changing one feature frame u changes exactly the output rows u - 2 .. u
  // that exist, and none when u is 0, 1 or at or past the frame count: the
  // first frame sees feature frame 2 alone, frame 1 frames 2 and 3, frame
  // frames - 2 two frames and the last frame its own. ERB features reach e0,
  // the complex features c0, and neither reaches the other.
  const int frames = 8;
  std::vector<float> erb(static_cast<size_t>(frames + 2) * kErbBands);
  std::vector<float> complexFeatures(static_cast<size_t>(frames + 2) * 2 * kDfBins);
  std::mt19937 random(12);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : erb) v = value(random);
  for (float& v : complexFeatures) v = value(random);
  const auto run = [&](const std::vector<float>& e, const std::vector<float>& s) {
    EncoderMaps maps;
    maps.resize(frames);
    makePool(1)(frames, encoderRows(model(), {0, frames, &e, &s}, maps));
    return maps;
  };
  const auto changedRows = [](const std::vector<float>& a, const std::vector<float>& b, size_t width) {
    std::vector<int> changed;
    for (int t = 0; t < frames; ++t)
      if (!std::equal(a.begin() + t * width, a.begin() + (t + 1) * width, b.begin() + t * width)) changed.push_back(t);
    return changed;
  };
  const EncoderMaps base = run(erb, complexFeatures);
  const struct {
    int featureFrame;
    std::vector<int> rows;
  } cases[] = {{0, {}}, {1, {}}, {2, {0, 1, 2}}, {3, {1, 2, 3}}, {6, {4, 5, 6}}, {7, {5, 6, 7}}, {8, {}}, {9, {}}};
  for (const auto& c : cases) {
    std::vector<float> e = erb, s = complexFeatures;
    e[c.featureFrame * kErbBands + 31] += 0.5f;
    const EncoderMaps erbChanged = run(e, complexFeatures);
    EXPECT_EQ(changedRows(base.e0, erbChanged.e0, 2048), c.rows) << "erb " << c.featureFrame;
    EXPECT_EQ(erbChanged.c0, base.c0) << c.featureFrame;
    s[c.featureFrame * 2 * kDfBins + kDfBins] += 0.5f;  // the imaginary part of bin 0
    const EncoderMaps complexChanged = run(erb, s);
    EXPECT_EQ(changedRows(base.c0, complexChanged.c0, 6144), c.rows) << "complex " << c.featureFrame;
    EXPECT_EQ(complexChanged.e0, base.e0) << c.featureFrame;
  }
}

struct Segment {
  std::vector<float> C, e0, e1, e2, e3, c0;
};

Segment segmentInputs(int n, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  const auto fill = [&](size_t count) {
    std::vector<float> v(count);
    for (float& x : v) x = value(random);
    return v;
  };
  return {fill(n * 512u), fill(n * 2048u), fill(n * 1024u), fill(n * 512u), fill(n * 512u), fill(n * 6144u)};
}

std::vector<float> rows(const std::vector<float>& v, int width, int from, int to) {
  return {v.begin() + static_cast<ptrdiff_t>(from) * width, v.begin() + static_cast<ptrdiff_t>(to) * width};
}

TEST(VoxolveDecoders, SplitSegmentsGiveTheSameBitsAsOne) {
  const Segment s = segmentInputs(16, 9);
  const Pool pool = makePool(3);
  GruStates erbWhole, dfWhole;
  std::vector<float> gains(16 * 32), coefficients(16 * 960);
  erbDecoder(model(), 16, s.C, s.e3, s.e2, s.e1, s.e0, gains, erbWhole, pool);
  dfDecoder(model(), 16, 0, s.C, s.c0, {}, coefficients, dfWhole, pool);
  for (float g : gains) ASSERT_TRUE(g >= 0.0f && g <= 1.0f);

  GruStates erbSplit, dfSplit;
  std::vector<float> gains1(10 * 32), gains2(6 * 32), coef1(10 * 960), coef2(6 * 960);
  const auto part = [&](const std::vector<float>& v, int width, int from, int to) { return rows(v, width, from, to); };
  erbDecoder(model(), 10, part(s.C, 512, 0, 10), part(s.e3, 512, 0, 10), part(s.e2, 512, 0, 10),
             part(s.e1, 1024, 0, 10), part(s.e0, 2048, 0, 10), gains1, erbSplit, pool);
  erbDecoder(model(), 6, part(s.C, 512, 10, 16), part(s.e3, 512, 10, 16), part(s.e2, 512, 10, 16),
             part(s.e1, 1024, 10, 16), part(s.e0, 2048, 10, 16), gains2, erbSplit, pool);
  dfDecoder(model(), 10, 0, part(s.C, 512, 0, 10), part(s.c0, 6144, 0, 10), {}, coef1, dfSplit, pool);
  dfDecoder(model(), 6, 10, part(s.C, 512, 10, 16), part(s.c0, 6144, 10, 16), part(s.c0, 6144, 6, 10), coef2,
            dfSplit, pool);
  gains1.insert(gains1.end(), gains2.begin(), gains2.end());
  coef1.insert(coef1.end(), coef2.begin(), coef2.end());
  EXPECT_EQ(gains1, gains);
  EXPECT_EQ(coef1, coefficients);
  EXPECT_EQ(erbSplit.second, erbWhole.second);
  EXPECT_EQ(dfSplit.second, dfWhole.second);

  // No frames: nothing written, the states kept.
  const GruStates kept = erbSplit;
  std::vector<float> none;
  erbDecoder(model(), 0, none, none, none, none, none, none, erbSplit, pool);
  EXPECT_EQ(erbSplit.first, kept.first);
}

TEST(VoxolveDecoders, UpStagesFilterTheEdgeBinsWithTheTapsInside) {
  // y(b, c) = b + 1 and taps 2, 3, 5 (j = 0, 1, 2) in channel c = 9, zero
  // elsewhere: small whole numbers, so every sum is exact. Stage 0 keeps the
  // 8 bins with padding 1; stages 1 and 2 double the bins, an even bin taking
  // tap 1 of y(b / 2), an odd bin tap 0 of y((b + 1) / 2) and tap 2 of
  // y((b - 1) / 2).
  VoxolveModel m = seededModel(7);
  const int c = 9;
  for (std::vector<float>& taps : m.erbDecConvtDepthwise) {
    std::fill(taps.begin(), taps.end(), 0.0f);
    taps[c * 3 + 0] = 2.0f;
    taps[c * 3 + 1] = 3.0f;
    taps[c * 3 + 2] = 5.0f;
  }
  const struct {
    int k, bins;
    std::vector<std::pair<int, float>> expected;  // (output bin, z at channel c)
  } cases[] = {
      {0, 8, {{0, 3 * 1 + 5 * 2}, {1, 2 * 1 + 3 * 2 + 5 * 3}, {7, 2 * 7 + 3 * 8}}},
      {1, 8, {{0, 3 * 1}, {1, 2 * 2 + 5 * 1}, {2, 3 * 2}, {14, 3 * 8}, {15, 5 * 8}}},
      {2, 16, {{0, 3 * 1}, {1, 2 * 2 + 5 * 1}, {29, 2 * 16 + 5 * 15}, {30, 3 * 16}, {31, 5 * 16}}},
  };
  for (const auto& t : cases) {
    std::vector<float> y(static_cast<size_t>(t.bins) * 64, 0.0f), z(2048, -1.0f), s(2048, -1.0f);
    for (int b = 0; b < t.bins; ++b) y[b * 64 + c] = static_cast<float>(b + 1);
    const int out = upStage(m, t.k, y.data(), t.bins, z.data(), s.data());
    EXPECT_EQ(out, t.k == 0 ? t.bins : 2 * t.bins) << t.k;
    for (const auto& [bin, value] : t.expected) EXPECT_EQ(z[bin * 64 + c], value) << t.k << " bin " << bin;
    for (int b = 0; b < out; ++b) EXPECT_EQ(z[b * 64 + c + 1], 0.0f) << t.k << " bin " << b;
    // Then the pointwise step, norm and ReLU: never negative, nothing past the bins.
    for (int i = 0; i < out * 64; ++i) ASSERT_GE(s[i], 0.0f) << i;
    for (size_t i = static_cast<size_t>(out) * 64; i < s.size(); ++i) ASSERT_EQ(s[i], -1.0f) << i;
  }
}

TEST(VoxolveDecoders, DeepFilterTimeConvolutionOfSilenceIsTheNormsShift) {
  VoxolveModel m = seededModel(7);
  std::fill(m.dfOut.weights.begin(), m.dfOut.weights.end(), 0.0f);
  const Segment s = segmentInputs(3, 10);
  const std::vector<float> c0(3 * 6144, 0.0f), history(4 * 6144, 0.0f);
  std::vector<float> coefficients(3 * 960);
  GruStates states;
  dfDecoder(m, 3, 20, s.C, c0, history, coefficients, states, makePool(2));
  for (int f = 0; f < 3; ++f)
    for (int b = 0; b < 96; b += 19)
      for (int q = 0; q < 10; ++q)
        EXPECT_EQ(coefficients[f * 960 + b * 10 + q], std::max(0.0f, m.dfConvpNorm.shift[q]));
}

TEST(VoxolveDecoders, FirstFramesUseOnlyTheTapsInsideTheSignal) {
  // Frame t of the first segment reads c0 rows t - 4 .. t; rows before 0 are
  // skipped, so changing a later row never changes an earlier frame.
  const Segment s = segmentInputs(6, 11);
  std::vector<float> base(6 * 960), changed(6 * 960);
  GruStates a, b;
  dfDecoder(model(), 6, 0, s.C, s.c0, {}, base, a, makePool(1));
  std::vector<float> c0 = s.c0;
  for (int i = 0; i < 6144; ++i) c0[3 * 6144 + i] += 1.0f;
  dfDecoder(model(), 6, 0, s.C, c0, {}, changed, b, makePool(1));
  EXPECT_TRUE(std::equal(base.begin(), base.begin() + 3 * 960, changed.begin()));
  for (int f = 3; f < 6; ++f) EXPECT_FALSE(std::equal(base.begin() + f * 960, base.begin() + (f + 1) * 960,
                                                      changed.begin() + f * 960)) << f;
}

}  // namespace
}  // namespace zent::engine::jobs::voxolve
