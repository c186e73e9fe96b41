// The lossy writer's pure parts: the read-back check, the M4A and ADTS bytes
// (worked by hand), the lossy formats and their rate rules.
#include <gtest/gtest.h>

#include "engine/delivery/aac_encoder.h"
#include "engine/delivery/lossy.h"
#include "engine/delivery/m4a_writer.h"
#include "engine/delivery/read_back_check.h"

namespace zent::engine {
namespace {

// A deterministic noise-like signal: loud enough to be measured.
Audio noise(int64_t frames, int32_t rate = 48000, double level = 0.3) {
  Audio a;
  a.rate = rate;
  a.channels.assign(1, std::vector<double>(static_cast<size_t>(frames)));
  uint32_t x = 12345;
  // The generator is a 32-bit linear congruential one: the unsigned product wraps modulo 2^32 by
  // definition, so each run and each platform gets the same samples.
  for (auto& v : a.channels[0]) {
    x = x * 1664525u + 1013904223u;
    // The top 24 bits give 0 to just under 2 after the division by 2^23, so v lies in [-level,
    // level). Such uniform noise has an RMS of level / sqrt(3): 0.3 gives about 0.17.
    v = level * (static_cast<double>(x >> 8) / 8388608.0 - 1.0);
  }
  return a;
}

// The source delayed (positive) or advanced (negative) by `lag`, same length.
Audio shifted(const Audio& a, int64_t lag) {
  Audio b = a;
  const int64_t n = static_cast<int64_t>(a.frames());
  for (int64_t k = 0; k < n; ++k) {
    const int64_t from = k - lag;
    // With lag 3, output frame 3 takes source frame 0 and the first three frames become silence;
    // with lag -3 the last three do. The length stays the same, so only the alignment differs.
    b.channels[0][k] = from >= 0 && from < n ? a.channels[0][from] : 0.0;
  }
  return b;
}

TEST(LossyReadBackCheck, RateLengthAndAlignment) {
  const Audio source = noise(40000);
  Audio longer = source;
  longer.channels[0].push_back(0.0);
  Audio otherRate = source;
  otherRate.rate = 44100;
  Audio none;
  none.rate = 48000;
  Audio quiet = noise(40000, 48000, 0.0017);  // RMS about 0.001: near silence
  const Audio shortSource = noise(5000);
  struct Case {
    const char* name;
    Audio source, decoded;
    const char* error;
  };
  // An empty error means the check must pass. The row that is both longer and late expects the
  // length message, which fixes the order: length is judged before alignment.
  const Case cases[] = {
      {"same", source, source, ""},
      {"one frame longer", source, longer, "the MP3 file read back 40001 frames long, not 40000 frames"},
      {"one frame longer and late", source, shifted(longer, 3), "the MP3 file read back 40001 frames long, not 40000 frames"},
      {"3 late", source, shifted(source, 3), "the MP3 file read back 3 frames late"},
      {"3 early", source, shifted(source, -3), "the MP3 file read back 3 frames early"},
      {"64 late", source, shifted(source, 64), "the MP3 file read back 64 frames late"},
      {"other rate", source, otherRate, "the MP3 file read back at 44100 Hz, not 48000 Hz"},
      {"no channels", source, none, "the MP3 file read back at 48000 Hz, not 48000 Hz"},
      {"near silence is not measured", quiet, shifted(quiet, 3), ""},
      {"shorter than a window, measured whole", shortSource, shifted(shortSource, 3),
       "the MP3 file read back 3 frames late"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, so a passing check is also shown to leave no message behind.
    std::string error;
    EXPECT_EQ(checkLossyReadBack(c.source, c.decoded, "MP3", error), c.error[0] == 0) << c.name << ": " << error;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(LossyReadBackCheck, LoudestWindow) {
  // Silence with a burst at [20,000, 20,100): the windows starting at 4096,
  // 8192, 12,288 and 16,384 hold it whole; the first of equals wins.
  std::vector<double> s(40000, 0.0);
  for (int i = 20000; i < 20100; ++i) s[i] = 0.5;
  const LoudestWindow w = loudestWindow(s.data(), 40000);
  EXPECT_EQ(w.start, 4096);
  // The energy is a plain sum of squares, not a mean: 100 samples x 0.5 x 0.5 = 25.
  EXPECT_DOUBLE_EQ(w.energy, 25.0);
  EXPECT_EQ(w.length, 16384);
  EXPECT_TRUE(w.measured);
  // Shorter than a window: one window over everything.
  const LoudestWindow whole = loudestWindow(s.data(), 100);
  EXPECT_EQ(whole.start, 0);
  EXPECT_EQ(whole.length, 100);
  // The burst starts at 20,000, so these first 100 samples are silent and give nothing to measure.
  // Shortness alone does not decide it: the 5000 noisy frames in the test above still yield their
  // lag.
  EXPECT_FALSE(whole.measured);
  EXPECT_FALSE(loudestWindow(s.data(), 0).measured);
}

// --- M4A and ADTS bytes -------------------------------------------------

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  // MP4 fields are big-endian. Each of the first three bytes is widened to 32 unsigned bits before
  // its shift, so a top byte of 0x80 or more does not land in the sign bit of an int. The caller
  // must leave four readable bytes at `at`.
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The offset of the first box of `type` among the children of [from, end),
// descending through the listed containers; npos when absent.
size_t findBox(const std::vector<uint8_t>& b, const std::vector<std::string>& path, size_t from = 0,
               size_t end = std::string::npos) {
  // npos stands for the end of the whole vector; the recursive call passes the end of the parent
  // box instead, so a search cannot run on into the parent's siblings.
  if (end == std::string::npos) end = b.size();
  size_t at = from;
  while (at + 8 <= end) {
    const uint32_t size = be32(b, at);
    // A size below 8 cannot cover the box's own header, and a size of 0 would keep the loop at the
    // same place for ever. A box that runs past its parent also ends the search.
    if (size < 8 || at + size > end) return std::string::npos;
    if (std::string(b.begin() + at + 4, b.begin() + at + 8) == path[0]) {
      // The result is the offset of the box's size field, so be32 at the result reads the box size
      // and the body starts 8 bytes later.
      if (path.size() == 1) return at;
      // meta is a full box: its children start 4 bytes later.
      const size_t inner = at + 8 + (path[0] == "meta" ? 4 : 0);
      // Only the first box that matches is entered; when the rest of the path is not inside it,
      // later siblings of the same type are not tried.
      return findBox(b, std::vector<std::string>(path.begin() + 1, path.end()), inner, at + size);
    }
    at += size;
  }
  return std::string::npos;
}

AacStream partStream() {
  // The hand-worked case: 44,100 frames, priming 2112, 46 packets of 10 to
  // 55 bytes. D = 46 x 1024 = 47,104; padding = 47,104 - 44,100 - 2112 = 892;
  // S = 1495, M = 55; max bit rate trunc(55 x 8 x 44,100 / 1024) = 18,949;
  // average trunc(1495 x 8 / (47,104 / 44,100)) = 11,197.
  AacStream s;
  s.rate = 44100;
  s.channels = 2;
  s.priming = 2112;
  s.frames = 44100;
  // Packet i holds 10 + i bytes, each of value i, so both sizes and contents show which packet is
  // where. The sizes add up to (10 + 55) x 46 / 2 = 1495.
  for (int i = 0; i < 46; ++i) s.packets.emplace_back(static_cast<size_t>(10 + i), static_cast<uint8_t>(i));
  return s;
}

TEST(M4aWriter, DurationsEditListAndGaplessText) {
  std::vector<uint8_t> f;
  std::string error;
  ASSERT_TRUE(writeM4a(partStream(), TagSet(), "", f, error)) << error;
  EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 12), "ftypM4A ");
  // The size counts the 8 header bytes, the major brand, the minor version and three compatible
  // brands: 8 + 4 + 4 + 12 = 28.
  EXPECT_EQ(be32(f, 0), 28u);
  const size_t mvhd = findBox(f, {"moov", "mvhd"});
  EXPECT_EQ(be32(f, mvhd), 108u);
  // The offset passes the 8 header bytes, 4 of version and flags, and two 4-byte times. The
  // duration that follows is the 44,100 audible frames, without priming or padding.
  EXPECT_EQ(be32(f, mvhd + 20), 44100u);  // time scale
  EXPECT_EQ(be32(f, mvhd + 24), 44100u);  // duration
  const size_t tkhd = findBox(f, {"moov", "trak", "tkhd"});
  EXPECT_EQ(be32(f, tkhd + 8), 7u);  // version 0, flags 7
  EXPECT_EQ(be32(f, tkhd + 28), 44100u);
  const size_t elst = findBox(f, {"moov", "trak", "edts", "elst"});
  EXPECT_EQ(be32(f, elst), 28u);
  EXPECT_EQ(be32(f, elst + 12), 1u);
  // The edit list is what trims the track for a player: play 44,100 frames, starting 2112 frames
  // into the media, at a rate of 1.0 in 16.16 fixed point. Without the media time the priming
  // would be heard.
  EXPECT_EQ(be32(f, elst + 16), 44100u);  // segment duration
  EXPECT_EQ(be32(f, elst + 20), 2112u);   // media time
  EXPECT_EQ(be32(f, elst + 24), 0x00010000u);
  const size_t mdhd = findBox(f, {"moov", "trak", "mdia", "mdhd"});
  EXPECT_EQ(be32(f, mdhd + 20), 44100u);
  // The media duration differs from the movie's on purpose: it counts everything the packets
  // decode to, 46 x 1024 frames, including priming and padding.
  EXPECT_EQ(be32(f, mdhd + 24), 47104u);
  EXPECT_EQ(be32(f, mdhd + 28), 0x55C40000u);
  const std::vector<std::string> stbl{"moov", "trak", "mdia", "minf", "stbl"};
  auto in = [&stbl](const char* box) {
    std::vector<std::string> p = stbl;
    p.push_back(box);
    return p;
  };
  const size_t stsd = findBox(f, in("stsd"));
  // 16 bytes up to the first entry, 36 for the entry's header and fixed audio fields, and 39 for
  // the esds box inside it make 91.
  EXPECT_EQ(be32(f, stsd), 91u);
  // The path search cannot reach esds, since stsd has a count and its entry has fixed fields
  // before any child box. The offset is therefore added up by hand, and the next check confirms
  // that it lands on the box.
  const size_t esds = stsd + 16 + 36;
  EXPECT_EQ(std::string(f.begin() + esds + 4, f.begin() + esds + 8), "esds");
  // The figures of partStream return here in big-endian bytes: the largest packet 55, the maximum
  // bit rate 0x4A05 = 18,949 and the average 0x2BBD = 11,197. Nested lengths must agree too: the
  // outer 25 is 3 + (2 + 17) + (2 + 1).
  const std::vector<uint8_t> descriptors{0x03, 25,   0,    0,    0,    0x04, 17, 0x40, 0x15, 0, 0, 55,
                                         0,    0,    0x4A, 0x05, 0,    0,    0x2B, 0xBD, 0x05, 2, 0x12, 0x10,
                                         0x06, 1,    2};
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + esds + 12, f.begin() + esds + 39), descriptors);
  const size_t stts = findBox(f, in("stts"));
  // One run is enough for the whole time table, because each of the 46 packets lasts the same 1024
  // frames.
  EXPECT_EQ(be32(f, stts + 16), 46u);
  EXPECT_EQ(be32(f, stts + 20), 1024u);
  const size_t stsz = findBox(f, in("stsz"));
  // 20 bytes come before the table: header, version and flags, common size, and count. One 4-byte
  // size per packet follows, so the entry for packet 45 starts at 20 + 4 x 45.
  EXPECT_EQ(be32(f, stsz), 20u + 4 * 46);
  EXPECT_EQ(be32(f, stsz + 20), 10u);
  EXPECT_EQ(be32(f, stsz + 20 + 4 * 45), 55u);
  const size_t stco = findBox(f, in("stco"));
  const size_t mdat = findBox(f, {"mdat"});
  // The chunk offset is absolute in the file and must point at the first packet byte, just after
  // the mdat header. Anything that changes the size of the boxes before mdat has to move it as
  // well.
  EXPECT_EQ(be32(f, stco + 16), mdat + 8);
  EXPECT_EQ(be32(f, mdat), 8u + 1495);
  EXPECT_EQ(mdat + 8 + 1495, f.size());
  // The first payload byte belongs to packet 0 and the last to packet 45, so the packets were
  // written in order.
  EXPECT_EQ(f[mdat + 8], 0);
  EXPECT_EQ(f.back(), 45);

