// The monitor output stage, period by period at 48 kHz in 64-frame periods,
// against ramps and fold-downs computed independently with numpy (float32
// of the double values): dim, mute, mono, the measure's programme fade, the
// fold of 5.1, 7.1 and 7.1.4 onto stereo, the speakers map's fallbacks on an
// 8-output device, the headphones, the return to the fast path and no
// allocation anywhere.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/live/session/output_stage.h"
#include "engine/render/binaural_renderer.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kFrames = 64;

// Constant programme channels (channel i holds values[i]) through the stage,
// the device's outputs kept period after period.
class StageRun {
 public:
  StageRun(std::vector<double> values, int32_t outputs) : outputs_(outputs) {
    binaural.prepare(48000);
    prepareOutputStage(stage, 48000, &binaural);
    for (double v : values) programme_.emplace_back(kFrames, v);
    for (const auto& p : programme_) channels_.push_back(p.data());
    device_.assign(static_cast<size_t>(outputs), std::vector<float>(kFrames, -7.0f));
    for (auto& d : device_) out_.push_back(d.data());
  }

  // Runs periods and returns every frame of one output over them.
  std::vector<float> run(uint32_t flags, int32_t periods, int32_t output) {
    std::vector<float> kept;
    for (int32_t p = 0; p < periods; ++p) {
      runOutputStage(stage, flags, channels_.data(), static_cast<int32_t>(channels_.size()), out_.data(), outputs_,
                     kFrames);
      kept.insert(kept.end(), device_[static_cast<size_t>(output)].begin(), device_[static_cast<size_t>(output)].end());
    }
    return kept;
  }

  // The same without keeping anything.
  void play(uint32_t flags, int32_t periods) {
    for (int32_t p = 0; p < periods; ++p) {
      runOutputStage(stage, flags, channels_.data(), static_cast<int32_t>(channels_.size()), out_.data(), outputs_,
                     kFrames);
    }
  }

  float last(int32_t output) const { return device_[static_cast<size_t>(output)].back(); }

  BinauralRenderer binaural;
  OutputStage stage;

 private:
  int32_t outputs_;
  std::vector<std::vector<double>> programme_;
  std::vector<const double*> channels_;
  std::vector<std::vector<float>> device_;
  std::vector<float*> out_;
};

void expectFrames(const std::vector<float>& got, const std::vector<std::pair<size_t, double>>& want,
                  const char* what) {
  for (const auto& [frame, value] : want) {
    ASSERT_LT(frame, got.size()) << what;
    EXPECT_NEAR(got[frame], value, 2e-6 * std::max(1.0, std::abs(value))) << what << " frame " << frame;
  }
}

bool atRest(const OutputStage& s) { return s.gain == 1.0 && s.mono == 0.0 && s.programme == 1.0 && s.fold == 0.0; }

TEST(OutputStage, DimMuteMonoAndTheMeasureRampWithTheirOnePoles) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool measuring;
    int32_t output;
    std::vector<std::pair<size_t, double>> want;
    double settled;
  };
  const Case cases[] = {
      {"dim 20 ms", kOutputDim, false, 0,
       {{0, 0.9990630149841309}, {1, 0.9981269240379333}, {63, 0.9419562816619873}, {959, 0.4310914874076843},
        {4799, 0.10606415569782257}},
       0.1},
      {"mute 20 ms", kOutputMute, false, 1,
       {{0, 0.9989588856697083}, {1, 0.9979188442230225}, {63, 0.9355069994926453}, {959, 0.3678794503211975},
        {4799, 0.0067379469983279705}},
       0.0},
      {"mono 10 ms (right output)", kOutputMono, false, 1,
       {{0, 0.001040582312270999}, {1, 0.0020789990667253733}, {63, 0.06241334229707718}, {959, 0.4323323667049408},
        {4799, 0.4999772906303406}},
       0.5},
      {"measure 8 ms", 0, true, 0,
       {{0, 0.9973992109298706}, {1, 0.9948052167892456}, {63, 0.8464817404747009}, {959, 0.08208499848842621},
        {4799, 3.726653176272521e-06}},
       0.0},
  };
  for (const Case& c : cases) {
    // Left 1, right 0 (1 and 1 for the gain cases, so each output shows it).
    StageRun run(c.flags == kOutputMono ? std::vector<double>{1.0, 0.0} : std::vector<double>{1.0, 1.0}, 4);
    run.stage.measuring.store(c.measuring ? 1 : 0);
    expectFrames(run.run(c.flags, 75, c.output), c.want, c.what);
    run.run(c.flags, 1500, c.output);  // two seconds: snapped to the target
    EXPECT_EQ(run.last(c.output), static_cast<float>(c.settled)) << c.what;
    EXPECT_EQ(run.last(2), 0.0f) << c.what;
    // Switched back, the stage ramps home and takes the fast path again.
    run.stage.measuring.store(0);
    run.run(0, 1500, 0);
    EXPECT_TRUE(atRest(run.stage)) << c.what;
    EXPECT_EQ(run.last(0), 1.0f) << c.what;
  }
}

