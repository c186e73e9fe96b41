// Ogg reader: Opus and Vorbis files from opusenc and oggenc decode to the
// exact lengths their granule positions give and agree with opusdec and
// oggdec; identification, channel order, chains and damage.
#include "engine/decode/ogg_reader.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <cmath>
#include <cstring>

#include "tests/engine/decode/formats/codec_tools.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;

// opusdec --float writes the decoder's own floats.
constexpr double kOpusAgreement = 1e-6;
// oggdec writes 16-bit integers: half a step of rounding, plus clipping of
// nothing (the signal peaks below 0.7).
constexpr double kVorbisAgreement = 0.6 / 32768.0;

using OggRead = test::ReadOutcome;

OggRead readPath(const std::string& path) { return test::readFileWith(readOggFile, path); }
OggRead readImage(const std::vector<uint8_t>& bytes) { return test::readImageWith(readOggBytes, bytes); }

struct OpusCase {
  const char* name;
  int channels;
  std::vector<std::string> options;
};

class OpusFiles : public ::testing::TestWithParam<OpusCase> {};

// 49234 frames, with or without the 312 skipped at the start, are no multiple of the 960 samples
// in a 20 ms packet. The exact length therefore comes out only if the end of the last packet is
// trimmed by the final granule position.
TEST_P(OpusFiles, DecodeToTheirGranuleLengthAndAgreeWithOpusdec) {
  const OpusCase& c = GetParam();
  ScratchDir dir;
  const size_t frames = 48000 + 1234;
  // Opus decodes at 48 kHz, so a source at that rate needs no resampling and its frame count can
  // be compared directly.
  test::writeSourceWav(dir.path("in.wav"), test::makeSignal(48000, c.channels, frames), 16);
  std::vector<std::string> args = {"--quiet"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(dir.path("in.wav"));
  args.push_back(dir.path("out.opus"));
  ASSERT_TRUE(test::runTool("opusenc", args));
  ASSERT_TRUE(test::runTool("opusdec", {"--quiet", "--float", dir.path("out.opus"), dir.path("opusdec.wav")}));

  const OggRead read = readPath(dir.path("out.opus"));
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.info.format, "Opus");
  EXPECT_EQ(read.info.codec, "Opus");
  EXPECT_EQ(read.audio.rate, 48000);
  ASSERT_EQ(read.audio.channels.size(), static_cast<size_t>(c.channels));
  EXPECT_EQ(read.audio.channels[0].size(), frames);
  EXPECT_TRUE(read.info.gapless);
  // This is the pre-skip that opusenc writes in the stream's header, 6.5 ms at 48 kHz; the reader
  // drops it and reports it as the delay.
  EXPECT_EQ(read.info.delay, 312);
  EXPECT_GE(read.info.padding, 0);
  EXPECT_FALSE(read.info.cutShort);
  const test::Difference difference =
      test::compareChannels(read.audio.channels, test::readWavFile(dir.path("opusdec.wav")));
  EXPECT_TRUE(difference.sameShape);
  EXPECT_LT(difference.largest, kOpusAgreement);
}

