// Shaping (fold, grid, rate, slice) and the pipeline's gain stage, format
// rules and containers, on audio made here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/render/pipeline.h"
#include "shared/audio/audio_read.h"

namespace zent::engine {
namespace {

// Builds the sine beds that the tests here slice, fold, convert, normalise and write, mostly
// checking the result by decoding the bytes in Delivery or by its reported figures. Channel c
// starts c radians into the sine, so channels differ and a swapped or misrouted one shows up. A
// level of 0 gives silence, and a level above 1 gives samples past full scale.
Audio tone(int32_t channels, int32_t frames, double level, int32_t rate = 48000) {
  Audio a;
  a.rate = rate;
  for (int32_t c = 0; c < channels; ++c) {
    a.channels.emplace_back(frames);
    for (int32_t i = 0; i < frames; ++i) a.channels[c][i] = level * std::sin(2 * M_PI * 997.0 * i / rate + c);
  }
  return a;
}

// Slice points are counted at one rate and scaled to the audio's own, rounding to the nearest
// frame: 1 * 44100 / 48000 = 0.92 gives 1. A rate of 0 leaves the count as it is.
TEST(Slice, ScaledToTheFileRate) {
  EXPECT_EQ(scaleFrames(48000, 48000, 44100), 44100);
  EXPECT_EQ(scaleFrames(1, 48000, 44100), 1);
  EXPECT_EQ(scaleFrames(7, 0, 44100), 7);
  Audio a = tone(2, 100, 0.5);
  // Taken before the call because sliceAudio cuts the audio in place; old frame 30 must become
  // frame 0.
  const double kept = a.channels[1][30];
  // The end is exclusive, so 30 to 40 keeps 10 frames.
  sliceAudio(a, 30, 40, 48000);
  ASSERT_EQ(a.frames(), 10u);
  EXPECT_EQ(a.channels[1][0], kept);
  Audio b = tone(1, 100, 0.5);
  // An end of -1 means the end of the audio. A start past the last frame leaves no frames instead
  // of failing.
  sliceAudio(b, 200, -1, 48000);
  EXPECT_EQ(b.frames(), 0u);
  Audio c = tone(1, 100, 0.5, 44100);
  sliceAudio(c, 48, -1, 48000);
  EXPECT_EQ(c.frames(), 100u - 44);  // 48 * 44100 / 48000 = 44.1 -> 44
}

TEST(Deliver, BinauralFoldsOnlyBeds) {
  for (const int32_t channels : {1, 4, 2, 6}) {
    Audio a = tone(channels, 2000, 0.25);
    DeliverySettings s;
    s.binaural = 2;
    Delivery d;
    std::string error;
    ASSERT_TRUE(deliver(a, s, d, error, nullptr)) << error;
    Audio back;
    ASSERT_TRUE(readAudioMemory(d.bytes.data(), d.bytes.size(), back, error)) << error;
    // Only the 6-channel bed changes its count, to 2. One and four channels keep theirs even with
    // binaural set, and stereo already has 2.
    EXPECT_EQ(back.channels.size(), static_cast<size_t>(channels == 1 || channels == 4 ? channels : 2)) << channels;
    EXPECT_EQ(back.frames(), 2000u);
  }
  // Converted deliveries fold from a copy and leave the render alone.
  const Audio render = tone(6, 4800, 0.25);
  DeliverySettings s;
  s.binaural = 1;
  s.rate = 44100;
  Delivery d;
  std::string error;
  ASSERT_TRUE(deliverConverted(render, s, d, error, nullptr)) << error;
  EXPECT_EQ(render.channels.size(), 6u);
  // 4800 frames at 48 kHz last 0.1 s, which is 4410 frames at 44.1 kHz.
  EXPECT_EQ(d.frames, 4410);
}

// The channels a delivery reports are those its file holds, and a layout
// with no stereo fold-down fails instead of going out unfolded.
TEST(Deliver, ReportsTheChannelsOfItsFile) {
  // Each row gives the channels rendered, the two fold settings and the channels the file must
  // hold. A fold leaves mono and four channels alone, and 17 or 20 channels pass when no stereo
  // fold is asked for.
  const struct {
    int32_t channels, fold, binaural, file;
  } cases[] = {{1, 2, 0, 1}, {2, 2, 0, 2}, {6, 2, 0, 2},  {12, 2, 0, 2}, {16, 2, 0, 2},
               {4, 0, 1, 4}, {6, 0, 1, 2}, {4, 2, 1, 4}, {17, 0, 0, 17}, {20, 0, 1, 20}};
  for (const auto& c : cases) {
    Audio a = tone(c.channels, 960, 0.05);
    DeliverySettings s;
    s.fold = c.fold;
    s.binaural = c.binaural;
    Delivery d;
    std::string error;
    ASSERT_TRUE(deliver(a, s, d, error, nullptr)) << c.channels << ": " << error;
    Audio back;
    ASSERT_TRUE(readAudioMemory(d.bytes.data(), d.bytes.size(), back, error)) << error;
    EXPECT_EQ(back.channels.size(), static_cast<size_t>(c.file)) << c.channels;
    EXPECT_EQ(d.channels, c.file) << c.channels;
  }
  for (const int32_t channels : {17, 24}) {
    const Audio render = tone(channels, 960, 0.05);
    DeliverySettings s;
    s.fold = 2;
    // Rate 0 keeps the render's rate and goes through deliver, 44100 through deliverConverted;
    // both paths must refuse with the same sentence and leave no bytes.
    for (const int32_t rate : {0, 44100}) {
      s.rate = rate;
      Audio a = render;
      Delivery d;
      std::string error;
      EXPECT_FALSE(rate == 0 ? deliver(a, s, d, error, nullptr) : deliverConverted(render, s, d, error, nullptr));
      EXPECT_EQ(error, "a render of " + std::to_string(channels) +
                           " channels has no stereo fold-down: deliver it without the fold");
      EXPECT_TRUE(d.bytes.empty());
    }
  }
}

// The slice keeps frames 100 to 899, so the NaN at frame 5 is cut away and only the infinity at
// frame 500 is counted.
TEST(Deliver, FoldsGridsAndCountsInsideTheSlice) {
  Audio bed = tone(6, 1000, 0.25);
  bed.channelMask = 0x60F;
  bed.channels[3][5] = std::numeric_limits<double>::quiet_NaN();    // outside the slice, LFE (not folded)
  bed.channels[0][500] = std::numeric_limits<double>::infinity();  // inside
  // The expected sample is worked from this copy, since deliver is handed the bed itself to work
  // on.
  const Audio input = bed;
  DeliverySettings s;
  s.fold = 2;
  s.renderWas32 = true;
  s.from = 100;
  s.to = 900;
  Delivery d;
  std::string error;
  ASSERT_TRUE(deliver(bed, s, d, error, nullptr)) << error;
  EXPECT_EQ(d.nonFinite, 1u);
  EXPECT_EQ(d.frames, 800);
  Audio back;
  ASSERT_TRUE(readAudioMemory(d.bytes.data(), d.bytes.size(), back, error));
  ASSERT_EQ(back.channels.size(), 2u);
  const double h = 0.7071067811865476;
  const size_t i = 250;  // file frame 250 is render frame 350
  // The right side of the fold: right at full level, centre and right surround each 3 dB down (h
  // is 1/sqrt(2)).
  const double right = input.channels[1][350] + input.channels[2][350] * h + input.channels[5][350] * h;
  // The sum is worked in double and rounded once to single precision, the grid of a render that
  // was 32-bit, so the match can be exact.
  EXPECT_EQ(back.channels[1][i], static_cast<double>(static_cast<float>(right)));
}

TEST(Deliver, ConvertsAndReports) {
  const Audio render = tone(2, 4800, 0.5);
  DeliverySettings s;
  s.rate = 44100;
  Delivery d;
  std::string error;
  std::vector<std::pair<double, std::string>> steps;
  ASSERT_TRUE(deliverConverted(render, s, d, error, [&](double p, const char* stage) { steps.emplace_back(p, stage); }));
  EXPECT_EQ(d.rate, 44100);
  EXPECT_EQ(d.frames, 4410);
  EXPECT_EQ(d.convertedFrom, 48000);
  ASSERT_FALSE(steps.empty());
  // Only the first and last progress steps are pinned; the number of steps between them is left
  // open.
  EXPECT_EQ(steps.front(), std::make_pair(0.8, std::string("convert")));
  EXPECT_EQ(steps.back(), std::make_pair(0.9, std::string("write")));
  // Asking for the render's own rate is an error here, not a conversion that does nothing.
  s.rate = 48000;
  EXPECT_FALSE(deliverConverted(render, s, d, error, nullptr));
  EXPECT_EQ(error, "the file is at the render's rate: it is delivered from a copy of the render");
}

TEST(DeliverHeld, GainStageAndMeasurement) {
  DeliverySettings s;
  s.normalize = 2;
  s.ceiling = -1.0;
  s.bits = 3;
  Audio a = tone(2, 48000, 0.25);
  Delivery d;
  std::string error;
  ASSERT_TRUE(deliverHeld(a, s, d, error, nullptr)) << error;
  // deliverHeld uses up the audio it is given, so a caller that needs it again must keep a copy.
  EXPECT_TRUE(a.channels.empty());
  // Peak normalisation aims 0.1 dB under the ceiling: -1.0 gives -1.1. A tone of 0.25 peaks near
  // -12.04 dB, so the gain is about +10.9 dB.
  EXPECT_NEAR(d.after.truePeak, -1.1, 1e-9);
  EXPECT_NEAR(d.gainDb, -1.1 - d.before.truePeak, 1e-12);
  EXPECT_TRUE(d.afterMeasured);
  EXPECT_FALSE(d.over);

  // A quiet tone raised to the target without passing the ceiling.
  DeliverySettings lufs;
  lufs.normalize = 1;
  lufs.target = -20;
  // A stereo 997 Hz sine at 0.05 measures about -26 LUFS, so the target needs some 6 dB of gain
  // and the peak only rises to about 0.1. The limiter therefore has no work.
  Audio quiet = tone(2, 96000, 0.05);
  ASSERT_TRUE(deliverHeld(quiet, lufs, d, error, nullptr)) << error;
  EXPECT_TRUE(d.targetSet);
  EXPECT_STREQ(d.status, "reached");
  EXPECT_NEAR(d.after.integrated, -20, 0.1);
  EXPECT_FALSE(d.limited);

  // Silence cannot be measured and passes unchanged.
  Audio silence = tone(2, 48000, 0.0);
  // The same Delivery served the quiet tone, so it is reset first and the status and gain checked
  // below cannot be left over from that run.
  resetDelivery(d);
  ASSERT_TRUE(deliverHeld(silence, lufs, d, error, nullptr)) << error;
  EXPECT_STREQ(d.status, "unmeasurable");
  EXPECT_EQ(d.gainDb, 0.0);
}

TEST(DeliverHeld, RefusesWhatThisBuildCannotDo) {
  struct Case {
    int32_t channels, format, bits, normalize;
    bool gain;
    const char* error;
  };
  // No row asks for normalisation or a gain, so each refusal comes from the channel count, format
  // and bits alone. The third row has a bed that ADM accepts and fails on its word length; the
  // last shows that even three channels count as a bed.
  const Case cases[] = {
      {6, kAiff, 1, 0, false,
       "an immersive bed cannot be written as aiff: choose WAV, BWF or FLAC, or its stereo fold-down"},
      {2, kAdm, 1, 0, false,
       "an ADM BWF holds an immersive bed (5.1, 7.1 or 7.1.4): export a stereo mix as WAV or BWF"},
      {6, kAdm, 0, 0, false, "an ADM BWF is written as 24-bit PCM"},
      {6, kMp3, 1, 0, false, "an immersive bed cannot be written as mp3: choose WAV, BWF or FLAC, or its stereo fold-down"},
      {3, kAac, 1, 0, false, "an immersive bed cannot be written as aac: choose WAV, BWF or FLAC, or its stereo fold-down"},
  };
  for (const Case& c : cases) {
    DeliverySettings s;
    s.format = c.format;
    s.bits = c.bits;
    s.normalize = c.normalize;
    s.gainGiven = c.gain;
    s.target = -6;
    Audio a = tone(c.channels, 4800, 0.9);
    Delivery d;
    std::string error;
    EXPECT_FALSE(deliverHeld(a, s, d, error, nullptr));
    EXPECT_EQ(error, c.error);
    // A refusal must leave no partial file behind.
    EXPECT_TRUE(d.bytes.empty());
  }
}

TEST(DeliverHeld, IntegerOversAndBwf) {
  DeliverySettings s;
  s.bits = 0;
  s.format = kBwf;
  // Peaks of 1.5 do not fit integer samples, so the delivery has to count overs.
  Audio a = tone(1, 4800, 1.5);
  Delivery d;
  std::string error;
  ASSERT_TRUE(deliverHeld(a, s, d, error, nullptr)) << error;
  EXPECT_GT(d.overs, 0u);
  // Stops the test before the iterators below could run past a short file.
  ASSERT_GT(d.bytes.size(), 60u);
  // The RIFF head takes 12 bytes, so bytes 12 to 15 name the first chunk, which must be the
  // broadcast one.
  EXPECT_EQ(std::string(d.bytes.begin() + 12, d.bytes.begin() + 16), "bext");
  s.bits = 2;
  Audio f = tone(1, 4800, 1.5);
  ASSERT_TRUE(deliverHeld(f, s, d, error, nullptr)) << error;
  // The same tone in a float format holds values past 1.0, so nothing is over; d is reused, so the
  // count must also drop back to 0.
  EXPECT_EQ(d.overs, 0u);
}

}  // namespace
}  // namespace zent::engine
