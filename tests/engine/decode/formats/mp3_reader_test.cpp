// MP3 reader: files from `lame` decode to the length the encoder was given
// (the LAME tag's delay and padding trimmed) and agree with ffmpeg's decode.
#include "engine/decode/mp3_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/engine/decode/formats/codec_tools.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;

// Agreement with ffmpeg's decode: the largest difference of one sample and
// the RMS of the difference relative to ffmpeg's signal. MPEG-1 streams
// agree sample for sample to float rounding. For MPEG-2 and MPEG-2.5
// streams at the higher bitrates the two decoders treat the top
// scale-factor band differently, so samples may differ by a few hundredths
// while the difference stays below 3% of the signal in RMS.
struct Agreement {
  double largest;
  double rms;
};
constexpr Agreement kClose{1e-4, 1e-4};
constexpr Agreement kLowSampling{0.1, 0.03};

struct Mp3Case {
  const char* name;
  int32_t rate;
  int channels;
  std::vector<std::string> lame;  // encoder options
  const char* codec;
  bool tagged;  // a LAME tag gives delay and padding
  Agreement agreement = kClose;
};

using Mp3Read = test::ReadOutcome;

Mp3Read readPath(const std::string& path) { return test::readFileWith(readMp3File, path); }
Mp3Read readImage(const std::vector<uint8_t>& bytes) { return test::readImageWith(readMp3Bytes, bytes); }

class Mp3Files : public ::testing::TestWithParam<Mp3Case> {};

TEST_P(Mp3Files, DecodeToTheEncodersLengthAndAgreeWithFfmpeg) {
  const Mp3Case& c = GetParam();
  ScratchDir dir;
  const size_t frames = static_cast<size_t>(c.rate) * 3 / 2 + 77;
  test::writeSourceWav(dir.path("in.wav"), test::makeSignal(c.rate, c.channels, frames), 16);
  std::vector<std::string> args = {"--quiet"};
  args.insert(args.end(), c.lame.begin(), c.lame.end());
  args.push_back(dir.path("in.wav"));
  args.push_back(dir.path("out.mp3"));
  ASSERT_TRUE(test::runTool("lame", args));
  ASSERT_TRUE(
      test::runTool("ffmpeg", {"-v", "error", "-i", dir.path("out.mp3"), "-f", "f32le", "-y", dir.path("ffmpeg.raw")}));

  const Mp3Read read = readPath(dir.path("out.mp3"));
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.info.format, "MP3");
  EXPECT_EQ(read.info.codec, c.codec);
  EXPECT_EQ(read.audio.rate, c.rate);
  ASSERT_EQ(read.audio.channels.size(), static_cast<size_t>(c.channels));
  EXPECT_FALSE(read.info.cutShort);
  EXPECT_EQ(read.info.gapless, c.tagged);
  if (c.tagged) {
    EXPECT_EQ(read.audio.channels[0].size(), frames);
    EXPECT_GT(read.info.delay, 529);
    EXPECT_GE(read.info.padding, 0);
  }
  const auto ffmpeg = test::readRawFloats(dir.path("ffmpeg.raw"), c.channels);
  const test::Difference difference = test::compareChannels(read.audio.channels, ffmpeg);
  EXPECT_TRUE(difference.sameShape) << "ffmpeg gave " << ffmpeg[0].size() << " frames";
  EXPECT_LT(difference.largest, c.agreement.largest);
  EXPECT_LT(difference.rmsRatio, c.agreement.rms);
}