  const std::string text(f.begin(), f.end());
  // The gapless text repeats the stream's figures in hexadecimal: 0x840 = 2112 frames of priming,
  // 0x37C = 892 of padding and 0xAC44 = 44,100 of audio. Its length is 3 x 9 + 17 + 8 x 9 = 116
  // characters, with the leading space counted.
  const std::string smpb =
      " 00000000 00000840 0000037C 000000000000AC44 00000000 00000000 00000000 00000000 00000000 00000000 "
      "00000000 00000000";
  EXPECT_EQ(smpb.size(), 116u);
  EXPECT_NE(text.find("com.apple.iTunes"), std::string::npos);
  EXPECT_NE(text.find("iTunSMPB"), std::string::npos);
  EXPECT_NE(text.find(smpb), std::string::npos);
}

TEST(M4aWriter, TagAtoms) {
  std::vector<uint8_t> f;
  std::string error;
  // No tag texts: ilst holds the encoder text and the gapless atom only.
  ASSERT_TRUE(writeM4a(partStream(), TagSet(), "Rero Rodadu 1.0", f, error));
  size_t ilst = findBox(f, {"moov", "udta", "meta", "ilst"});
  ASSERT_NE(ilst, std::string::npos);
  EXPECT_EQ(std::string(f.begin() + ilst + 12, f.begin() + ilst + 16), "\xA9too");
  // The first child starts right after the 8-byte ilst header. Its own header and the data atom's
  // 16 bytes make 24, and the encoder text adds 15. The next atom therefore starts 39 bytes on.
  EXPECT_EQ(be32(f, ilst + 8), 24u + 15);
  EXPECT_EQ(std::string(f.begin() + ilst + 8 + 39 + 4, f.begin() + ilst + 8 + 39 + 8), "----");
  const size_t hdlr = findBox(f, {"moov", "udta", "meta", "hdlr"});
  EXPECT_EQ(be32(f, hdlr), 33u);

  struct Case {
    const char* track;
    int number, total;  // -1: no trkn atom
  };
  // A total of 0 means that none was given. Text after a space is dropped, so "3 of 12" keeps its
  // 3, while a stray letter, a number of 0 or a value above the 16-bit limit of 65,535 discards
  // the whole atom, even when the other half is valid.
  const Case cases[] = {{"3/12", 3, 12}, {"3", 3, 0}, {"3/12a", -1, -1}, {"0/5", -1, -1},
                        {"3 of 12", 3, 0}, {"65536", -1, -1}, {"1/65536", -1, -1}, {"", -1, -1}};
  for (const Case& c : cases) {
    TagSet tags;
    tags.track = c.track;
    ASSERT_TRUE(writeM4a(partStream(), tags, "", f, error));
    ilst = findBox(f, {"moov", "udta", "meta", "ilst"});
    // The search covers the children of ilst alone: it starts after the 8-byte header and stops at
    // the box's end.
    const size_t trkn = findBox(f, {"trkn"}, ilst + 8, ilst + be32(f, ilst));
    if (c.number < 0) {
      EXPECT_EQ(trkn, std::string::npos) << c.track;
      continue;
    }
    ASSERT_NE(trkn, std::string::npos) << c.track;
    EXPECT_EQ(be32(f, trkn), 32u);
    EXPECT_EQ(be32(f, trkn + 8), 24u);
    EXPECT_EQ(be32(f, trkn + 16), 0u);  // type 0
    // The value starts at offset 24 with two zero bytes, then the 16-bit number, the 16-bit total
    // and two more zero bytes. Read as two 32-bit words, 3/12 gives 3 and 12 << 16 = 0x000C0000.
    EXPECT_EQ(be32(f, trkn + 24), static_cast<uint32_t>(c.number));
    EXPECT_EQ(be32(f, trkn + 28), static_cast<uint32_t>(c.total) << 16);
  }
}

TEST(M4aWriter, Refusals) {
  struct Case {
    int32_t rate, channels;
    int64_t priming, frames;
    int packets;
    const char* error;
  };
  // One packet holds 1024 frames, so the last two rows sit on either side of the limit: 25 + 1000
  // = 1025 is refused and 24 + 1000 = 1024 is accepted. Having no frames or a negative priming is
  // refused with the same message.
  const Case cases[] = {
      {44100, 8, 0, 1000, 1, "AAC cannot state a rate of 44100 Hz with 8 channels"},
      {44100, 0, 0, 1000, 1, "AAC cannot state a rate of 44100 Hz with 0 channels"},
      {44000, 2, 0, 1000, 1, "AAC cannot state a rate of 44000 Hz with 2 channels"},
      {44100, 2, 0, 1000, 0, "the AAC packets do not hold the audio and its priming"},
      {44100, 2, 0, 0, 1, "the AAC packets do not hold the audio and its priming"},
      {44100, 2, -1, 100, 1, "the AAC packets do not hold the audio and its priming"},
      {44100, 2, 25, 1000, 1, "the AAC packets do not hold the audio and its priming"},
      {44100, 2, 24, 1000, 1, ""},
  };
  for (const Case& c : cases) {
    AacStream s;
    s.rate = c.rate;
    s.channels = c.channels;
    s.priming = c.priming;
    s.frames = c.frames;
    s.packets.assign(static_cast<size_t>(c.packets), std::vector<uint8_t>(4, 1));
    std::vector<uint8_t> f{1};
    std::string error;
    EXPECT_EQ(writeM4a(s, TagSet(), "", f, error), c.error[0] == 0) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(M4aWriter, SampleRateIndexAndConfig) {
  EXPECT_EQ(aacSampleRateIndex(96000), 0);
  EXPECT_EQ(aacSampleRateIndex(44100), 4);
  EXPECT_EQ(aacSampleRateIndex(7350), 12);
  EXPECT_EQ(aacSampleRateIndex(44000), -1);
  AacStream s = partStream();
  s.rate = 96000;
  std::vector<uint8_t> f;
  std::string error;
  ASSERT_TRUE(writeM4a(s, TagSet(), "", f, error));
  const size_t stsd = findBox(f, {"moov", "trak", "mdia", "minf", "stbl", "stsd"});
  // AudioSpecificConfig: object type 2, index 0, 2 channels.
  EXPECT_EQ(f[stsd + 16 + 36 + 12 + 22], 0x10);
  EXPECT_EQ(f[stsd + 16 + 36 + 12 + 23], 0x10);
}

TEST(AdtsStream, Headers) {
  const AacPackets packets{std::vector<uint8_t>(100, 0xAB), std::vector<uint8_t>(2000, 0xCD)};
  const std::vector<uint8_t> s = makeAdtsStream(packets, 44100, 2);
  ASSERT_EQ(s.size(), 7u + 100 + 7 + 2000);
  // 44.1 kHz stereo, frame of 107 bytes: 0x40 | 4 << 2 = 0x50; 107 = 0b000_0110_1011.
  const std::vector<uint8_t> first{0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC};
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 7), first);
  EXPECT_EQ(s[7], 0xAB);
  // 2007 bytes = 0b111_1101_0111: byte 3 low bits 0, byte 4 0xFA, byte 5 0xFF.
  const std::vector<uint8_t> second{0xFF, 0xF1, 0x50, 0x80, 0xFA, 0xFF, 0xFC};
  EXPECT_EQ(std::vector<uint8_t>(s.begin() + 107, s.begin() + 114), second);
  // 48 kHz mono: index 3; a rate without index: 15; channel 4 sets bit 0 of byte 2.
  EXPECT_EQ(makeAdtsStream(packets, 48000, 1)[2], 0x4C);
  EXPECT_EQ(makeAdtsStream(packets, 44000, 1)[2], 0x7C);
  EXPECT_EQ(makeAdtsStream(packets, 48000, 6)[2], 0x4D);
  // Six channels are 0b110: the high bit goes to byte 2, and the low two bits, 0b10 = 2, lead byte
  // 3.
  EXPECT_EQ(makeAdtsStream(packets, 48000, 6)[3] >> 6, 2);
}

TEST(LossyRules, RatesAndBitRates) {
  int allowed = 0;
  // Each true adds 1, so the sum counts the accepted rates over the whole span, and an extra or
  // missing rate changes it.
  for (int32_t k = 0; k <= 400; ++k) allowed += mp3BitRateAllowed(k);
  EXPECT_EQ(allowed, 14);
  EXPECT_TRUE(mp3BitRateAllowed(32));
  EXPECT_TRUE(mp3BitRateAllowed(320));
  EXPECT_FALSE(mp3BitRateAllowed(300));
  EXPECT_TRUE(lossyRateAllowed(kMp3, 32000));
  EXPECT_FALSE(lossyRateAllowed(kAac, 32000));
  EXPECT_FALSE(lossyRateAllowed(kMp3, 22050));
  EXPECT_TRUE(lossyRateAllowed(kWav, 22050));
  EXPECT_STREQ(lossyRateText(kMp3), "32, 44.1 or 48 kHz");
  EXPECT_STREQ(lossyRateText(kAac), "44.1 or 48 kHz");
}

TEST(LossyRules, TheLossyFormatsAreMp3AndAac) {
  // The loop runs one step past the table at both ends, where a format must be neither lossy nor
  // PCM. Inside the table exactly one of the two holds.
  for (int32_t format = -1; format <= kDeliveryFormatCount; ++format) {
    const bool inTable = format >= 0 && format < kDeliveryFormatCount;
    const bool lossy = format == 4 || format == 5;
    EXPECT_EQ(isLossyFormat(format), lossy) << format;
    EXPECT_EQ(isPcmFormat(format), inTable && !lossy) << format;
  }
  EXPECT_STREQ(lossyLabel(kMp3), "MP3");
  EXPECT_STREQ(lossyLabel(kAac), "AAC");
  EXPECT_EQ(lossyBitRate(kMp3), 320);
  std::string why;
  EXPECT_FALSE(lossyAvailable(kFlac, why));
  EXPECT_EQ(why, "a flac file is not lossy");
}

TEST(AacBitRateRule, ChoiceAgainstRanges) {
  const std::vector<AacRateRange> singles{{256000, 256000}, {320000, 320000}};
  const std::vector<AacRateRange> one{{64000, 320000}};
  struct Case {
    int64_t wanted;
    // A reference, so the two range lists above must outlive the table of cases.
    const std::vector<AacRateRange>& ranges;
    int64_t chosen;
  };
  // A rate in the gap between two ranges goes down, not to the nearest: 300,000 becomes 256,000
  // although 320,000 is closer. A rate below the lowest range or above the highest is returned
  // unchanged.
  const Case cases[] = {
      {300000, singles, 256000}, {256000, singles, 256000}, {400000, singles, 400000}, {100000, singles, 100000},
      {128000, one, 128000},     {400000, one, 400000},     {320001, one, 320001},     {32000, one, 32000},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseAacBitRate(c.wanted, c.ranges), c.chosen) << c.wanted;
}

}  // namespace
}  // namespace zent::engine
