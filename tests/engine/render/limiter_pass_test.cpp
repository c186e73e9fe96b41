// The limiter pass and the pipeline's gain stage around it, on audio made
// here. Loudness and true peak are judged with libebur128.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/render/limiter_pass.h"
#include "engine/render/pipeline.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/render/ebur128_reference.h"

namespace zent::engine {
namespace {

using test::ebur128Of;
using test::Reference;

// A quiet sine with sparse full-scale clicks: brought to a loudness target
// by plain gain, its true peak lands far above any ceiling.
Audio spiky(int32_t channels, double seconds, int32_t rate = 48000, double level = 0.05, double click = 0.9) {
  Audio a;
  a.rate = rate;
  // The product is cut to whole frames. The click rule below also counts frames, so at 48000 Hz
  // clicks fall at 0.1 s, 0.3 s and so on; 0.1 s of audio, 4800 frames, ends one frame short of
  // the first.
  const int32_t frames = static_cast<int32_t>(seconds * rate);
  for (int32_t c = 0; c < channels; ++c) {
    a.channels.emplace_back(frames);
    for (int32_t i = 0; i < frames; ++i) {
      // The pitch differs by channel (440 Hz, 550 Hz, ...), so swapped or mixed channels show up
      // in a sample comparison.
      double x = level * std::sin(2 * M_PI * (440.0 + 110.0 * c) * i / rate);
      if (i % 9600 == 4800) x += click;
      a.channels[c][i] = x;
    }
  }
  return a;
}

// Judges the encoded bytes instead of the pipeline's own meters, so whatever encoding adds is
// measured too. A failed read is reported, but the helper goes on with what it has.
Reference fileReference(const Delivery& d) {
  Audio back;
  std::string error;
  EXPECT_TRUE(readAudioMemory(d.bytes.data(), d.bytes.size(), back, error)) << error;
  return ebur128Of(back);
}

TEST(LimiterPass, GraphTextIsTheOneLineDescription) {
  // The last argument, 300, has to appear twice: as the insert's latency and as the graph's lead.
  EXPECT_EQ(limiterPassGraph(48000, 96000, false, -1.01, 300),
            R"({"version":3,"rate":48000,"frames":96000,"precision":64,"sources":["limiter-in"],"buses":0,)"
            R"("tracks":[{"format":"stereo","law":"stereo","clips":[{"source":0,"at":0,"from":0,"length":96000}],)"
            R"("inserts":[{"processor":"zent-limiter","params":{"gain":0,"release":60,"look":3,"auto":1,"isp":1,)"
            R"("soft":0,"engine":3,"ceiling":-1.01},"latency":300}]}],"print":{"track":0,"channels":2},"lead":300})");
  // The flag switches precision from 64 to 32; only that part of the text is compared here.
  EXPECT_NE(limiterPassGraph(44100, 5, true, -1.01, 7).find(R"("frames":5,"precision":32,)"), std::string::npos);
}

TEST(LimiterPass, RefusesWhatItCannotLimit) {
  Audio out;
  std::string error;
  EXPECT_FALSE(limitToCeiling(Audio{}, false, out, error, -1, 0));
  EXPECT_EQ(error, "the limiter was given no audio");
  // Channels without a rate get the same refusal as audio without channels.
  Audio noRate = spiky(2, 0.1);
  noRate.rate = 0;
  EXPECT_FALSE(limitToCeiling(noRate, false, out, error, -1, 0));
  EXPECT_EQ(error, "the limiter was given no audio");
  // Three channels are already a bed to the limiter, which takes mono and stereo.
  EXPECT_FALSE(limitToCeiling(spiky(3, 0.1), false, out, error, -1, 0));
  EXPECT_EQ(error,
            "an immersive bed cannot be limited to a ceiling yet: export it with Normalize off or to its peak");
  EXPECT_TRUE(out.channels.empty());
}

// Below the ceiling the pass is the input times the gain at the same frames,
// to single precision (the limiter's delay line); mono feeds both channels.
TEST(LimiterPass, UnlimitedAudioLinesUpWithTheInput) {
  for (const bool single : {false, true}) {
    for (const int32_t channels : {1, 2}) {
      const Audio in = spiky(channels, 0.5, 48000, 0.02, 0.1);
      Audio out;
      std::string error;
      ASSERT_TRUE(limitToCeiling(in, single, out, error, -1.01, 6.0)) << error;
      ASSERT_EQ(out.channels.size(), 2u);
      ASSERT_EQ(out.frames(), in.frames());
      // 6 dB is a factor of about 1.995. The loudest sample is at most 0.02 + 0.1, so it reaches
      // about 0.24, or -12.4 dBFS, far below the ceiling of -1.01, and the limiter has nothing to
      // reduce.
      const double g = std::pow(10.0, 6.0 / 20.0);
      double worst = 0.0;
      // The pass returns two channels even for mono, so both are compared with input channel 0 in
      // that case. A shift by a single frame would break the tolerance at the clicks.
      for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < in.frames(); ++i)
          worst = std::max(worst, std::fabs(out.channels[c][i] - in.channels[channels == 1 ? 0 : c][i] * g));
      EXPECT_LT(worst, 1e-6) << channels << " " << single;
      if (channels == 1) {
        EXPECT_EQ(out.channels[0], out.channels[1]);
      }
      if (single) {
        // A value that survives the trip through float unchanged was already held in single
        // precision.
        for (double x : out.channels[0]) ASSERT_EQ(x, static_cast<double>(static_cast<float>(x)));
      }
    }
  }
}

TEST(CapTruePeak, LeavesAudioAtOrUnderTheLimit) {
  Audio in = spiky(2, 0.2);
  // The call may empty its input, as the limited case below shows, so the comparison needs a copy
  // of its own.
  const Audio copy = in;
  LimitedAudio out;
  std::string error;
  // The last argument is the true peak as the caller measured it. The clicks here reach 0.9, about
  // -0.9 dBFS and so above -1, yet the audio passes untouched: the decision rests on the figure
  // handed in.
  ASSERT_TRUE(capTruePeak(in, false, out, error, -1.0, -1.1));
  EXPECT_EQ(out.audio.channels, copy.channels);
  EXPECT_FALSE(out.limited);
  EXPECT_EQ(out.trimDb, 0.0);
  Audio silent = spiky(2, 0.2, 48000, 0.0, 0.0);
  // Silence has a true peak of minus infinity, which must count as under the limit and not enter
  // any gain.
  ASSERT_TRUE(capTruePeak(silent, false, out, error, -1.0, -INFINITY));
  EXPECT_FALSE(out.limited);
}

TEST(CapTruePeak, ScalesABedAndLimitsStereoAndMono) {
  Audio bed = spiky(6, 0.2);
  const Audio bedCopy = bed;
  LimitedAudio out;
  std::string error;
  ASSERT_TRUE(capTruePeak(bed, false, out, error, -1.0, 3.0));
  EXPECT_FALSE(out.limited);
  // The peak is brought 0.1 dB under the limit: from 3.0 down to -1.1 is 4.1 dB. The trim is
  // reported as a positive amount and applied as a negative gain, a factor of about 0.624.
  EXPECT_NEAR(out.trimDb, 4.1, 1e-12);
  // Frame 4800 holds the first click, so the sample compared is a large one: 0.9 becomes about
  // 0.561.
  EXPECT_DOUBLE_EQ(out.audio.channels[5][4800], bedCopy.channels[5][4800] * std::pow(10.0, -4.1 / 20));

  // The same result object serves the bed, then mono, then stereo, so each call has to replace
  // what the one before left in it.
  for (const int32_t channels : {1, 2}) {
    Audio hot = spiky(channels, 1.0);
    scaleAudio(hot, 12.0, false);
    const double before = ebur128Of(hot).truePeak;
    ASSERT_TRUE(capTruePeak(hot, false, out, error, -1.0, before)) << error;
    EXPECT_TRUE(out.limited);
    // Limiting aims at the same -1.1, so the reduction is the distance from the old peak to there.
    EXPECT_NEAR(out.reductionDb, before + 1.1, 1e-12);
    // The limiter itself gives two channels for mono; here the second must have been dropped
    // again.
    EXPECT_EQ(static_cast<int32_t>(out.audio.channels.size()), channels);
    EXPECT_EQ(out.audio.frames(), 48000u);
    EXPECT_LE(ebur128Of(out.audio).truePeak, -1.0);
    // The limited path uses up its input, so a caller that still needs the audio has to measure or
    // copy it first.
    EXPECT_TRUE(hot.channels.empty());
  }
}

TEST(LimitToTarget, ReachesTheTargetUnderTheCeiling) {
  for (const int32_t channels : {1, 2}) {
    Audio in = spiky(channels, 4.0);
    // Measured before the search, which empties the input.
    const Reference before = ebur128Of(in);
    const double g = -14.0 - before.integrated;
    ASSERT_GT(before.truePeak + g, 3.0);  // plain gain would breach the ceiling
    std::vector<int32_t> started;
    LimitedAudio out;
    TargetSearch search;
    std::string error;
    // The true peak passed in is the one before the gain; the callback receives the number of each
    // pass, counted from 1.
    ASSERT_TRUE(limitToTarget(in, g, -14.0, -1.0, before.truePeak, false,
                              [&](int32_t pass) { started.push_back(pass); }, out, search, error))
        << error;
    EXPECT_TRUE(out.limited);
    EXPECT_GE(search.passes, 1);
    EXPECT_LE(search.passes, 5);
    ASSERT_EQ(started.size(), static_cast<size_t>(search.passes));
    for (size_t i = 0; i < started.size(); ++i) EXPECT_EQ(started[i], static_cast<int32_t>(i + 1));
    ASSERT_EQ(static_cast<int32_t>(out.audio.channels.size()), channels);
    const Reference after = ebur128Of(out.audio);
    EXPECT_NEAR(after.integrated, -14.0, 0.1);
    EXPECT_LE(after.truePeak, -1.0);
    // The drive is gain the search adds on top of g. The peak entering the limiter is therefore
    // the old peak plus g plus the drive, and it ends at -1.1.
    EXPECT_NEAR(out.reductionDb, before.truePeak + g + search.driveDb + 1.1, 0.02);
    EXPECT_TRUE(in.channels.empty());
  }
}

TEST(LimitToTarget, AFailedPassEndsTheSearch) {
  Audio bed = spiky(6, 0.5);
  LimitedAudio out;
  TargetSearch search;
  std::string error;
  // An empty callback is accepted. The refusal comes from the limiter pass and reaches the caller
  // word for word.
  EXPECT_FALSE(limitToTarget(bed, 10, -14, -1, 0, false, nullptr, out, search, error));
  EXPECT_EQ(error,
            "an immersive bed cannot be limited to a ceiling yet: export it with Normalize off or to its peak");
  // A pass that failed is not counted.
  EXPECT_EQ(search.passes, 0);
}

// The gain stage's cases around the limiter, through deliverHeld.
struct GainRun {
  Delivery d;
  std::vector<std::pair<double, std::string>> stages;
};

// Takes the audio by value, so the caller's own copy stays as it was whatever the delivery does
// with it. The stage names are copied into strings for use after the run.
GainRun deliverWith(Audio a, const DeliverySettings& s) {
  GainRun run;
  std::string error;
  EXPECT_TRUE(deliverHeld(a, s, run.d, error, [&run](double p, const char* stage) {
    run.stages.emplace_back(p, stage);
  })) << error;
  return run;
}

std::vector<double> limitFractions(const GainRun& run) {
  std::vector<double> out;
  for (const auto& [p, stage] : run.stages)
    if (stage == "limit") out.push_back(p);
  return out;
}

// The expectations below follow from these figures: loudness within 0.1 of -14, and peaks brought
// to -1.1, which is 0.1 dB under the ceiling.
DeliverySettings lufsSettings(int32_t bits = 3) {
  DeliverySettings s;
  s.normalize = 1;
  s.target = -14.0;
  s.ceiling = -1.0;
  s.bits = bits;
  return s;
}

TEST(GainStage, LoudnessTargetThroughTheLimiter) {
  for (const int32_t bits : {3, 0}) {
    const GainRun run = deliverWith(spiky(2, 4.0), lufsSettings(bits));
    EXPECT_TRUE(run.d.limited);
    EXPECT_GE(run.d.passes, 1);
    const Reference file = fileReference(run.d);
    // The status has to agree with libebur128's reading of the file, not merely say that the
    // target was reached.
    EXPECT_EQ(std::string(run.d.status), std::fabs(file.integrated + 14.0) <= 0.1 ? "reached" : "missed");
    EXPECT_STREQ(run.d.status, "reached");
    EXPECT_LE(file.truePeak, -1.0);
    // The generator gives the same samples each time, so a second call stands in for the audio
    // already delivered.
    EXPECT_NEAR(run.d.gainDb, -14.0 - ebur128Of(spiky(2, 4.0)).integrated + run.d.driveDb, 0.05);
    const std::vector<double> limits = limitFractions(run);
    ASSERT_EQ(limits.size(), static_cast<size_t>(run.d.passes));
    // Pass 1 reports 0.858 and pass 2 reports 0.866; the search's most, five passes, would end at
    // 0.89.
    for (size_t i = 0; i < limits.size(); ++i) EXPECT_DOUBLE_EQ(limits[i], 0.85 + 0.008 * (i + 1));
  }
}

TEST(GainStage, SilenceIsUnmeasurable) {
  const GainRun run = deliverWith(spiky(2, 1.0, 48000, 0.0, 0.0), lufsSettings());
  EXPECT_STREQ(run.d.status, "unmeasurable");
  EXPECT_EQ(run.d.passes, 0);
  EXPECT_EQ(run.d.gainDb, 0.0);
  EXPECT_FALSE(run.d.limited);
  // The stage is still announced once, at 0.86, though no pass ran.
  EXPECT_EQ(limitFractions(run), std::vector<double>{0.86});
}

TEST(GainStage, GivenGainWithNormalizeIsCappedAtTheCeiling) {
  for (const int32_t normalize : {1, 2}) {
    DeliverySettings s = lufsSettings();
    s.normalize = normalize;
    // A given gain takes the place of the target in both modes: no search runs, and the limiter
    // only holds the peak.
    s.gainGiven = true;
    s.gain = 12.0;
    const GainRun run = deliverWith(spiky(2, 2.0), s);
    EXPECT_TRUE(run.d.limited);
    EXPECT_FALSE(run.d.targetSet);
    // The reported gain is the one asked for; what the limiter took off is not subtracted from it.
    EXPECT_EQ(run.d.gainDb, 12.0);
    EXPECT_NEAR(run.d.after.truePeak, -1.1, 0.01);
    EXPECT_LE(fileReference(run.d).truePeak, -1.0);
    EXPECT_EQ(limitFractions(run), std::vector<double>{0.86});
    EXPECT_NE(deliveryReportJson(run.d).find(R"("target":null)"), std::string::npos);
  }
}

TEST(GainStage, BedIsScaledToItsPeakNotLimited) {
  Audio bed = spiky(6, 2.0);
  // The mask has six bits set, one for each channel: 5.1 with side surrounds.
  bed.channelMask = 0x60F;
  const GainRun run = deliverWith(bed, lufsSettings());
  EXPECT_FALSE(run.d.limited);
  EXPECT_EQ(run.d.passes, 0);
  // The gain follows from the peak alone, so the loudness lands where it may and the status below
  // is missed.
  EXPECT_NEAR(run.d.gainDb, -1.1 - run.d.before.truePeak, 1e-12);
  EXPECT_NEAR(run.d.after.truePeak, -1.1, 1e-6);
  EXPECT_STREQ(run.d.status, "missed");
  EXPECT_TRUE(limitFractions(run).empty());
}

TEST(GainStage, TargetReachedByGainAloneRunsNoPass) {
  // Without clicks the peak is only the sine's 0.05, about -26 dBFS, which leaves room for the
  // whole gain under the ceiling.
  const GainRun run = deliverWith(spiky(2, 4.0, 48000, 0.05, 0.0), lufsSettings());
  EXPECT_FALSE(run.d.limited);
  EXPECT_EQ(run.d.passes, 0);
  EXPECT_EQ(run.d.driveDb, 0.0);
  EXPECT_TRUE(limitFractions(run).empty());
  const Reference file = fileReference(run.d);
  EXPECT_EQ(std::string(run.d.status), std::fabs(file.integrated + 14.0) <= 0.1 ? "reached" : "missed");
}

TEST(GainStage, MonoStaysMono) {
  const GainRun run = deliverWith(spiky(1, 4.0), lufsSettings(0));
  EXPECT_TRUE(run.d.limited);
  Audio back;
  std::string error;
  ASSERT_TRUE(readAudioMemory(run.d.bytes.data(), run.d.bytes.size(), back, error)) << error;
  EXPECT_EQ(back.channels.size(), 1u);
  // The length is that of the input, so the limiter's latency neither pads nor shortens the file.
  EXPECT_EQ(back.frames(), 4u * 48000);
  EXPECT_NEAR(ebur128Of(back).integrated, -14.0, 0.1);
}

}  // namespace
}  // namespace zent::engine