INSTANTIATE_TEST_SUITE_P(
    Lame, Mp3Files,
    ::testing::Values(Mp3Case{"cbr44k", 44100, 2, {"-b", "128"}, "MPEG-1 Layer III", true},
                      Mp3Case{"vbr48k", 48000, 2, {"-V", "2"}, "MPEG-1 Layer III", true},
                      Mp3Case{"abr32kMono", 32000, 1, {"--abr", "64"}, "MPEG-1 Layer III", true},
                      Mp3Case{"mpeg2At24k", 24000, 2, {"-b", "64"}, "MPEG-2 Layer III", true, kLowSampling},
                      Mp3Case{"mpeg2At16kVbr", 16000, 1, {"-V", "5"}, "MPEG-2 Layer III", true, kLowSampling},
                      Mp3Case{"mpeg25At11k", 11025, 1, {"-b", "32"}, "MPEG-2.5 Layer III", true, kLowSampling},
                      Mp3Case{"mpeg25At8k", 8000, 2, {"-b", "24"}, "MPEG-2.5 Layer III", true, kLowSampling},
                      Mp3Case{"noTag", 44100, 2, {"-t", "-b", "128"}, "MPEG-1 Layer III", false},
                      Mp3Case{"id3Tags",
                              44100,
                              2,
                              {"-b", "128", "--add-id3v2", "--tt", "Tone", "--ta", "Zent"},
                              "MPEG-1 Layer III",
                              true},
                      Mp3Case{"id3v1Only",
                              22050,
                              1,
                              {"-b", "64", "--id3v1-only", "--tt", "Tone"},
                              "MPEG-2 Layer III",
                              true,
                              kLowSampling}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mp3Reader, LayerTwoAgreesWithFfmpeg) {
  ScratchDir dir;
  test::writeSourceWav(dir.path("in.wav"), test::makeSignal(48000, 2, 20000), 16);
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-i", dir.path("in.wav"), "-c:a", "mp2", "-b:a", "192k", "-f",
                                       "mp2", "-y", dir.path("out.mp2")}));
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-i", dir.path("out.mp2"), "-f", "f32le", "-y",
                                       dir.path("ffmpeg.raw")}));
  const Mp3Read read = readPath(dir.path("out.mp2"));
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.info.codec, "MPEG-1 Layer II");
  EXPECT_FALSE(read.info.gapless);
  const test::Difference difference =
      test::compareChannels(read.audio.channels, test::readRawFloats(dir.path("ffmpeg.raw"), 2));
  EXPECT_TRUE(difference.sameShape);
  EXPECT_LT(difference.largest, kClose.largest);
}

// One stereo 44.1 kHz LAME file in memory, made once, with its source length.
constexpr size_t kImageFrames = 30000;
const std::vector<uint8_t>& mp3Image() {
  static const std::vector<uint8_t> bytes = [] {
    ScratchDir dir;
    test::writeSourceWav(dir.path("in.wav"), test::makeSignal(44100, 2, kImageFrames), 16);
    test::runTool("lame", {"--quiet", "-b", "128", dir.path("in.wav"), dir.path("out.mp3")});
    return test::readBytes(dir.path("out.mp3"));
  }();
  return bytes;
}

// Where the LAME Xing tag of mp3Image() keeps its frame count: MPEG-1
// stereo, no CRC, so "Info" sits at 36 and the count at 44.
constexpr size_t kFrameCount = 44;

TEST(Mp3Reader, ApeAndId3v1TagsAtTheEndAreRemoved) {
  std::vector<uint8_t> bytes = mp3Image();
  const Mp3Read plain = readImage(bytes);
  ASSERT_TRUE(plain.ok);

  // An APE tag (footer only, 16 bytes of items) then an ID3v1 tag, both
  // filled with bytes that look like frame headers.
  const uint8_t footer[32] = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0, 48, 0, 0, 0,
                              1,   0,   0,   0,   0,   0,   0,   0,   0,    0,    0, 0, 0,  0, 0, 0};
  const size_t end = bytes.size();
  bytes.resize(end + 16 + 32 + 128, 0xFF);
  std::memcpy(&bytes[end + 16], footer, 32);
  std::memcpy(&bytes[end + 48], "TAG", 3);
  const Mp3Read tagged = readImage(bytes);
  ASSERT_TRUE(tagged.ok) << tagged.error;
  EXPECT_EQ(tagged.audio.channels, plain.audio.channels);
}

