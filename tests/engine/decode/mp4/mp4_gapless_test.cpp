// Gapless facts of MP4 tracks: the edit list over the "iTunSMPB" comment
// over the media duration, the trim they give and the delay and padding
// reported, with the figures worked by hand.
#include "engine/decode/mp4_gapless.h"

#include <gtest/gtest.h>

#include "tests/engine/decode/mp4/mp4_test_files.h"

namespace zent::engine::decode {
namespace {

using test::ByteVector;
using test::TrackSpec;

// The second field is the delay, 0x840 = 2112, the third the padding, 0x118 = 280, and the fourth
// the length, 0x6BAA8 = 441000. They add up to 443392, the media duration of aacTrack, so this
// comment and a ten-second edit from 2112 lead to the same trim.
constexpr const char* kSmpb = " 00000000 00000840 00000118 000000000006BAA8 00000000 00000000";

// An AAC track at 44,100 Hz of 433 packets, media duration 443,392.
TrackSpec aacTrack() {
  TrackSpec t;
  t.codec = "mp4a";
  t.timescale = 44100;
  t.duration = 443392;
  t.count = 433;
  t.fixedSize = 300;
  t.stsc = {{1, 433, 1}};
  t.chunkOffsets = {100};
  return t;
}

// A movieTimescale of 0 leaves the movie header out altogether. The check is an EXPECT because
// gtest's ASSERT macros need a function that returns void.
GaplessInfo factsOf(const TrackSpec& track, uint32_t movieTimescale = 1000, const ByteVector& extra = {}) {
  const ByteVector movie = test::moviePayload(movieTimescale, 10000, {test::trackBox(track)}, extra);
  GaplessInfo info;
  EXPECT_TRUE(readMp4GaplessInfo(movie.data(), movie.size(), info));
  return info;
}

// `first` shows how many frames were cut from the front, since sample i holds the value i; -1
// marks an empty result, a value no sample has.
struct Applied {
  int64_t frames;
  DecodedFileInfo info;
  float first;
};

// Decoded audio of `frames` frames whose samples count up from 0.
Applied apply(const GaplessInfo& facts, int64_t frames, int32_t rate = 44100) {
  // Only channel 0 counts up; channel 1 stays zero and shows that both channels are cut to the
  // same size. A float holds whole numbers exactly up to 2^24, far above the largest frame number
  // used here, 886783.
  DecodedAudio audio;
  audio.rate = rate;
  audio.channels.assign(2, std::vector<float>(static_cast<size_t>(frames)));
  for (int64_t i = 0; i < frames; ++i) audio.channels[0][static_cast<size_t>(i)] = static_cast<float>(i);
  Applied out;
  applyGapless(facts, audio, out.info);
  out.frames = static_cast<int64_t>(audio.channels[0].size());
  EXPECT_EQ(audio.channels[1].size(), audio.channels[0].size());
  out.first = audio.channels[0].empty() ? -1.0f : audio.channels[0][0];
  return out;
}

TEST(Gapless, AnEditListOfTenSecondsAfter2112Frames) {
  TrackSpec t = aacTrack();
  t.edits = {{10000, 2112}};
  // This comment alone would give a delay of 0x10 = 16 and a length of 5, so the figures below can
  // only come from the edit: 10000 / 1000 s * 44100 = 441000.
  const GaplessInfo facts = factsOf(t, 1000, test::smpbComment(" 0 10 0 5"));
  EXPECT_TRUE(facts.found);
  EXPECT_EQ(facts.codec, "mp4a");
  EXPECT_EQ(facts.delay, 2112);
  EXPECT_EQ(facts.length, 441000);
  EXPECT_EQ(facts.timescale, 44100);
  EXPECT_EQ(facts.packets, 433);
  EXPECT_EQ(facts.entryRate, 44100);
  const Applied a = apply(facts, 443392);
  EXPECT_EQ(a.frames, 441000);
  EXPECT_EQ(a.first, 2112.0f);
  EXPECT_TRUE(a.info.gapless);
  EXPECT_EQ(a.info.delay, 2112);
  // 443392 decoded - 2112 skipped - 441000 kept = 280.
  EXPECT_EQ(a.info.padding, 280);
  EXPECT_FALSE(a.info.cutShort);
}

TEST(Gapless, TheITunSmpbCommentWithoutAnEditList) {
  const GaplessInfo facts = factsOf(aacTrack(), 1000, test::smpbComment(kSmpb));
  EXPECT_EQ(facts.delay, 2112);
  EXPECT_EQ(facts.length, 441000);
  // The timescale stays 0 when the comment supplies the figures; the edit list and the media
  // duration report the track's 44100.
  EXPECT_EQ(facts.timescale, 0);
  const Applied a = apply(facts, 443392);
  EXPECT_EQ(a.frames, 441000);
  EXPECT_EQ(a.first, 2112.0f);
  EXPECT_EQ(a.info.delay, 2112);
  EXPECT_EQ(a.info.padding, 280);
}

TEST(Gapless, AnEmptyEditIsNoEdit) {
  TrackSpec t = aacTrack();
  // A media time of 0xFFFFFFFF is -1 in the 32-bit field, the mark of an empty edit, so the
  // comment is used instead.
  t.edits = {{10000, 0xFFFFFFFFu}};
  const GaplessInfo facts = factsOf(t, 1000, test::smpbComment(kSmpb));
  EXPECT_EQ(facts.delay, 2112);
  EXPECT_EQ(facts.length, 441000);
  EXPECT_EQ(facts.timescale, 0);
  t.edits = {{500, 0xFFFFFFFFu}, {10000, 1024}};  // the first non-empty entry counts
  const GaplessInfo second = factsOf(t);
  EXPECT_EQ(second.delay, 1024);
  EXPECT_EQ(second.length, 441000);
}

TEST(Gapless, AVersion1EditList) {
  TrackSpec t = aacTrack();
  t.wideEdits = true;
  t.edits = {{10000, 2112}};
  const GaplessInfo facts = factsOf(t);
  EXPECT_EQ(facts.delay, 2112);
  EXPECT_EQ(facts.length, 441000);
}

// Without its fourth field, the length, the comment is dropped whole: even its delay of 2112 is
// not taken. The result still counts as gapless, although nothing is trimmed.
TEST(Gapless, ACommentOfThreeFieldsFallsBackToTheMediaDuration) {
  const GaplessInfo facts = factsOf(aacTrack(), 1000, test::smpbComment(" 00000000 00000840 00000118"));
  EXPECT_EQ(facts.delay, 0);
  EXPECT_EQ(facts.length, 443392);
  EXPECT_EQ(facts.timescale, 44100);
  const Applied a = apply(facts, 443392);
  EXPECT_EQ(a.frames, 443392);
  EXPECT_TRUE(a.info.gapless);
  EXPECT_EQ(a.info.delay, 0);
  EXPECT_EQ(a.info.padding, 0);
}

TEST(Gapless, AlacCountsOnlyTheEditStartAndTheMediaDuration) {
  TrackSpec t = aacTrack();
  t.codec = "alac";
  // Five seconds would be 220500 frames, and the comment would give 2112 and 441000; none of these
  // figures may show up for ALAC.
  t.edits = {{5000, 0}};
  const GaplessInfo facts = factsOf(t, 1000, test::smpbComment(kSmpb));
  EXPECT_EQ(facts.delay, 0);
  EXPECT_EQ(facts.length, 443392);
  const Applied a = apply(facts, 450000);
  EXPECT_EQ(a.frames, 443392);
  EXPECT_FALSE(a.info.gapless);

  TrackSpec m;
  m.timescale = 44100;
  m.duration = 1000;
  m.sizes = {10};
  m.stsc = {{1, 1, 1}};
  m.chunkOffsets = {0};
  // The start of 2 leaves 1000 - 2 = 998 frames; the edit's duration of 0 is ignored.
  m.edits = {{0, 2}};
  const Applied b = apply(factsOf(m), 4096);
  EXPECT_EQ(b.frames, 998);
  EXPECT_EQ(b.first, 2.0f);
  EXPECT_FALSE(b.info.gapless);
}

TEST(Gapless, AnEditLongerThanTheMediaKeepsTheRemainingMedia) {
  TrackSpec t = aacTrack();
  // Twenty seconds are 882000 frames, more than the 441280 that remain after the delay.
  t.edits = {{20000, 2112}};
  const GaplessInfo facts = factsOf(t);
  EXPECT_EQ(facts.length, 443392 - 2112);
}

TEST(Gapless, WithoutAMovieTimescaleTheEditGivesNoDuration) {
  TrackSpec t = aacTrack();
  t.edits = {{10000, 2112}};
  const GaplessInfo facts = factsOf(t, 0);
  EXPECT_EQ(facts.delay, 2112);
  EXPECT_EQ(facts.length, 443392 - 2112);
}

// A decode shorter than delay + length lost packets: the delay is skipped,
// the rest kept, and the file reported cut short.
TEST(Gapless, AShortDecodeSkipsTheDelayAndIsCutShort) {
  TrackSpec t = aacTrack();
  t.edits = {{10000, 2112}};
  const GaplessInfo facts = factsOf(t);
  // Delay + length is 2112 + 441000 = 443112, so 1112 frames are missing at the end.
  const Applied longer = apply(facts, 442000);  // at least the length, short of delay + length
  EXPECT_EQ(longer.frames, 442000 - 2112);
  EXPECT_EQ(longer.first, 2112.0f);
  EXPECT_TRUE(longer.info.cutShort);
  EXPECT_EQ(longer.info.declaredFrames, 441000u);
  EXPECT_EQ(longer.info.delay, 2112);
  EXPECT_EQ(longer.info.padding, 0);

  const Applied shorter = apply(facts, 100000);  // shorter than the length
  EXPECT_EQ(shorter.frames, 100000 - 2112);
  EXPECT_TRUE(shorter.info.cutShort);
  EXPECT_EQ(shorter.info.declaredFrames, 441000u);

  const Applied tiny = apply(facts, 1000);  // shorter than the delay
  EXPECT_EQ(tiny.frames, 0);
  EXPECT_TRUE(tiny.info.cutShort);
}

TEST(Gapless, HeAacCountsTwoThousandFramesAPacket) {
  // The description says 22,050 Hz, the decoder gives 44,100; no skip, so the
  // total comes from the packet count.
  TrackSpec t = aacTrack();
  t.timescale = 44100;
  t.entryRate = 22050;
  t.duration = 433 * 2048;
  t.edits = {{10000, 0}};
  GaplessInfo facts = factsOf(t);
  facts.delay = 0;
  // The decoder's rate is twice the described one, so a packet counts 2048 frames and not 1024,
  // and the total is 433 * 2048 = 886784.
  const Applied a = apply(facts, 433 * 2048);
  EXPECT_EQ(a.frames, 441000);
  EXPECT_EQ(a.info.padding, 433 * 2048 - 441000);
}

TEST(Gapless, NoSoundTrackOrNoMediaHeaderGivesNoFacts) {
  TrackSpec video = aacTrack();
  video.handler = "vide";
  ByteVector movie = test::moviePayload(1000, 0, {test::trackBox(video)});
  GaplessInfo info;
  EXPECT_FALSE(readMp4GaplessInfo(movie.data(), movie.size(), info));
  EXPECT_FALSE(info.found);
  TrackSpec broken = aacTrack();
  broken.timescale = 0;
  // The first sound track decides: its broken header is not made up for by the good track behind
  // it.
  movie = test::moviePayload(1000, 0, {test::trackBox(broken), test::trackBox(aacTrack())});
  EXPECT_FALSE(readMp4GaplessInfo(movie.data(), movie.size(), info));
  // Facts that were never found must leave the audio at its full length.
  const Applied a = apply(info, 1000);
  EXPECT_EQ(a.frames, 1000);
  EXPECT_FALSE(a.info.gapless);
}

TEST(Gapless, RescalingRoundsHalvesUpAndSaturates) {
  EXPECT_EQ(rescaleCount(10000, 1000, 44100), 441000);
  EXPECT_EQ(rescaleCount(1, 2, 1), 1);        // 0.5 rounds up
  EXPECT_EQ(rescaleCount(1, 3, 1), 0);        // 0.33 rounds down
  EXPECT_EQ(rescaleCount(5, 2, 3), 8);        // 7.5 rounds up
  EXPECT_EQ(rescaleCount(INT64_MAX, 1, 2), INT64_MAX);
  // The product, about 1.3e17, lies past 2^53, up to which a double holds every whole number.
  EXPECT_EQ(rescaleCount(3000000000000LL, 6000000000LL, 44100), 22050000);  // extended precision
}

}  // namespace
}  // namespace zent::engine::decode
