// FLAC reader: bit-exact decoding of files made by `flac` (native and Ogg),
// and the strict verdicts on checksums, lengths and damage.
#include "engine/decode/flac_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/engine/decode/formats/codec_tools.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;
using Outcome = test::ReadOutcome;

struct FlacCase {
  const char* name;
  int bits;
  int channels;
  int32_t rate;
  bool ogg;
};

class FlacFiles : public ::testing::TestWithParam<FlacCase> {};

TEST_P(FlacFiles, DecodeBitExactly) {
  const FlacCase& c = GetParam();
  ScratchDir dir;
  const Audio source = test::makeSignal(c.rate, c.channels, 30011);
  test::writeSourceWav(dir.path("in.wav"), source, c.bits);
  std::vector<std::string> args = {"-s", "-f", "-o", dir.path("out.flac"), dir.path("in.wav")};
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
  EXPECT_FALSE(info.gapless);
  EXPECT_FALSE(info.cutShort);
  ASSERT_EQ(audio.channels.size(), pcm.channels.size());
  for (size_t ch = 0; ch < pcm.channels.size(); ++ch) {
    ASSERT_EQ(audio.channels[ch].size(), pcm.channels[ch].size());
    for (size_t i = 0; i < pcm.channels[ch].size(); ++i) {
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
  static const std::vector<uint8_t> bytes = [] {
    ScratchDir dir;
    test::writeSourceWav(dir.path("in.wav"), test::makeSignal(44100, 2, 20000), 16);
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

struct DamageCase {
  const char* name;
  void (*damage)(std::vector<uint8_t>&);
  DecodeReason reason;
  const char* error;
};

const char* const kUnreadable =
    "This FLAC file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";

class FlacDamage : public ::testing::TestWithParam<DamageCase> {};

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
  bytes[kStreamInfo + 13] &= 0xF0;
  std::memset(&bytes[kStreamInfo + 14], 0, 4);
  const Outcome out = readImage(bytes);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.audio.channels[0].size(), 20000u);
}

TEST(FlacReader, MissingFileCannotBeOpened) {
  const Outcome read = test::readFileWith(readFlacFile, "/nonexistent/x.flac");
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.reason, kMissingFile);
  EXPECT_EQ(read.error, "The file could not be opened. /nonexistent/x.flac: no such file or directory.");
  EXPECT_EQ(read.info.format, "FLAC");
}

}  // namespace
}  // namespace zent::engine::decode
