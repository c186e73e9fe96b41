// WAV re-wrapping (RIFF and RF64), the bext chunk, the read-back comparison
// and the fold-down matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/render/bext_chunk.h"
#include "engine/render/downmix.h"
#include "engine/render/read_back.h"
#include "engine/render/wav_delivery.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/render/test_wav.h"

namespace zent::engine {
namespace {

// Only the top byte needs the cast: as an int, a value of 128 or more shifted by 24 would run into
// the sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) { return le32(b, at) | uint64_t{le32(b, at + 4)} << 32; }
std::string id(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// A chunk of filler. Its size field holds the body alone; an odd body gets one more byte that the
// size leaves out, so a body of 7 takes 8 + 8 = 16 bytes.
Chunk chunk(const char* code, size_t body) {
  Chunk c;
  appendFourCC(c, code);
  appendLe32(c, static_cast<uint32_t>(body));
  c.insert(c.end(), body + (body & 1), 'x');
  return c;
}

TEST(RewrapWav, OddDataIsPaddedOnlyBeforeTrailingChunks) {
  const std::vector<uint8_t> wav = encoded(1, 3, kWavInt24);  // 9 data bytes
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(rewrapWav(wav, {}, {}, out, error)) << error;
  // With nothing after the data, the 9 bytes stay unpadded and the file comes back byte for byte.
  EXPECT_EQ(out, wav);
  ASSERT_TRUE(rewrapWav(wav, {}, {chunk("LIST", 4)}, out, error));
  // One padding byte puts the next chunk on an even offset, then come 8 bytes of header and 4 of
  // body.
  EXPECT_EQ(out.size(), wav.size() + 1 + 12);
  EXPECT_EQ(out[wav.size()], 0);
  EXPECT_EQ(id(out, wav.size() + 1), "LIST");
  EXPECT_EQ(le32(out, 4), out.size() - 8);
}

// The RIFF header ends at 12, "bext" takes 16 bytes and "fmt " 24, so "fact" is expected at 52.
TEST(RewrapWav, LeadingChunkSitsBeforeFmtAndFactIsKept) {
  const std::vector<uint8_t> wav = encoded(2, 10, kWavFloat32);
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(rewrapWav(wav, {chunk("bext", 7)}, {}, out, error));
  EXPECT_EQ(id(out, 12), "bext");
  EXPECT_EQ(id(out, 12 + 16), "fmt ");
  EXPECT_EQ(id(out, 12 + 16 + 24), "fact");
  Audio back;
  ASSERT_TRUE(readAudioMemory(out.data(), out.size(), back, error)) << error;
  EXPECT_TRUE(compareReadBack(wav, back, error)) << error;
}

// The RF64 decision on small data: a limit just below the re-wrapped size.
TEST(RewrapWav, BecomesRf64WhenTheSizeReachesTheLimit) {
  const std::vector<uint8_t> wav = encoded(2, 101, kWavInt24);
  std::vector<uint8_t> riff, rf64;
  std::string error;
  ASSERT_TRUE(rewrapWav(wav, {chunk("bext", 20)}, {}, riff, error));
  // The size field of an ordinary re-wrap serves as the limit, so the test finds the exact edge
  // without gigabytes of data: one above it stays RIFF, equal to it turns RF64.
  const uint64_t riffSize = le32(riff, 4);
  ASSERT_TRUE(rewrapWavWithLimit(wav, {chunk("bext", 20)}, {}, rf64, error, riffSize + 1));
  EXPECT_EQ(id(rf64, 0), "RIFF");
  ASSERT_TRUE(rewrapWavWithLimit(wav, {chunk("bext", 20)}, {}, rf64, error, riffSize));
  EXPECT_EQ(id(rf64, 0), "RF64");
  // The 32-bit field is only a marker in RF64; the true size stands in ds64.
  EXPECT_EQ(le32(rf64, 4), 0xFFFFFFFFu);
  EXPECT_EQ(id(rf64, 12), "ds64");
  // The ds64 body starts at 20 with the RIFF size, the data size (101 frames of 6 bytes) and the
  // frame count, 8 bytes each. The chunk ends at 48, where "bext" follows.
  EXPECT_EQ(le64(rf64, 20), rf64.size() - 8);
  EXPECT_EQ(le64(rf64, 28), 101u * 6);
  EXPECT_EQ(le64(rf64, 36), 101u);
  EXPECT_EQ(id(rf64, 48), "bext");
  Audio back;
  ASSERT_TRUE(readAudioMemory(rf64.data(), rf64.size(), back, error)) << error;
  EXPECT_TRUE(compareReadBack(wav, back, error)) << error;
  // An RF64 input stays RF64 whatever its size; its ds64 is made afresh.
  std::vector<uint8_t> again;
  ASSERT_TRUE(rewrapWav(rf64, {}, {}, again, error));
  EXPECT_EQ(id(again, 0), "RF64");
  EXPECT_EQ(le64(again, 20), again.size() - 8);
}

// Three kinds of damage, each with its own message: a foreign file id, data shorter than its size
// field says, and a file that ends right after the "fmt " chunk's header.
TEST(RewrapWav, RefusesBrokenInput) {
  std::vector<uint8_t> wav = encoded(1, 4, kWavInt16);
  std::vector<uint8_t> out;
  std::string error;
  std::vector<uint8_t> bw64 = wav;
  std::memcpy(bw64.data(), "BW64", 4);
  EXPECT_FALSE(rewrapWav(bw64, {}, {}, out, error));
  EXPECT_EQ(error, "not a WAV file");
  std::vector<uint8_t> cut(wav.begin(), wav.end() - 2);
  EXPECT_FALSE(rewrapWav(cut, {}, {}, out, error));
  EXPECT_EQ(error, "the WAV's data runs past its end");
  std::vector<uint8_t> header(wav.begin(), wav.begin() + 20);
  EXPECT_FALSE(rewrapWav(header, {}, {}, out, error));
  EXPECT_EQ(error, "a WAV chunk runs past its end");
}

TEST(BextChunk, LayoutAndFields) {
  BroadcastTags tags;
  // The accented letter is two bytes in UTF-8 but must become a single "?". With 300 more letters
  // the text overruns its 256 bytes and has to be cut before the next field.
  tags.description = std::string("caf\xc3\xa9") + std::string(300, 'a');
  LoudnessReport after;
  // Levels are stored in hundredths as 16-bit integers. -14.004 rounds to -1400 and -0.125 to -13,
  // away from zero. Minus infinity becomes 0x7FFF, the mark for no value, so 400 is held to 32766,
  // one below it.
  after.integrated = -14.004;
  after.range = -0.125;
  after.truePeak = -std::numeric_limits<double>::infinity();
  after.momentaryMax = 400;
  after.shortTermMax = -1.0;
  const std::string encoder = "Rero Rodadu 1.0.1";
  const std::vector<uint8_t> c = buildBextChunk(tags, after, 48000, 24, 2, encoder, 1700000000);
  EXPECT_EQ(id(c, 0), "bext");
  // 602 bytes of fixed fields plus 49 of coding history. 651 is odd, so the chunk ends with a
  // padding byte that the size does not count.
  EXPECT_EQ(le32(c, 4), 651u);
  EXPECT_EQ(c.size(), 8u + 651 + 1);
  EXPECT_EQ(std::string(c.begin() + 8, c.begin() + 13), "caf?a");
  EXPECT_EQ(std::string(c.begin() + 8 + 256, c.begin() + 8 + 267), "Rero Rodadu");
  EXPECT_EQ(std::string(c.begin() + 8 + 288, c.begin() + 8 + 297), "CVRS44WE8");
  EXPECT_EQ(c[8 + 320 + 4], '-');
  // Offsets count from the chunk's body, hence the 8. The cast to 16 bits brings back the sign.
  auto field = [&](size_t at) { return static_cast<int16_t>(c[8 + at] | c[8 + at + 1] << 8); };
  EXPECT_EQ(field(346), 2);
  EXPECT_EQ(field(412), -1400);
  EXPECT_EQ(field(414), -13);
  EXPECT_EQ(field(416), 0x7FFF);
  EXPECT_EQ(field(418), 32766);
  EXPECT_EQ(field(420), -100);
  EXPECT_EQ(std::string(c.begin() + 8 + 602, c.begin() + 8 + 651),
            "A=PCM,F=48000,W=24,M=stereo,T=Rero Rodadu 1.0.1\r\n");
}

TEST(ReadBack, ReportsShapeAndFirstDifference) {
  const std::vector<uint8_t> wav = encoded(2, 20, kWavInt24);
  Audio back;
  std::string error;
  ASSERT_TRUE(readAudioMemory(wav.data(), wav.size(), back, error));
  EXPECT_TRUE(compareReadBack(wav, back, error));
  Audio changed = back;
  // One step of a 24-bit sample, the smallest difference the comparison has to find.
  changed.channels[1][10] += 1.0 / 8388608;
  EXPECT_FALSE(compareReadBack(wav, changed, error));
  // Only the start of the message, the place of the difference, is fixed here; the rest may
  // change.
  EXPECT_EQ(error.rfind("frame 10, channel 1: ", 0), 0u) << error;
  Audio shorter = back;
  for (auto& c : shorter.channels) c.pop_back();
  EXPECT_FALSE(compareReadBack(wav, shorter, error));
  EXPECT_EQ(error, "2 channels of 19 frames read back, where 2 of 20 were written");
  Audio negativeZero = back;
  for (auto& c : negativeZero.channels)
    for (double& x : c)
      if (x == 0.0) x = -0.0;
  EXPECT_TRUE(compareReadBack(wav, negativeZero, error));
}

// Gains are laid out input by input, so input i to output o of an n-channel fold is at i * n + o.
// The last inputs of the 12-channel bed are lowered twice, by h and again by h.
TEST(DownmixMatrix, StereoGainsOfTheBeds) {
  const double h = 0.7071067811865476;
  // Multiplied out rather than written as 0.5, because the comparisons are exact and the product
  // of the rounded h need not be 0.5 to the last bit.
  const double q = h * h;
  struct Case {
    int32_t n;
    std::vector<double> leftRight;  // per input: left, right
  };
  const Case cases[] = {
      {3, {1, 0, 0, 1, h, h}},
      {4, {1, 0, 0, 1, h, h, 0, 0}},
      {5, {1, 0, 0, 1, h, h, 0, 0, h, 0}},
      {6, {1, 0, 0, 1, h, h, 0, 0, h, 0, 0, h}},
      {7, {1, 0, 0, 1, h, h, 0, 0, h, 0, 0, h, 0, 0}},
      {8, {1, 0, 0, 1, h, h, 0, 0, h, 0, 0, h, h, 0, 0, h}},
      {12, {1, 0, 0, 1, h, h, 0, 0, h, 0, 0, h, h, 0, 0, h, h, 0, 0, h, q, 0, 0, q}},
  };
  for (const Case& c : cases) {
    std::vector<double> m;
    ASSERT_TRUE(downmixMatrix(c.n, 2, m)) << c.n;
    EXPECT_EQ(m, c.leftRight) << c.n;
  }
  std::vector<double> m;
  EXPECT_FALSE(downmixMatrix(16, 8, m));
  EXPECT_FALSE(downmixMatrix(2, 6, m));
  EXPECT_FALSE(downmixMatrix(6, 4, m));
  // A refused pair must leave no gain behind, so a caller that used the matrix anyway would get
  // silence.
  for (double g : m) EXPECT_EQ(g, 0.0);
  ASSERT_TRUE(downmixMatrix(12, 8, m));
  EXPECT_EQ(m[10 * 8 + 6], h);
  ASSERT_TRUE(downmixMatrix(7, 6, m));
  EXPECT_EQ(m[6 * 6 + 4], h);
  ASSERT_TRUE(downmixMatrix(12, 6, m));
  // Input 10 goes to output 4 at q here, but into 8 channels at h alone: the step from 8 to 6
  // lowers it once more.
  EXPECT_EQ(m[10 * 6 + 4], q);
  EXPECT_EQ(m[8 * 6 + 0], h);
}

}  // namespace
}  // namespace zent::engine
