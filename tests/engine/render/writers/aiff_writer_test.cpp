// The AIFF writer: layout, rate field, byte order, text chunks, pads, refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/render/aiff_writer.h"
#include "engine/render/wav_delivery.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/render/test_wav.h"

namespace zent::engine {
namespace {

// Only the first byte needs the cast, since it alone can reach the sign bit of an int when
// shifted.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
std::string id(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// Walks the chunks after the 12-byte header; every chunk must start on an
// even offset and the walk must end exactly at the file's end.
std::vector<std::string> chunkIds(const std::vector<uint8_t>& file) {
  std::vector<std::string> ids;
  size_t p = 12;
  // A wrong size makes p overshoot or stop short, which the comparison after the loop reports. The
  // loop needs 8 bytes left, so the id and size can be read.
  while (p + 8 <= file.size()) {
    EXPECT_EQ(p % 2, 0u);
    ids.push_back(id(file, p));
    const uint32_t s = be32(file, p + 4);
    // The size field does not count the pad byte: a 9-byte body moves p by 8 + 9 + 1 = 18.
    p += 8 + s + (s & 1u);
  }
  EXPECT_EQ(p, file.size());
  return ids;
}

// The field is an 80-bit extended float: a 2-byte exponent biased by 16383, then a 64-bit mantissa
// whose leading 1 is stored. 44100 is 0xAC44 with its top bit at 2^15, so the exponent is 16383 +
// 15 = 0x400E. 96000 needs one bit more, so it has exponent 0x400F and the same mantissa as 48000.
// Zero has no leading 1 and is all zero bytes.
TEST(ExtendedRate, KnownRates) {
  const struct {
    uint32_t rate;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
      {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
      {96000, {0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    appendExtendedRate(out, c.rate);
    EXPECT_EQ(out, c.bytes) << c.rate;
  }
}

// Integer samples go into plain AIFF and float samples into AIFC. The AIFC form adds an FVER chunk
// before COMM and lengthens COMM from 18 to 40 bytes: 4 for the compression id and 18 for its
// name, a length byte of 17 and 17 characters.
TEST(WriteAiff, SampleFormats) {
  const struct {
    int32_t format;
    const char* form;
    uint32_t comm;
    uint16_t bits;
    const char* compression;
  } cases[] = {
      {kWavInt16, "AIFF", 18, 16, nullptr},
      {kWavInt24, "AIFF", 18, 24, nullptr},
      {kWavFloat32, "AIFC", 40, 32, "fl32"},
      {kWavFloat64, "AIFC", 40, 64, "fl64"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> wav = encoded(2, 7, c.format, 44100);
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(writeAiff(wav, TagSet{}, {}, out, error)) << error;
    EXPECT_EQ(id(out, 0), "FORM");
    EXPECT_EQ(be32(out, 4), out.size() - 8);
    EXPECT_EQ(id(out, 8), c.form);
    size_t p = 12;
    if (c.compression) {
      EXPECT_EQ(id(out, 12), "FVER");
      EXPECT_EQ(be32(out, 20), 0xA2805140u);
      // FVER is 8 bytes of header and 4 of body, so COMM starts at 12 + 12 = 24.
      p = 24;
    }
    ASSERT_EQ(id(out, p), "COMM");
    EXPECT_EQ(be32(out, p + 4), c.comm);
    EXPECT_EQ(out[p + 8] << 8 | out[p + 9], 2);
    EXPECT_EQ(be32(out, p + 10), 7u);
    EXPECT_EQ(out[p + 14] << 8 | out[p + 15], c.bits);
    // These are the first exponent byte and the first mantissa byte of 44100 in the extended rate
    // field.
    EXPECT_EQ(out[p + 16], 0x40);
    EXPECT_EQ(out[p + 18], 0xAC);
    if (c.compression) {
      EXPECT_EQ(id(out, p + 26), c.compression);
      EXPECT_EQ(out[p + 30], 17);
      EXPECT_EQ(std::string(out.begin() + p + 31, out.begin() + p + 48),
                std::string("IEEE ") + (c.bits == 32 ? "32" : "64") + "-bit float");
    }
    p += 8 + c.comm;
    ASSERT_EQ(id(out, p), "SSND");
    const uint32_t d = 2 * 7 * c.bits / 8;
    // The SSND body opens with two 4-byte fields, offset and block size, so its size is the sample
    // bytes plus 8. Both fields are zero and the samples start at p + 16.
    EXPECT_EQ(be32(out, p + 4), d + 8);
    EXPECT_EQ(be32(out, p + 8), 0u);
    EXPECT_EQ(be32(out, p + 12), 0u);
    // Each sample's bytes reversed.
    WavView view;
    ASSERT_TRUE(readWavView(wav.data(), wav.size(), view, error));
    const size_t width = c.bits / 8;
    // The index mirrors i inside its own sample: with a width of 3, output byte 3 is input byte 5,
    // byte 4 stays 4 and byte 5 is input byte 3.
    for (size_t i = 0; i < d; ++i) EXPECT_EQ(out[p + 16 + i], view.data[i / width * width + width - 1 - i % width]);
    // Our reader gives back the same samples.
    Audio back;
    ASSERT_TRUE(readAudioMemory(out.data(), out.size(), back, error)) << error;
    ASSERT_EQ(back.channels.size(), 2u);
    EXPECT_EQ(back.rate, 44100);
    for (int ch = 0; ch < 2; ++ch)
      for (uint64_t f = 0; f < 7; ++f) EXPECT_EQ(back.channels[ch][f], view.sample(f, ch));
  }
}

TEST(WriteAiff, OddLengthsArePaddedWheneverSomethingFollows) {
  const std::vector<uint8_t> wav = encoded(1, 3, kWavInt24);  // 9 sample bytes
  TagSet tags;
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(writeAiff(wav, tags, {}, out, error));
  // Form header 12, COMM 26, SSND header and fields 16, samples 9 and one pad byte: 64. The pad is
  // there even though SSND is the last chunk, and the FORM size counts it.
  EXPECT_EQ(out.size(), 12 + 26 + 16 + 9 + 1u);
  EXPECT_EQ(be32(out, 4), out.size() - 8);
  EXPECT_EQ(out.back(), 0);
  EXPECT_EQ(chunkIds(out), (std::vector<std::string>{"COMM", "SSND"}));

  tags.title = "Odd";
  tags.artist = "Even";
  tags.copyright = "(c) 2026 Rero";
  const std::vector<uint8_t> id3{'I', 'D', '3', 1, 2};
  ASSERT_TRUE(writeAiff(wav, tags, id3, out, error));
  EXPECT_EQ(be32(out, 4), out.size() - 8);
  EXPECT_EQ(chunkIds(out), (std::vector<std::string>{"COMM", "SSND", "NAME", "AUTH", "(c) ", "ID3 "}));
}

// A character outside ASCII becomes one question mark however many bytes its UTF-8 form has, so
// three bytes can shrink to one. Control characters and DEL become one each.
TEST(AiffTextChunk, Filtering) {
  const struct {
    std::string text;
    std::string kept;  // empty: no chunk
  } cases[] = {
      {"Caf\xC3\xA9", "Caf?"},
      {"\x01\x02\x7F", "???"},
      {"", ""},
      {"\xE2\x80\x94", "?"},
      {"Plain", "Plain"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    aiffTextChunk(out, "NAME", c.text);
    if (c.kept.empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(id(out, 0), "NAME");
    EXPECT_EQ(be32(out, 4), c.kept.size());
    EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 8 + c.kept.size()), c.kept);
    // The pad byte is in the file but not in the size field: "Plain" has size 5 and takes 8 + 5 +
    // 1 = 14 bytes.
    EXPECT_EQ(out.size(), 8 + c.kept.size() + c.kept.size() % 2);
  }
}

TEST(WriteAiff, Refusals) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(writeAiff({1, 2, 3}, TagSet{}, {}, out, error));
  EXPECT_EQ(error, "not a WAV file");

  std::vector<uint8_t> wav = encoded(1, 4, kWavInt16);
  WavView view;
  ASSERT_TRUE(readWavView(wav.data(), wav.size(), view, error));
  // The samples follow an 8-byte data header, and the bit depth is the last 2 bytes before that
  // header. The assertion below stops the test if another chunk lies between.
  const size_t bitsAt = static_cast<size_t>(view.data - wav.data()) - 8 - 2;  // last field of a 16-byte fmt body
  ASSERT_EQ(wav[bitsAt], 16);
  wav[bitsAt] = 8;
  // One channel of 8 bits makes 1-byte blocks. Both fields are changed so that the header agrees
  // with itself and the bit depth is what gets refused.
  wav[bitsAt - 2] = 1;  // block align
  EXPECT_FALSE(writeAiff(wav, TagSet{}, {}, out, error));
  EXPECT_EQ(error, "AIFF is written from 16 or 24-bit integer or 32 or 64-bit float samples");

  const std::vector<uint8_t> small = encoded(2, 100, kWavInt16);
  // 200 samples of 2 bytes make 400, so the FORM size is 12 + 26 + 16 + 400 - 8 = 446. It must
  // stay below the limit: 447 is accepted and 446 refused.
  ASSERT_TRUE(writeAiffWithLimit(small, TagSet{}, {}, out, error, 12 + 26 + 16 + 400 - 8 + 1));
  EXPECT_FALSE(writeAiffWithLimit(small, TagSet{}, {}, out, error, 12 + 26 + 16 + 400 - 8));
  EXPECT_EQ(error, "an AIFF file cannot hold more than 4 GB of audio: choose WAV (written as RF64 past 4 GB) or FLAC");
}

}  // namespace
}  // namespace zent::engine