TEST(Mp3Reader, CutShortFileIsReportedWithTheDeclaredLength) {
  std::vector<uint8_t> bytes = mp3Image();
  bytes.resize(bytes.size() * 2 / 3 + 100);
  const Mp3Read read = readImage(bytes);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_TRUE(read.info.cutShort);
  EXPECT_EQ(read.info.declaredFrames, kImageFrames);
  EXPECT_LT(read.audio.channels[0].size(), kImageFrames);
  EXPECT_EQ(read.info.padding, 0);
}

TEST(Mp3Reader, ForgedFrameCountDecodesWhatIsThere) {
  std::vector<uint8_t> bytes = mp3Image();
  ASSERT_EQ(std::memcmp(&bytes[36], "Info", 4), 0);
  std::memset(&bytes[kFrameCount], 0xFF, 4);
  const Mp3Read read = readImage(bytes);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_TRUE(read.info.cutShort);
  // Every frame of the file is kept: the forged count only moved the end.
  // The reservation is held to what the file's bytes could carry at the
  // lowest bitrate (a quarter of this file's 128 kbit/s).
  EXPECT_GT(read.audio.channels[0].size(), kImageFrames);
  EXPECT_LT(read.audio.channels[0].capacity(), 5 * kImageFrames);
}

TEST(Mp3Reader, JunkBeforeTheFirstFrameIsSkipped) {
  std::vector<uint8_t> bytes(70000, 0x00);
  for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = 0xFF;  // sync-like bytes
  const std::vector<uint8_t>& plain = mp3Image();
  bytes.insert(bytes.end(), plain.begin(), plain.end());
  const Mp3Read read = readImage(bytes);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.audio.channels[0].size(), kImageFrames);
}

TEST(Mp3Reader, RefusesFreeFormatAndFormatChanges) {
  ScratchDir dir;
  test::writeSourceWav(dir.path("a.wav"), test::makeSignal(44100, 2, 20000), 16);
  test::writeSourceWav(dir.path("b.wav"), test::makeSignal(32000, 2, 20000), 16);
  ASSERT_TRUE(test::runTool("lame", {"--quiet", "--freeformat", "-b", "200", dir.path("a.wav"), dir.path("free.mp3")}));
  ASSERT_TRUE(test::runTool("lame", {"--quiet", "-t", "-b", "128", dir.path("a.wav"), dir.path("a.mp3")}));
  ASSERT_TRUE(test::runTool("lame", {"--quiet", "-t", "-b", "128", dir.path("b.wav"), dir.path("b.mp3")}));

  const Mp3Read free = readPath(dir.path("free.mp3"));
  EXPECT_FALSE(free.ok);
  EXPECT_EQ(free.reason, kDamaged);
  EXPECT_EQ(free.error,
            "This MP3 file is free-format, which Rero Rodadu can't read. Convert it to WAV, FLAC or a standard MP3.");

  std::vector<uint8_t> joined = test::readBytes(dir.path("a.mp3"));
  const std::vector<uint8_t> second = test::readBytes(dir.path("b.mp3"));
  joined.insert(joined.end(), second.begin(), second.end());
  const Mp3Read changed = readImage(joined);
  EXPECT_FALSE(changed.ok);
  EXPECT_EQ(changed.reason, kDamaged);
  EXPECT_EQ(changed.error,
            "This MP3 file changes its sample rate or channel count part way through, so Rero Rodadu can't read it. "
            "Convert it to WAV or FLAC.");
  EXPECT_TRUE(changed.audio.channels.empty());
}

TEST(Mp3Reader, NothingToDecodeLeavesTheSentenceToTheCaller) {
  const std::vector<std::vector<uint8_t>> images = {
      {}, std::vector<uint8_t>(5000, 0x20), {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}};
  for (const auto& image : images) {
    const Mp3Read read = readImage(image);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.reason, kNone);
    EXPECT_EQ(read.error, "");
    EXPECT_TRUE(read.audio.channels.empty());
  }
}

}  // namespace
}  // namespace zent::engine::decode