INSTANTIATE_TEST_SUITE_P(Opusenc, OpusFiles,
                         ::testing::Values(OpusCase{"stereo", 2, {"--bitrate", "96"}},
                                           OpusCase{"mono", 1, {"--bitrate", "32"}},
                                           OpusCase{"surround51", 6, {"--bitrate", "256"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OggReader, SurroundComesOutInWaveOrder) {
  // Each channel of a 5.1 source carries its own tone; after opusenc
  // (mapping family 1) and oggenc the tone of channel c must be found on
  // output channel c.
  ScratchDir dir;
  // The comparison below relies on the tones being different: over a long stretch the product of
  // two unlike tones averages out near zero, while a tone against its own copy adds up.
  const Audio source = test::makeSignal(48000, 6, 24000);
  test::writeSourceWav(dir.path("in.wav"), source, 16);
  ASSERT_TRUE(test::runTool("opusenc", {"--quiet", "--bitrate", "384", dir.path("in.wav"), dir.path("out.opus")}));
  ASSERT_TRUE(test::runTool("oggenc", {"-Q", "-q", "6", dir.path("in.wav"), "-o", dir.path("out.ogg")}));
  // Both formats store 5.1 as left, centre, right, back left, back right, LFE, and WAVE wants
  // left, right, centre, LFE, back left, back right. Without the reader's reordering, output
  // channel 1 would hold the centre and match source channel 2.
  for (const char* name : {"out.opus", "out.ogg"}) {
    const OggRead read = readPath(dir.path(name));
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.audio.channels.size(), 6u);
    for (size_t c = 0; c < 6; ++c) {
      // The source channel correlates best with its own output channel.
      double best = -1.0;
      // 99 is no channel, so the check fails if no product rises above the starting value.
      size_t bestChannel = 99;
      for (size_t s = 0; s < 6; ++s) {
        double dot = 0.0;
        // The first and last 2000 of the 24000 frames are left out, which keeps the edges of the
        // encoded signal out of the sum.
        for (size_t i = 2000; i < 22000; ++i) dot += read.audio.channels[c][i] * source.channels[s][i];
        if (dot > best) {
          best = dot;
          bestChannel = s;
        }
      }
      EXPECT_EQ(bestChannel, c) << name << " channel " << c;
    }
  }
}

struct VorbisCase {
  const char* name;
  int32_t rate;
  int channels;
};

class VorbisFiles : public ::testing::TestWithParam<VorbisCase> {};

// Vorbis keeps the source's rate, so the frame count is compared as it is at each of the rates in
// the table.
TEST_P(VorbisFiles, DecodeToTheirGranuleLengthAndAgreeWithOggdec) {
  const VorbisCase& c = GetParam();
  ScratchDir dir;
  const size_t frames = static_cast<size_t>(c.rate) + 999;
  test::writeSourceWav(dir.path("in.wav"), test::makeSignal(c.rate, c.channels, frames), 16);
  ASSERT_TRUE(test::runTool("oggenc", {"-Q", dir.path("in.wav"), "-o", dir.path("out.ogg")}));
  ASSERT_TRUE(test::runTool("oggdec", {"-Q", dir.path("out.ogg"), "-o", dir.path("oggdec.wav")}));

  const OggRead read = readPath(dir.path("out.ogg"));
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.info.format, "Vorbis");
  EXPECT_EQ(read.audio.rate, c.rate);
  ASSERT_EQ(read.audio.channels.size(), static_cast<size_t>(c.channels));
  EXPECT_EQ(read.audio.channels[0].size(), frames);
  EXPECT_TRUE(read.info.gapless);
  // Vorbis has no pre-skip: the first audio packet only primes the overlap and yields no samples.
  EXPECT_EQ(read.info.delay, 0);
  // The last block decodes past the final granule position, and what is cut off there counts as
  // padding.
  EXPECT_GT(read.info.padding, 0);
  EXPECT_FALSE(read.info.cutShort);
  // oggdec orders the last three channels of 5.1 otherwise than WAVE does.
  Audio reference = test::readWavFile(dir.path("oggdec.wav"));
  if (c.channels == 6) {
    // The copy is needed because the loop overwrites the channels it would otherwise still have to
    // read.
    const Audio written = reference;
    // The index is the WAVE channel and the value is where oggdec put it: channel 3 is taken from
    // 4, channel 4 from 5 and channel 5 from 3.
    const size_t fromOggdec[6] = {0, 1, 2, 4, 5, 3};
    for (size_t ch = 0; ch < 6; ++ch) reference.channels[ch] = written.channels[fromOggdec[ch]];
  }
  const test::Difference difference = test::compareChannels(read.audio.channels, reference);
  EXPECT_TRUE(difference.sameShape);
  EXPECT_LT(difference.largest, kVorbisAgreement);
}

INSTANTIATE_TEST_SUITE_P(Oggenc, VorbisFiles,
                         ::testing::Values(VorbisCase{"stereo44k", 44100, 2}, VorbisCase{"mono22k", 22050, 1},
                                           VorbisCase{"surround48k", 48000, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// Small Opus and Vorbis images, made once.
struct Images {
  std::vector<uint8_t> opus;
  std::vector<uint8_t> opusOther;  // another pre-skip-bearing stream to chain
  std::vector<uint8_t> vorbis;
  // At 32 kHz, unlike the 48 kHz of the other Vorbis image, so that joining the two changes the
  // rate partway.
  std::vector<uint8_t> vorbis32k;
};
constexpr size_t kImageFrames = 120000;

// The encoders run once, on the first call. Limiting opusenc to 100 ms of container delay spreads
// the 2.5 seconds of a.wav over 25 or more audio pages; the tests that cut or remove a middle page
// need more than six pages in all.
const Images& images() {
  static const Images made = [] {
    Images out;
    ScratchDir dir;
    test::writeSourceWav(dir.path("a.wav"), test::makeSignal(48000, 2, kImageFrames, 1), 16);
    test::writeSourceWav(dir.path("b.wav"), test::makeSignal(48000, 2, kImageFrames / 2, 2), 16);
    test::writeSourceWav(dir.path("c.wav"), test::makeSignal(32000, 2, kImageFrames / 2, 3), 16);
    // Fixed, distinct serial numbers: the encoders otherwise pick them at
    // random, and two links of a chain that share one read as damage.
    test::runTool("opusenc",
                  {"--quiet", "--serial", "1", "--max-delay", "100", dir.path("a.wav"), dir.path("a.opus")});
    test::runTool("opusenc", {"--quiet", "--serial", "2", "--bitrate", "48", dir.path("b.wav"), dir.path("b.opus")});
    test::runTool("oggenc", {"-Q", "-s", "3", dir.path("a.wav"), "-o", dir.path("a.ogg")});
    test::runTool("oggenc", {"-Q", "-s", "4", dir.path("c.wav"), "-o", dir.path("c.ogg")});
    out.opus = test::readBytes(dir.path("a.opus"));
    out.opusOther = test::readBytes(dir.path("b.opus"));
    out.vorbis = test::readBytes(dir.path("a.ogg"));
    out.vorbis32k = test::readBytes(dir.path("c.ogg"));
    return out;
  }();
  return made;
}

// Ogg streams are chained by plain concatenation, each link bringing its own headers and serial
// number.
std::vector<uint8_t> joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(OggReader, ChainedOpusSumsItsLinksAndAgreesWithOpusdec) {
  ScratchDir dir;
  test::writeBytes(dir.path("chain.opus"), joined(images().opus, images().opusOther));
  ASSERT_TRUE(test::runTool("opusdec", {"--quiet", "--float", dir.path("chain.opus"), dir.path("opusdec.wav")}));
  const OggRead read = readPath(dir.path("chain.opus"));
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.audio.channels[0].size(), kImageFrames + kImageFrames / 2);
  // Each link has its own pre-skip of 312, and both must be dropped. A reader that dropped only
  // the first would return 312 frames too many.
  EXPECT_EQ(read.info.delay, 2 * 312);
  const test::Difference difference =
      test::compareChannels(read.audio.channels, test::readWavFile(dir.path("opusdec.wav")));
  EXPECT_TRUE(difference.sameShape);
  EXPECT_LT(difference.largest, kOpusAgreement);
}

// The decoded audio has a single rate, so 48 kHz followed by 32 kHz cannot be returned as one
// result. The first link is whole, but its audio must not be handed out either.
TEST(OggReader, ChainedVorbisWithAnotherRateIsRefused) {
  const OggRead read = readImage(joined(images().vorbis, images().vorbis32k));
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.reason, kDamaged);
  EXPECT_EQ(read.error,
            "This Ogg Vorbis file changes its sample rate or channel count part way through, so Rero Rodadu can't "
            "read it. Convert it to WAV or FLAC.");
  EXPECT_TRUE(read.audio.channels.empty());
}

// Offsets of the pages of an Ogg image.
std::vector<size_t> pageOffsets(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> offsets;
  size_t at = 0;
  // A page is a 27-byte header, whose last byte counts the segments, then one length byte per
  // segment, then the body. A body of 300 bytes has the lengths 255 and 45, so the next page
  // starts 27 + 2 + 300 = 329 bytes on. The walk ends at the first place without "OggS". It
  // expects whole pages, as only the fixed header is checked against the size.
  while (at + 27 <= bytes.size() && std::memcmp(&bytes[at], "OggS", 4) == 0) {
    offsets.push_back(at);
    size_t body = 0;
    for (size_t s = 0; s < bytes[at + 26]; ++s) body += bytes[at + 27 + s];
    at += 27 + bytes[at + 26] + body;
  }
  return offsets;
}

TEST(OggReader, FileCutInsideAPageIsReportedCutShort) {
  for (const auto* image : {&images().opus, &images().vorbis}) {
    const std::vector<size_t> pages = pageOffsets(*image);
    // With seven pages or more the middle one has index 3 or higher, which puts it among the audio
    // and past the stream's headers.
    ASSERT_GT(pages.size(), 6u);
    const size_t cutPage = pages[pages.size() / 2];
    // Forty bytes keep the page's 27-byte header and 13 more, so a page visibly begins but cannot
    // be completed.
    std::vector<uint8_t> bytes(image->begin(), image->begin() + static_cast<std::ptrdiff_t>(cutPage + 40));
    const OggRead read = readImage(bytes);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_TRUE(read.info.cutShort);
    // The last page, which gives the exact total, has been cut away, so the declared length is
    // held to a range: more than was decoded and below 140000.
    EXPECT_GT(read.info.declaredFrames, read.audio.channels[0].size());
    EXPECT_LT(read.info.declaredFrames, kImageFrames + 20000);
    EXPECT_GE(read.info.padding, 0);
  }
}

// The pages that remain are whole and their checksums still match, so the loss shows in the jump
// of the page sequence number. Unlike a file that merely ends early, this one is refused.
TEST(OggReader, MissingPageIsAHole) {
  const std::vector<size_t> pages = pageOffsets(images().vorbis);
  ASSERT_GT(pages.size(), 6u);
  std::vector<uint8_t> bytes = images().vorbis;
  const size_t from = pages[pages.size() / 2];
  const size_t to = pages[pages.size() / 2 + 1];
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
  const OggRead read = readImage(bytes);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.reason, kDamaged);
  EXPECT_EQ(read.error, "This Ogg Vorbis file is damaged: part of its audio is missing or broken.");
  EXPECT_TRUE(read.audio.channels.empty());
}

// One beginning-of-stream page holding `packet`.
std::vector<uint8_t> streamStart(const std::string& packet, int serial) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);
  ogg_packet p{};
  // ogg_packet wants a pointer to bytes it could change, so the string is copied into a vector,
  // which must live until the packet has been handed in.
  std::vector<unsigned char> data(packet.begin(), packet.end());
  p.packet = data.data();
  p.bytes = static_cast<long>(data.size());
  p.b_o_s = 1;
  ogg_stream_packetin(&stream, &p);
  ogg_page page;
  std::vector<uint8_t> out;
  // Flushing forces out a page that is far from full, with its checksum set. The page points into
  // the stream's own buffers, so it is copied before the next call and before ogg_stream_clear.
  while (ogg_stream_flush(&stream, &page)) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  }
  ogg_stream_clear(&stream);
  return out;
}

