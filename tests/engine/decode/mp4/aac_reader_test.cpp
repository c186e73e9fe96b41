// The AAC reader on hand-made files: the kind of stream its descriptors
// name, the refusals and their classes (and the sentences the opening step
// words from them), and Apple Lossless read through it.
#include <gtest/gtest.h>

#include "engine/decode/aac_config.h"
#include "engine/decode/compressed_readers.h"
#include "engine/decode/open_by_content.h"
#include "tests/engine/decode/formats/codec_tools.h"
#include "tests/engine/decode/mp4/mp4_test_files.h"

namespace zent::engine::decode {
namespace {

using test::ByteVector;
using test::ReadOutcome;

// An M4A of one 'mp4a' track with the ES descriptor and the packets.
ByteVector aacM4a(const ByteVector& esDescriptor, const std::vector<ByteVector>& packets) {
  test::TrackSpec t;
  t.codec = "mp4a";
  t.codecBox = test::fullBox("esds", 0, esDescriptor);
  t.duration = packets.size() * 1024;
  ByteVector mdat;
  for (const ByteVector& p : packets) {
    t.sizes.push_back(static_cast<uint32_t>(p.size()));
    mdat.insert(mdat.end(), p.begin(), p.end());
  }
  t.stsc = {{1, 1, 1}};
  t.chunkOffsets = test::backToBack(t.sizes);
  return test::mp4File(mdat, test::moviePayload(1000, 0, {test::trackBox(t)}));
}

ReadOutcome read(const ByteVector& file) { return test::readImageWith(readWithAudioToolboxBytes, file); }

const ByteVector kLc44100Stereo = {0x12, 0x10};
const std::vector<ByteVector> kJunkPackets = {ByteVector(40, 0x5A), ByteVector(40, 0xA5)};

struct KindCase {
  const char* name;
  uint8_t objectTypeIndication;
  ByteVector specificConfig;
  const char* codec;  // null: refused as neither AAC nor ALAC
};

class AacKinds : public ::testing::TestWithParam<KindCase> {};

// The packets are junk, so every kind that is read fails as damaged, but
// only after the kind has been named.
TEST_P(AacKinds, AreNamedOrRefused) {
  const KindCase& c = GetParam();
  const ReadOutcome r = read(aacM4a(test::esDescriptor(c.objectTypeIndication, c.specificConfig), kJunkPackets));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.audio.channels.empty());
  if (c.codec) {
    EXPECT_EQ(r.info.format, "AAC");
    EXPECT_EQ(r.info.codec, c.codec);
    EXPECT_EQ(r.error, "");
  } else {
    EXPECT_EQ(r.reason, kUnsupported);
    EXPECT_EQ(r.error, kNeitherAacNorAlacSentence);
    EXPECT_EQ(r.info.format, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, AacKinds,
    ::testing::Values(KindCase{"lc", 0x40, {0x12, 0x10}, "AAC"}, KindCase{"mpeg2_lc", 0x67, {0x12, 0x10}, "AAC"},
                      KindCase{"sbr", 0x40, {0x2B, 0x92, 0x08, 0x00}, "HE-AAC"},
                      KindCase{"ps", 0x40, {0xEB, 0x8A, 0x08, 0x00}, "HE-AAC v2"},
                      KindCase{"main", 0x40, {0x0A, 0x10}, nullptr}, KindCase{"ltp", 0x40, {0x22, 0x10}, nullptr},
                      KindCase{"mp3_in_mp4", 0x6B, {}, nullptr}, KindCase{"mpeg2_audio", 0x69, {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AacReader, ThePartsRefusalSentencesThroughTheOpeningStep) {
  test::ScratchDir dir;
  test::writeBytes(dir.path("mp3.m4a"), aacM4a(test::esDescriptor(0x6B, {}), kJunkPackets));
  DecodedAudio audio;
  DecodedFileInfo info;
  DecodeReason reason = kNone;
  std::string error;
  EXPECT_FALSE(decodeAudioFile(dir.path("mp3.m4a"), audio, info, reason, error));
  EXPECT_EQ(reason, kUnsupported);
  EXPECT_EQ(error,
            "Rero Rodadu can't read the audio in this file: it is neither AAC nor Apple Lossless (ALAC). Convert it to "
            "WAV, FLAC or MP3.");

  test::writeBytes(dir.path("junk.m4a"), aacM4a(test::esDescriptor(0x40, kLc44100Stereo), kJunkPackets));
  EXPECT_FALSE(decodeAudioFile(dir.path("junk.m4a"), audio, info, reason, error));
  EXPECT_EQ(reason, kDamaged);
  EXPECT_EQ(error, "This MPEG-4 file could not be read: it is damaged, or holds audio Rero Rodadu can't read.");
}

TEST(AacReader, BrokenTablesAndPacketsAreDamaged) {
  const ByteVector es = test::esDescriptor(0x40, kLc44100Stereo);
  for (const ByteVector& file : {aacM4a(es, {ByteVector{}, ByteVector(40, 1)}), aacM4a(es, {ByteVector(1048577, 0)}),
                                 test::mp4File({}, {}), ByteVector{0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}}) {
    const ReadOutcome r = read(file);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, kDamaged);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.audio.channels.empty());
  }
  const ReadOutcome missing = test::readFileWith(readWithAudioToolbox, "/nonexistent/file.m4a");
  EXPECT_EQ(missing.reason, kMissingFile);
  EXPECT_EQ(missing.error, "The file could not be opened. /nonexistent/file.m4a: no such file or directory.");
  // A missing esds: nothing tells the stream's kind.
  test::TrackSpec t;
  t.codec = "mp4a";
  t.sizes = {10};
  t.stsc = {{1, 1, 1}};
  t.chunkOffsets = {28};
  const ReadOutcome r = read(test::mp4File(ByteVector(10, 0), test::moviePayload(1000, 0, {test::trackBox(t)})));
  EXPECT_EQ(r.reason, kUnsupported);
  EXPECT_EQ(r.error, kNeitherAacNorAlacSentence);
}

TEST(AacReader, AppleLosslessReadsThroughIt) {
  test::TrackSpec t;
  t.codecBox = test::alacBox(test::alacConfig(16, 16, 1, 44100));
  const ByteVector packet = test::alacPacket(16, {test::AlacElement{0, {std::vector<int32_t>(16, 1234)}}});
  t.sizes = {static_cast<uint32_t>(packet.size()), static_cast<uint32_t>(packet.size())};
  t.stsc = {{1, 2, 1}};
  t.chunkOffsets = {test::kMp4DataOffset};
  t.duration = 20;
  t.edits = {{1, 3}};
  const ReadOutcome r = read(test::mp4File(test::cat({packet, packet}), test::moviePayload(1000, 0, {test::trackBox(t)})));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.info.format, "ALAC");
  EXPECT_EQ(r.info.codec, "Apple Lossless (ALAC)");
  EXPECT_EQ(r.audio.channels[0].size(), 17u);  // media duration 20 less the edit's start 3
  EXPECT_EQ(r.audio.channels[0][0], 1234 / 32768.0f);
  EXPECT_FALSE(r.info.gapless);
}

TEST(AacReader, ACafCookieWithEsdsVersionAndFlagsIsRead) {
  for (const ByteVector& cookie : {test::esDescriptor(0x40, kLc44100Stereo),
                                   test::cat({test::be(0, 4), test::esDescriptor(0x40, kLc44100Stereo)})}) {
    test::CafSpec caf;
    caf.format = "aac ";
    caf.framesPerPacket = 1024;
    caf.cookie = cookie;
    caf.sizes = {40, 40};
    caf.data = ByteVector(80, 0x5A);
    const ReadOutcome r = read(test::cafFile(caf));
    EXPECT_EQ(r.info.codec, "AAC");  // named, then the junk packets fail
    EXPECT_EQ(r.reason, kDamaged);
  }
}

TEST(AacConfig, DescriptorsWithLongLengthsAndOptionalFields) {
  // Lengths written in four bytes, as ffmpeg writes them, and an ES with a
  // dependence and a URL.
  const ByteVector es = {0x03, 0x80, 0x80, 0x80, 0x20, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x01, 'u',
                         0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0x05, 0x80, 0x80, 0x80, 0x02, 0x13, 0x08};
  AacStreamConfig config;
  ASSERT_TRUE(parseEsDescriptor(es.data(), es.size(), config));
  EXPECT_EQ(config.objectTypeIndication, 0x40);
  EXPECT_EQ(config.audioObjectType, 2);
  EXPECT_EQ(config.specificConfig, (ByteVector{0x13, 0x08}));
  EXPECT_EQ(aacFormatId(config), "aac ");
  // Cut anywhere, it is refused.
  for (size_t n = 0; n < es.size(); ++n) EXPECT_FALSE(parseEsDescriptor(es.data(), n, config)) << n;
  // An escaped object type: 31 then 6 bits (32 + 10 = 42).
  const ByteVector escaped = test::esDescriptor(0x40, {0xF9, 0x40, 0x00});
  ASSERT_TRUE(parseEsDescriptor(escaped.data(), escaped.size(), config));
  EXPECT_EQ(config.audioObjectType, 42);
  EXPECT_EQ(aacFormatId(config), "");
}

// A configuration the decoder cannot open with (a rate index of 15 whose
// explicit rate is missing): the decoder is missing for this stream, class
// system, and the opening step words the AAC refusal for the container.
TEST(AacReader, ADecoderThatCannotOpenIsASystemRefusal) {
  const ByteVector es = test::esDescriptor(0x40, {0x17, 0x80});
  const ReadOutcome r = read(aacM4a(es, kJunkPackets));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, kSystem);
  EXPECT_EQ(r.error, "");

  test::ScratchDir dir;
  test::writeBytes(dir.path("a.m4a"), aacM4a(es, kJunkPackets));
  test::CafSpec caf;
  caf.format = "aac ";
  caf.framesPerPacket = 1024;
  caf.cookie = es;
  caf.sizes = {40, 40};
  caf.data = ByteVector(80, 0x5A);
  test::writeBytes(dir.path("a.caf"), test::cafFile(caf));
  struct Expected {
    const char* file;
    const char* sentence;
  };
  for (const Expected e : {Expected{"a.m4a", "Rero Rodadu can't read AAC audio on this system yet. Convert it to WAV, "
                                             "FLAC or MP3."},
                           Expected{"a.caf", "Rero Rodadu can't read AAC audio in CAF files yet. Convert it to WAV, "
                                             "AIFF or FLAC."}}) {
    DecodedAudio audio;
    DecodedFileInfo info;
    DecodeReason reason = kNone;
    std::string error;
    EXPECT_FALSE(decodeAudioFile(dir.path(e.file), audio, info, reason, error));
    EXPECT_EQ(reason, kSystem) << e.file;
    EXPECT_EQ(error, e.sentence);
  }
}

}  // namespace
}  // namespace zent::engine::decode