TEST(OutputStage, FoldOntoStereo) {
  struct Case {
    const char* what;
    int32_t channels;
    double left, right;  // settled, numpy from the fold matrix's gains
  };
  const Case cases[] = {
      {"5.1", 6, 6.656854152679443, 8.363961219787598},
      {"7.1", 8, 11.60660171508789, 14.020814895629883},
      {"7.1.4", 12, 23.470561981201172, 27.091882705688477},
  };
  for (const Case& c : cases) {
    std::vector<double> values;
    for (int32_t i = 1; i <= c.channels; ++i) values.push_back(i);
    StageRun run(values, 16);
    run.run(kOutputFold, 1500, 0);
    EXPECT_EQ(run.stage.playedChannels.load(), c.channels) << c.what;
    EXPECT_NEAR(run.last(0), c.left, 2e-6 * c.left) << c.what;
    EXPECT_NEAR(run.last(1), c.right, 2e-6 * c.right) << c.what;
    for (int32_t o = 2; o < 16; ++o) EXPECT_EQ(run.last(o), 0.0f) << c.what << " output " << o;
  }
  // The 5.1 fold's ramp, frame by frame.
  StageRun run({1, 2, 3, 4, 5, 6}, 8);
  expectFrames(run.run(kOutputFold, 75, 0),
               {{0, 1.011772871017456}, {1, 1.0235211849212646}, {63, 1.70612633228302}, {959, 5.891282081604004},
                {4799, 6.65659761428833}},
               "5.1 fold ramp, left");
  StageRun right({1, 2, 3, 4, 5, 6}, 8);
  expectFrames(right.run(kOutputFold, 15, 1), {{959, 7.502692699432373}}, "5.1 fold ramp, right");
  StageRun centre({1, 2, 3, 4, 5, 6}, 8);
  expectFrames(centre.run(kOutputFold, 15, 2), {{959, 0.406005859375}}, "5.1 fold ramp, centre fading");
}

TEST(OutputStage, MonoFoldsAMultichannelProgrammeFirst) {
  StageRun run({1, 2, 3, 4, 5, 6}, 8);
  run.run(kOutputMono, 1500, 0);
  const double mid = (6.656854152679443 + 8.363961219787598) / 2;
  EXPECT_NEAR(run.last(0), mid, 2e-6 * mid);
  EXPECT_NEAR(run.last(1), mid, 2e-6 * mid);
  EXPECT_EQ(run.last(2), 0.0f);
}