// The packet is a std::string and not a C string because it may contain zero bytes.
struct ForeignCase {
  const char* name;
  std::string packet;
  DecodeReason reason;
  const char* error;
};

class OggForeign : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(OggForeign, NamesWhatItHolds) {
  const OggRead read = readImage(streamStart(GetParam().packet, 7));
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.reason, GetParam().reason);
  EXPECT_EQ(read.error, GetParam().error);
  EXPECT_EQ(read.info.format, "Ogg");
}

// The length 8 passed with "fishead\0" keeps the final zero byte, which the string would lose
// without it. Skeleton describes other streams and carries no audio or video, so alone it gives
// the damaged verdict and not the one for a foreign codec.
INSTANTIATE_TEST_SUITE_P(
    Ogg, OggForeign,
    ::testing::Values(ForeignCase{"speex", std::string("Speex   1.2") + std::string(60, '\0'), kUnsupported,
                                  "Rero Rodadu can't read this Ogg file: it holds Speex audio, not Vorbis, Opus or "
                                  "FLAC audio. Convert it to WAV, FLAC or MP3."},
                      ForeignCase{"theora", std::string("\x80theora") + std::string(40, '\0'), kUnsupported,
                                  "Rero Rodadu can't read this Ogg file: it holds Theora video, not Vorbis, Opus or "
                                  "FLAC audio. Convert it to WAV, FLAC or MP3."},
                      ForeignCase{"unknown", "strange codec header", kUnsupported,
                                  "Rero Rodadu can't read this Ogg file: it holds an unknown codec, not Vorbis, Opus "
                                  "or FLAC audio. Convert it to WAV, FLAC or MP3."},
                      ForeignCase{"skeletonOnly", std::string("fishead\0", 8) + std::string(56, '\0'), kDamaged,
                                  "This Ogg file could not be read: it is damaged, or holds audio Rero Rodadu can't "
                                  "read."}),
    [](const auto& info) { return std::string(info.param.name); });

