// FLAC reader: bit-exact decoding of files made by `flac` (native and Ogg),
// and the strict verdicts on checksums, lengths and damage.
#include "engine/decode/flac_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "shared/audio/audio_read.h"
#include "tests/engine/decode/formats/codec_tools.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;
using Outcome = test::ReadOutcome;

// The name becomes the end of the test's name, so it must be unique within its table and hold
// letters and digits without spaces or dashes.
struct FlacCase {
  const char* name;
  int bits;
  int channels;
  int32_t rate;
  bool ogg;
};

class FlacFiles : public ::testing::TestWithParam<FlacCase> {};

// The expected samples are read back from in.wav rather than taken from the signal, since writing
// at c.bits may round it and `flac` encodes what the WAV holds. 30011 is odd, so at an even block
// size the last FLAC frame is shorter than the others.
TEST_P(FlacFiles, DecodeBitExactly) {
  const FlacCase& c = GetParam();
  ScratchDir dir;
  const Audio source = test::makeSignal(c.rate, c.channels, 30011);
  test::writeSourceWav(dir.path("in.wav"), source, c.bits);
  std::vector<std::string> args = {"-s", "-f", "-o", dir.path("out.flac"), dir.path("in.wav")};
  // The output is called out.flac for both containers, so the reader must tell Ogg from native
  // FLAC by the bytes and not by the extension.
  if (c.ogg) args.insert(args.begin(), "--ogg");
  ASSERT_TRUE(test::runTool("flac", args));
  const Audio pcm = test::readWavFile(dir.path("in.wav"));

  const Outcome read = test::readFileWith(readFlacFile, dir.path("out.flac"));
  ASSERT_TRUE(read.ok) << read.error;
  const DecodedAudio& audio = read.audio;
  const DecodedFileInfo& info = read.info;
  EXPECT_EQ(info.format, "FLAC");
  EXPECT_EQ(info.codec, c.ogg ? "Ogg FLAC" : "FLAC");
  EXPECT_EQ(audio.rate, c.rate);
  // FLAC adds no encoder delay or padding, so there is nothing to trim.
  EXPECT_FALSE(info.gapless);
  EXPECT_FALSE(info.cutShort);
  ASSERT_EQ(audio.channels.size(), pcm.channels.size());
  for (size_t ch = 0; ch < pcm.channels.size(); ++ch) {
    ASSERT_EQ(audio.channels[ch].size(), pcm.channels[ch].size());
    for (size_t i = 0; i < pcm.channels[ch].size(); ++i) {
      // Exact equality is a fair demand: 16-bit and 24-bit samples scaled by a power of two fit a
      // float's 24-bit significand without rounding. ASSERT stops at the first wrong sample
      // instead of reporting thousands.
      ASSERT_EQ(audio.channels[ch][i], static_cast<float>(pcm.channels[ch][i])) << "channel " << ch << " frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flac, FlacFiles,
                         ::testing::Values(FlacCase{"stereo16", 16, 2, 44100, false},
                                           FlacCase{"mono24", 24, 1, 96000, false},
                                           FlacCase{"surround16", 16, 6, 48000, false},
                                           FlacCase{"oggStereo24", 24, 2, 48000, true},
                                           FlacCase{"oggMono16", 16, 1, 22050, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A small native FLAC file in memory, made once.
const std::vector<uint8_t>& flacImage() {
  // The encoder runs on the first call and later calls return the same vector. It is shared by the
  // tests, so one that changes bytes has to work on a copy.
  static const std::vector<uint8_t> bytes = [] {
    ScratchDir dir;
    test::writeSourceWav(dir.path("in.wav"), test::makeSignal(44100, 2, 20000), 16);
    // Blocks of 1024 split the 20000 samples into 20 frames, the last one of 544, so the middle of
    // the file falls well inside the audio.
    test::runTool("flac", {"-s", "-f", "--blocksize=1024", "-o", dir.path("out.flac"), dir.path("in.wav")});
    return test::readBytes(dir.path("out.flac"));
  }();
  return bytes;
}

Outcome readImage(const std::vector<uint8_t>& bytes) { return test::readImageWith(readFlacBytes, bytes); }

// STREAMINFO follows "fLaC" and its 4-byte block header: the total sample
// count sits in bytes 13-17 of the block (low 36 bits), the MD5 in 18-33.
constexpr size_t kStreamInfo = 8;

TEST(FlacReader, ReadsFromMemoryAndBehindId3Tags) {
  const std::vector<uint8_t>& plain = flacImage();
  ASSERT_FALSE(plain.empty());
  const Outcome direct = readImage(plain);
  ASSERT_TRUE(direct.ok) << direct.error;
  EXPECT_EQ(direct.audio.channels[0].size(), 20000u);

  // Each tag is a 10-byte header whose last byte gives a body of 20, then those 20 zero bytes,
  // which puts "fLaC" at offset 60. Two tags in a row check that the reader goes on skipping after
  // the first.
  std::vector<uint8_t> tagged;
  for (int tag = 0; tag < 2; ++tag) {
    const uint8_t header[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
    tagged.insert(tagged.end(), header, header + 10);
    tagged.insert(tagged.end(), 20, 0);
  }
  tagged.insert(tagged.end(), plain.begin(), plain.end());
  const Outcome behind = readImage(tagged);
  ASSERT_TRUE(behind.ok) << behind.error;
  EXPECT_EQ(behind.audio.channels, direct.audio.channels);
}

// The damage is a plain function pointer, so the lambdas in the table must capture nothing;
// kStreamInfo is a constant and needs no capture.
struct DamageCase {
  const char* name;
  void (*damage)(std::vector<uint8_t>&);
  DecodeReason reason;
  const char* error;
};

const char* const kUnreadable =
    "This FLAC file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";

class FlacDamage : public ::testing::TestWithParam<DamageCase> {};

// Some damage shows only once the audio has been decoded, as a wrong MD5 does. The empty channels
// and the zero rate check that nothing decoded before the verdict is handed out.
TEST_P(FlacDamage, FailsWithItsSentenceAndNoAudio) {
  std::vector<uint8_t> bytes = flacImage();
  GetParam().damage(bytes);
  const Outcome out = readImage(bytes);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.reason, GetParam().reason);
  EXPECT_EQ(out.error, GetParam().error);
  EXPECT_TRUE(out.audio.channels.empty());
  EXPECT_EQ(out.audio.rate, 0);
}

// The checksum case changes the third byte of the stored MD5 and leaves the frames intact, so only
// the comparison after decoding can notice. Cutting the file in half must be reported as a wrong
// length, while flipping a byte in the middle of the audio must be reported as unreadable.
INSTANTIATE_TEST_SUITE_P(
    Flac, FlacDamage,
    ::testing::Values(
        DamageCase{"checksum", [](std::vector<uint8_t>& b) { b[kStreamInfo + 20] ^= 0x55; }, kDamaged,
                   "This FLAC file is damaged: its audio does not match the checksum stored in it."},
        DamageCase{"cutShort", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }, kDamaged,
                   "This FLAC file is damaged or incomplete: it holds a different length of audio than it says."},
        // A total of 2^36 - 1 frames in a file of a few kilobytes: refused
        // for its length, with no attempt to hold that much.
        DamageCase{"forgedTotal",
                   [](std::vector<uint8_t>& b) {
                     // Byte 13 is shared: its high four bits belong to the bit depth and its low
                     // four are the top of the 36-bit total. The OR sets the total's bits and
                     // keeps the depth, and the next four bytes supply the other 32.
                     b[kStreamInfo + 13] |= 0x0F;
                     std::memset(&b[kStreamInfo + 14], 0xFF, 4);
                   },
                   kDamaged,
                   "This FLAC file is damaged or incomplete: it holds a different length of audio than it says."},
        DamageCase{"brokenFrame", [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0xFF; }, kDamaged, kUnreadable},
        DamageCase{"notFlac", [](std::vector<uint8_t>& b) { b.assign(64, 0x41); }, kDamaged, kUnreadable},
        DamageCase{"empty", [](std::vector<uint8_t>& b) { b.clear(); }, kDamaged, kUnreadable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlacReader, UnstatedTotalLeavesTheVerdictToTheChecksum) {
  std::vector<uint8_t> bytes = flacImage();
  // A total of 0 means "unknown" in STREAMINFO. The mask clears the top four bits of the total
  // without touching the bit depth beside them, and the MD5 stays in place to be checked.
  bytes[kStreamInfo + 13] &= 0xF0;
  std::memset(&bytes[kStreamInfo + 14], 0, 4);
  const Outcome out = readImage(bytes);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.audio.channels[0].size(), 20000u);
}

// The mask a WAV file's header holds (0 for a plain one).
uint32_t wavMask(const std::string& path) {
  FileBytes file;
  AudioFileHeader header;
  std::string error;
  // EXPECT and not ASSERT, because ASSERT can return only from a function without a result. The &&
  // keeps the header from being read when the file did not open.
  EXPECT_TRUE(file.open(path) && readAudioHeader(file, header, error)) << path << ": " << error;
  return header.channelMask;
}

struct LayoutCase {
  const char* name;
  int channels;
  const char* comment;  // a WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment set on the file, or null
  uint32_t mask;        // FLAC's default assignment for the count, or the comment's mask
};

class FlacLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FlacLayouts, GiveTheChannelMask) {
  const LayoutCase& c = GetParam();
  ScratchDir dir;
  Audio source = test::makeSignal(48000, c.channels, 4800);
  // With no mask in the source and --channel-map=none at the encoder, the layout has to come from
  // the channel count or from the comment added below.
  source.channelMask = 0;
  test::writeSourceWav(dir.path("in.wav"), source, 16);
  ASSERT_TRUE(
      test::runTool("flac", {"-s", "-f", "--channel-map=none", "-o", dir.path("out.flac"), dir.path("in.wav")}));
  if (c.comment) {
    ASSERT_TRUE(test::runTool("metaflac", {std::string("--set-tag=") + c.comment, dir.path("out.flac")}));
  }
  const Outcome read = test::readFileWith(readFlacFile, dir.path("out.flac"));
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.audio.channelMask, c.mask);
  // The library's own tool writes the default layouts with the same masks.
  if (!c.comment && c.channels > 2) {
    ASSERT_TRUE(test::runTool("flac", {"-s", "-d", "-f", "-o", dir.path("tool.wav"), dir.path("out.flac")}));
    EXPECT_EQ(wavMask(dir.path("tool.wav")), c.mask);
  }
}

// Each non-zero mask has one bit per channel: 0x60F is the four bits of 0xF plus two side
// speakers, six in all, while the comment's 0x3F has back speakers instead. A comment of 0x0 is
// obeyed and gives 0, not the default. One that is not a hexadecimal number, 0x3G, is ignored, so
// the default 0x60F stands.
INSTANTIATE_TEST_SUITE_P(
    Flac, FlacLayouts,
    ::testing::Values(LayoutCase{"stereo", 2, nullptr, 0}, LayoutCase{"three", 3, nullptr, 0x7},
                      LayoutCase{"quad", 4, nullptr, 0x33}, LayoutCase{"five", 5, nullptr, 0x607},
                      LayoutCase{"fivePointOne", 6, nullptr, 0x60F}, LayoutCase{"sixPointOne", 7, nullptr, 0x70F},
                      LayoutCase{"sevenPointOne", 8, nullptr, 0x63F},
                      LayoutCase{"comment", 6, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x003F", 0x3F},
                      LayoutCase{"commentInLowerCase", 4, "waveformatextensible_channel_mask=0x0107", 0x107},
                      LayoutCase{"commentOfNoSpeakers", 6, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0", 0},
                      LayoutCase{"commentThatDoesNotRead", 6, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x3G", 0x60F}),
    [](const auto& info) { return std::string(info.param.name); });

// A FLAC file of our signal, one frame per 1024 samples, nothing but
// STREAMINFO before its frames.
std::vector<uint8_t> flacOf(const ScratchDir& dir, int32_t rate, int channels, int bits) {
  // 8192 samples make exactly eight frames of 1024, with no short one at the end.
  Audio source = test::makeSignal(rate, channels, 8192);
  source.channelMask = 0;
  test::writeSourceWav(dir.path("part.wav"), source, bits);
  // A test calls this twice with one directory, so -f is needed to write over the earlier
  // part.flac. The bytes of the first call are already in memory by then.
  test::runTool("flac", {"-s", "-f", "--no-padding", "--no-seektable", "--blocksize=1024", "--channel-map=none", "-o",
                         dir.path("part.flac"), dir.path("part.wav")});
  return test::readBytes(dir.path("part.flac"));
}

// Where the frames start: after "fLaC" and the metadata blocks.
size_t framesStart(const std::vector<uint8_t>& flac) {
  size_t at = 4;
  // A block header is a byte of flag and type, then a 24-bit big-endian length that leaves out the
  // header itself. A STREAMINFO of 34 bytes thus moves the offset from 4 to 4 + 4 + 34 = 42.
  for (bool last = false; !last && at + 4 <= flac.size();
       at += 4 + (size_t{flac[at + 1]} << 16 | flac[at + 2] << 8 | flac[at + 3])) {
    // The top bit marks the last metadata block. The loop's step still runs after it is seen, so
    // the result lies just past that block and not at its start.
    last = (flac[at] & 0x80) != 0;
  }
  return at;
}

struct ChangeCase {
  const char* name;
  int32_t rate;  // of the frames spliced after a 44.1 kHz stereo 16-bit stream's
  int channels;
  int bits;
  bool midway;  // after that stream's frames; otherwise in their place, under its STREAMINFO
  DecodeReason reason;
  const char* error;
};

class FlacFormatChanges : public ::testing::TestWithParam<ChangeCase> {};

// A valid stream may change its format from one frame to the next, which
// we do not read; a first frame unlike the STREAMINFO is a broken file.
TEST_P(FlacFormatChanges, AreRefusedByWhereTheyHappen) {
  const ChangeCase& c = GetParam();
  ScratchDir dir;
  const std::vector<uint8_t> first = flacOf(dir, 44100, 2, 16);
  const std::vector<uint8_t> second = flacOf(dir, c.rate, c.channels, c.bits);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Either way the result opens with the first stream's STREAMINFO: 44.1 kHz, stereo, 16-bit, 8192
  // samples.
  std::vector<uint8_t> bytes(first.begin(), c.midway ? first.end() : first.begin() + framesStart(first));
  // The second stream's metadata is left out, so the new format shows only in its frame headers.
  // Midway, the splice also doubles the length to 16384 against the 8192 stated, yet the expected
  // sentence names the change of format.
  bytes.insert(bytes.end(), second.begin() + framesStart(second), second.end());
  const Outcome out = readImage(bytes);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.reason, c.reason);
  EXPECT_EQ(out.error, c.error);
  EXPECT_TRUE(out.audio.channels.empty());
}

const char* const kChanges =
    "This FLAC file could not be read: its sample rate, channels or bit depth change partway through.";
const char* const kNotAsStated =
    "This FLAC file is damaged: its audio does not have the sample rate, channels or bit depth its header states.";

// Each case departs from the first stream in one property alone, so a reader that compares two of
// the three still fails a case.
INSTANTIATE_TEST_SUITE_P(
    Flac, FlacFormatChanges,
    ::testing::Values(ChangeCase{"rateMidway", 48000, 2, 16, true, kUnsupported, kChanges},
                      ChangeCase{"channelsMidway", 44100, 1, 16, true, kUnsupported, kChanges},
                      ChangeCase{"bitsMidway", 44100, 2, 24, true, kUnsupported, kChanges},
                      ChangeCase{"rateOfTheFirstFrame", 48000, 2, 16, false, kDamaged, kNotAsStated},
                      ChangeCase{"channelsOfTheFirstFrame", 44100, 1, 16, false, kDamaged, kNotAsStated},
                      ChangeCase{"bitsOfTheFirstFrame", 44100, 2, 24, false, kDamaged, kNotAsStated}),
    [](const auto& info) { return std::string(info.param.name); });

// The format is expected even though no byte was read, so the reader has to name it before or
// regardless of opening the file.
TEST(FlacReader, MissingFileCannotBeOpened) {
  const Outcome read = test::readFileWith(readFlacFile, "/nonexistent/x.flac");
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.reason, kMissingFile);
  EXPECT_EQ(read.error, "The file could not be opened. /nonexistent/x.flac: no such file or directory.");
  EXPECT_EQ(read.info.format, "FLAC");
}

}  // namespace
}  // namespace zent::engine::decode