TEST(OutputStage, SpeakersFallBackToALayoutTheDeviceHas) {
  struct Case {
    const char* what;
    std::vector<int32_t> map;  // the first entries of the speakers map
    int32_t played;
  };
  const Case cases[] = {
      {"12 fit 8", {}, 8},
      {"channel 7 on output 9: 6", {0, 1, 2, 3, 4, 5, 6, 9}, 6},
      {"channel 3 on output 9: stereo", {0, 1, 2, 9}, 2},
      {"stereo on outputs 6 and 7", {6, 7, 2, 9}, 2},
  };
  for (const Case& c : cases) {
    std::vector<double> values;
    for (int32_t i = 1; i <= 12; ++i) values.push_back(i);
    StageRun run(values, 8);
    for (size_t i = 0; i < c.map.size(); ++i) run.stage.speakers[i].store(c.map[i]);
    run.run(0, 1500, 0);
    EXPECT_EQ(run.stage.playedChannels.load(), c.played) << c.what;
    const int32_t left = c.map.empty() ? 0 : c.map[0];
    const int32_t right = c.map.size() < 2 ? 1 : c.map[1];
    // 12 onto 8 adds each height to its side at -3 dB; onto 6 and 2 the
    // surrounds and centre fold in as well.
    // Left: L plus the front height at -3 dB (8 and 6), or the whole
    // stereo fold (numpy, as above).
    const double wantLeft = c.played == 2 ? 23.470561981201172 : 1 + std::sqrt(0.5) * 9;
    EXPECT_NEAR(run.last(left), wantLeft, 2e-6 * wantLeft) << c.what;
    if (c.played == 2) {
      EXPECT_NEAR(run.last(right), 27.091882705688477, 2e-6 * 27.1) << c.what;
    }
    uint64_t mask = 0;
    for (int32_t i = 0; i < c.played; ++i) mask |= uint64_t{1} << (i < static_cast<int32_t>(c.map.size()) ? c.map[i] : i);
    EXPECT_EQ(run.stage.speakerMask, mask) << c.what;
  }
}

// The headphones against a renderer of its own fed the same frames: on from
// the first period the pair is binaural from frame 0; switched on later it
// fades in with the 10 ms one-pole (mix after frame k: 1 - (1 - a)^(k + 1),
// a = 1 - exp(-1 / 480)), and switched off it fades out to the fast path.
TEST(OutputStage, HeadphonesAreBinauralFromTheStartOrFadeInOver10Ms) {
  BinauralRenderer reference;
  ASSERT_TRUE(reference.prepare(48000));
  const double frame[2] = {1.0, 0.0};
  std::vector<double> left, right;
  for (int32_t k = 0; k < 4 * kFrames; ++k) {
    double l = 0.0, r = 0.0;
    reference.processFrame(frame, 2, l, r);
    left.push_back(l);
    right.push_back(r);
  }
  StageRun atStart({1.0, 0.0}, 2);
  const std::vector<float> fromStart = atStart.run(kOutputPhones, 4, 0);
  for (size_t k = 0; k < fromStart.size(); ++k) ASSERT_EQ(fromStart[k], static_cast<float>(left[k])) << k;

  StageRun later({1.0, 0.0}, 2);
  later.run(0, 10, 0);
  const std::vector<float> fading = later.run(kOutputPhones, 4, 0);
  const double a = 1.0 - std::exp(-1.0 / 480.0);
  for (size_t k : {0u, 1u, 63u, 255u}) {
    const double mix = 1.0 - std::pow(1.0 - a, static_cast<double>(k + 1));
    EXPECT_NEAR(fading[k], 1.0 + mix * (left[k] - 1.0), 1e-6) << k;
  }
  later.run(kOutputPhones, 300, 0);
  EXPECT_EQ(later.stage.binauralMix, 1.0);
  later.run(0, 300, 0);
  EXPECT_FALSE(later.stage.binauralActive);
  EXPECT_EQ(later.stage.binauralMix, 0.0);
  EXPECT_EQ(later.last(0), 1.0f);
  EXPECT_EQ(later.last(1), 0.0f);
  (void)right;
}