// The serial numbers 11 and 12 differ from the Opus image's 1, so the three streams stay apart. A
// foreign stream is a reason to refuse only when nothing readable comes with it.
TEST(OggReader, SkeletonAndForeignStreamsBeforeOpusArePassedOver) {
  std::vector<uint8_t> bytes = streamStart(std::string("fishead\0", 8) + std::string(56, '\0'), 11);
  const std::vector<uint8_t> theora = streamStart(std::string("\x80theora") + std::string(40, '\0'), 12);
  bytes.insert(bytes.end(), theora.begin(), theora.end());
  bytes.insert(bytes.end(), images().opus.begin(), images().opus.end());
  const OggRead read = readImage(bytes);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.audio.channels[0].size(), kImageFrames);
}

TEST(OggReader, ForgedTotalDoesNotReserveBeyondTheFile) {
  // The last page's granule position claims 2^50 samples.
  std::vector<uint8_t> bytes = images().vorbis;
  const std::vector<size_t> pages = pageOffsets(bytes);
  const size_t last = pages.back();
  const uint64_t granule = uint64_t{1} << 50;
  // The granule position fills bytes 6 to 13 of the page header, lowest byte first. For 2^50 only
  // the byte at i = 6 is set, to 4, because 50 - 48 = 2.
  for (int i = 0; i < 8; ++i) bytes[last + 6 + i] = static_cast<uint8_t>(granule >> (8 * i));
  ogg_page page{};
  page.header = &bytes[last];
  page.header_len = 27 + bytes[last + 26];
  page.body = &bytes[last] + page.header_len;
  page.body_len = static_cast<long>(bytes.size() - last) - page.header_len;
  // The checksum covers the granule position. Without a new one libogg would discard the page and
  // the reader would not meet the forged total.
  ogg_page_checksum_set(&page);
  const OggRead read = readImage(bytes);
  ASSERT_TRUE(read.ok) << read.error;
  // As many floats as the forged total claims would take 2^52 bytes. The limit is tied to the
  // file's size instead, at 64 samples per channel for each byte.
  EXPECT_LT(read.audio.channels[0].capacity(), 64 * bytes.size());
}

}  // namespace
}  // namespace zent::engine::decode