// Talkback over one driven cue output (2) beside one it leaves alone (3),
// and the room dim of the main pair, against the 10 ms one-pole in closed
// form: after frame k a gain has moved 1 - (1 - a)^(k + 1) of the way.
TEST(OutputStage, TalkbackMixesTheMicIntoTheCueAndDimsTheRoom) {
  Talkback talk;
  prepareTalkback(talk, 48000);
  talk.input.store(1);
  talk.level.store(2.0);
  talk.dim.store(0.5);
  talk.room.store(0.25);
  talk.on.store(1);
  const std::vector<float> silent(kFrames, 0.0f), mic(kFrames, 0.25f);
  const float* in[2] = {silent.data(), mic.data()};
  std::vector<std::vector<float>> device(4, std::vector<float>(kFrames));
  std::vector<float*> out;
  for (auto& d : device) out.push_back(d.data());
  const double a = 1.0 - std::exp(-1.0 / 480.0);
  double moved = 0.0;
  for (int32_t period = 0; period < 3; ++period) {
    for (int32_t o = 0; o < 4; ++o) std::fill(device[o].begin(), device[o].end(), o < 2 ? 1.0f : 0.5f);
    runTalkback(talk, 0, uint64_t{1} << 2, in, 2, out.data(), 4, kFrames);
    runRoomDim(talk, 0, out.data(), 4, kFrames);
    for (int32_t k = 0; k < kFrames; ++k) {
      moved = 1.0 - std::pow(1.0 - a, static_cast<double>(period * kFrames + k + 1));
      const double talkGain = 2.0 * moved, cueGain = 1.0 - 0.5 * moved, roomGain = 1.0 - 0.75 * moved;
      ASSERT_NEAR(device[2][k], 0.25 * talkGain + 0.5 * cueGain, 1e-6) << period << " " << k;
      ASSERT_EQ(device[3][k], 0.5f);
      ASSERT_NEAR(device[0][k], roomGain, 1e-6) << period << " " << k;
      ASSERT_NEAR(device[1][k], roomGain, 1e-6) << period << " " << k;
    }
  }
  // Off again, the gains return and then nothing is touched.
  talk.on.store(0);
  for (int32_t period = 0; period < 1000; ++period) {
    runTalkback(talk, 0, uint64_t{1} << 2, in, 2, out.data(), 4, kFrames);
    runRoomDim(talk, 0, out.data(), 4, kFrames);
  }
  EXPECT_EQ(talk.talkGain, 0.0);
  EXPECT_EQ(talk.cueGain, 1.0);
  EXPECT_EQ(talk.roomGain, 1.0);
  for (auto& d : device) std::fill(d.begin(), d.end(), 0.75f);
  runTalkback(talk, 0, uint64_t{1} << 2, in, 2, out.data(), 4, kFrames);
  runRoomDim(talk, 0, out.data(), 4, kFrames);
  for (const auto& d : device) EXPECT_EQ(d, std::vector<float>(kFrames, 0.75f));
}

TEST(OutputStage, NoAllocationOnAnyPath) {
  std::vector<double> values(12, 0.5);
  StageRun multi(values, 8);
  StageRun stereo({0.25, 0.5}, 2);
  Talkback talk;
  prepareTalkback(talk, 48000);
  talk.on.store(1);
  talk.room.store(0.5);
  std::vector<std::vector<float>> device(4, std::vector<float>(kFrames, 0.5f));
  std::vector<float*> out;
  for (auto& d : device) out.push_back(d.data());
  const float* in[1] = {device[0].data()};
  long count = 0;
  {
    test::CountAllocations counter;
    for (uint32_t flags : {0u, kOutputDim, kOutputMute | kOutputMono, kOutputFold, kOutputPhones,
                           kOutputPhones | kOutputDry | kOutputFold, 0u}) {
      multi.play(flags, 40);
      stereo.play(flags, 40);
    }
    multi.stage.speakers[3].store(9);  // a layout change
    multi.stage.measuring.store(1);
    multi.play(0, 4);
    for (int p = 0; p < 40; ++p) {
      runTalkback(talk, 0, 0xc, in, 1, out.data(), 4, kFrames);
      runRoomDim(talk, 0x3, out.data(), 4, kFrames);
    }
    count = counter.count();
  }
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace zent::engine::live
