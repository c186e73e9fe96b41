/*
 * Checks AudioFileReader against WAV and AIFF files that are built in memory and written to a
 * temporary directory. The Piecewise test fills a file of each listed format with random samples,
 * reads it whole with readAudioFile, then reads it again in uneven pieces as double and as float
 * and compares the values. ReaderEdges opens one small stereo file before each of its tests, which
 * then try ranges, channel counts, shrinking, reopening and moving. The ReaderOpen tests check
 * what open makes of the header and of the data behind it.
 */
#include "shared/audio/audio_file_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "shared/audio/audio_read.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

using test::ChunkFile;
using Bytes8 = std::vector<uint8_t>;

// A linear congruential generator, so a seed gives the same bytes on every run. The top byte of
// the state is used because the low bits of such a generator repeat after short periods.
Bytes8 randomBytes(size_t count, uint32_t seed) {
  Bytes8 b(count);
  uint32_t s = seed;
  for (auto& x : b) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<uint8_t>(s >> 24);
  }
  return b;
}

struct FormatCase {
  const char* name;
  int channels;
  int bytesPerSample;
  uint64_t frames;
  // True when a float holds every decoded value exactly. Its 24-bit significand is enough for
  // 24-bit integers but not for 32-bit integers or doubles in general.
  bool floatExact;
  // Takes the frame count as well because AIFF states it in the COMM chunk; the WAV builders
  // ignore it.
  std::function<Bytes8(const Bytes8& samples, uint64_t frames)> build;
};

std::function<Bytes8(const Bytes8&, uint64_t)> wav(uint16_t tag, int channels, int bits) {
  return [=](const Bytes8& samples, uint64_t) {
    // The three-byte LIST chunk makes the reader step over an unknown chunk of odd size, with its
    // pad byte, before it reaches the format.
    return ChunkFile::wav().chunk("LIST", {1, 2, 3}).chunk("fmt ", test::wavFormat(tag, channels, 44100, bits)).chunk("data", samples).bytes;
  };
}

// A null compression builds plain AIFF, any other value AIFC. The lambda keeps the pointer and not
// the text, so the string must outlive the returned function, as a literal does. The offset of 3
// passed to ssnd puts filler before the samples that the reader has to skip.
std::function<Bytes8(const Bytes8&, uint64_t)> aiff(const char* compression, int channels, int bits) {
  return [=](const Bytes8& samples, uint64_t frames) {
    return ChunkFile::aiff(compression ? "AIFC" : "AIFF")
        .chunk("COMM", test::aiffComm(channels, static_cast<uint32_t>(frames), bits, 44100, compression))
        .chunk("SSND", test::ssnd(samples, 3))
        .bytes;
  };
}

const FormatCase kFormats[] = {
    {"Wav8", 3, 1, 3001, true, wav(1, 3, 8)},
    {"Wav16Long", 2, 2, 300001, true, wav(1, 2, 16)},
    {"Wav24", 3, 3, 3001, true, wav(1, 3, 24)},
    {"Wav32", 3, 4, 3001, false, wav(1, 3, 32)},
    {"WavFloat32", 3, 4, 3001, true, wav(3, 3, 32)},
    {"WavFloat64", 3, 8, 50001, false, wav(3, 3, 64)},
    {"WavAlaw", 3, 1, 3001, true, wav(6, 3, 8)},
    {"WavMulaw", 3, 1, 3001, true, wav(7, 3, 8)},
    {"WavExtensible24", 3, 3, 3001, true,
     [](const Bytes8& samples, uint64_t) {
       return ChunkFile::wav().chunk("fmt ", test::wavFormatExtensible(1, 3, 48000, 24, 0x7)).chunk("data", samples).bytes;
     }},
    {"Rf64Float32", 3, 4, 3001, true,
     [](const Bytes8& samples, uint64_t) {
       // The 32-bit size fields hold 0xFFFFFFFF, which in RF64 refers the reader to the ds64
       // chunk. The data size there is 3001 * 3 * 4 = 36012 bytes.
       return ChunkFile::wav("RF64", 0xFFFFFFFF)
           .chunk("ds64", test::ds64(0, samples.size(), 3001))
           .chunk("fmt ", test::wavFormat(3, 3, 48000, 32))
           .chunk("data", samples, 0xFFFFFFFF)
           .bytes;
     }},
    {"Aiff8", 3, 1, 3001, true, aiff(nullptr, 3, 8)},
    {"Aiff16", 3, 2, 3001, true, aiff(nullptr, 3, 16)},
    {"Aiff24", 3, 3, 3001, true, aiff(nullptr, 3, 24)},
    {"Aiff32", 3, 4, 3001, false, aiff(nullptr, 3, 32)},
    {"AifcSowt", 3, 2, 3001, true, aiff("sowt", 3, 16)},
    {"AifcIn24", 3, 3, 3001, true, aiff("in24", 3, 24)},
    {"AifcFloat32", 3, 4, 3001, true, aiff("fl32", 3, 32)},
    {"AifcFloat64", 3, 8, 3001, false, aiff("fl64", 3, 64)},
};

// NaN compares unequal to itself, and random bytes read as floating point can be NaN, so two NaNs
// count as the same value.
bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

class Piecewise : public testing::TestWithParam<FormatCase> {};

// The whole-file read is the reference: doubles must equal it, and floats must equal it after
// narrowing.
TEST_P(Piecewise, PiecesEqualTheWholeFileRead) {
  const FormatCase& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.path("file");
  test::writeFile(path, c.build(randomBytes(c.frames * c.channels * c.bytesPerSample, 5), c.frames));

  Audio whole;
  std::string error;
  ASSERT_TRUE(readAudioFile(path, whole, error)) << error;
  // The comparison below indexes the whole read by c.frames, so a different length has to stop the
  // test here.
  ASSERT_EQ(whole.frames(), c.frames);

  AudioFileReader reader;
  ASSERT_TRUE(reader.open(path, error)) << error;
  EXPECT_EQ(reader.channels(), c.channels);
  EXPECT_EQ(reader.frames(), c.frames);
  EXPECT_EQ(reader.frameBytes(), c.channels * c.bytesPerSample);
  EXPECT_EQ(reader.rate(), whole.rate);
  EXPECT_EQ(reader.isFloatExact(), c.floatExact);

  // Frames that no piece writes keep -7, which lies outside the range the integer formats decode
  // to, so a gap shows up in the comparison.
  std::vector<std::vector<double>> d(c.channels, std::vector<double>(c.frames, -7.0));
  std::vector<std::vector<float>> f(c.channels, std::vector<float>(c.frames, -7.0f));
  // Odd pieces at odd positions, the last one reaching the end.
  const uint64_t pieces[] = {1, 7, 333, 4099, 65537};
  uint64_t at = 0;
  for (size_t k = 0; at < c.frames; ++k) {
    // The last piece is cut to what is left: 3001 frames are read as 1, 7, 333 and 2660.
    const uint64_t n = std::min(pieces[k % 5], c.frames - at);
    // Three pointers match the largest channel count in kFormats; a format with more channels
    // needs larger arrays.
    double* dp[3];
    float* fp[3];
    for (int ch = 0; ch < c.channels; ++ch) {
      // A read fills its output from the start of each pointer, so the pointers are moved on to
      // the piece's position.
      dp[ch] = d[ch].data() + at;
      fp[ch] = f[ch].data() + at;
    }
    ASSERT_TRUE(reader.readDouble(at, n, dp, c.channels, error)) << error;
    ASSERT_TRUE(reader.readFloat(at, n, fp, c.channels, error)) << error;
    at += n;
  }
  for (int ch = 0; ch < c.channels; ++ch) {
    for (uint64_t i = 0; i < c.frames; ++i) {
      ASSERT_TRUE(sameValue(d[ch][i], whole.channels[ch][i])) << "channel " << ch << " frame " << i;
      const float expected = static_cast<float>(whole.channels[ch][i]);
      ASSERT_TRUE(sameValue(f[ch][i], expected)) << "channel " << ch << " frame " << i;
      // Widening the float again shows that nothing was lost. NaN is left out because ASSERT_EQ
      // would fail on it.
      if (c.floatExact && !std::isnan(expected)) {
        ASSERT_EQ(static_cast<double>(f[ch][i]), whole.channels[ch][i]);
      }
    }
  }
}

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, Piecewise, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The file has ten stereo 16-bit frames: frame k, from 0, holds 100 * (k + 1) on the left and its
// negative on the right.
class ReaderEdges : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("stereo.wav");
    Bytes8 samples;
    for (int i = 1; i <= 10; ++i) {
      test::appendLe(samples, static_cast<uint16_t>(i * 100), 2);
      // The cast wraps to two's complement: -100 becomes 0xFF9C and is stored as 9C FF.
      test::appendLe(samples, static_cast<uint16_t>(-i * 100), 2);
    }
    test::writeFile(path_, ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 2, 44100, 16)).chunk("data", samples).bytes);
    std::string error;
    ASSERT_TRUE(reader_.open(path_, error)) << error;
  }
  test::TempDir dir_;
  std::string path_;
  AudioFileReader reader_;
};

TEST_F(ReaderEdges, RangesAtAndPastTheEnd) {
  double left = 0, right = 0;
  double* out[2] = {&left, &right};
  std::string error;
  EXPECT_TRUE(reader_.readDouble(9, 1, out, 2, error));
  EXPECT_EQ(left, 1000 / 32768.0);
  EXPECT_EQ(right, -1000 / 32768.0);
  // An empty read is allowed exactly at the end, but not from a start beyond it.
  EXPECT_TRUE(reader_.readDouble(10, 0, out, 2, error));
  EXPECT_FALSE(reader_.readDouble(11, 0, out, 2, error));
  EXPECT_EQ(error, "frames past the end of the file");
  // Cleared so that the next check sees the message of its own call.
  error.clear();
  EXPECT_FALSE(reader_.readDouble(5, 6, out, 2, error));
  EXPECT_EQ(error, "frames past the end of the file");
  // 1 + ~0ull wraps to 0, so a range check that simply adds start and count would let this
  // through.
  EXPECT_FALSE(reader_.readDouble(1, ~0ull, out, 2, error));
  // More outputs than the file has channels are refused, and so is a negative count.
  EXPECT_FALSE(reader_.readDouble(0, 1, out, 3, error));
  EXPECT_FALSE(reader_.readDouble(0, 1, out, -1, error));
}

// The left channel is taken alone, not mixed: left and right are opposite here, so a mix would
// give 0 at frame 3 instead of 400.
TEST_F(ReaderEdges, OneOutputChannelReadsTheLeft) {
  std::vector<float> left(10);
  float* out[1] = {left.data()};
  std::string error;
  ASSERT_TRUE(reader_.readFloat(0, 10, out, 1, error)) << error;
  EXPECT_EQ(left[3], static_cast<float>(400 / 32768.0));
}

TEST_F(ReaderEdges, ShrunkFileFailsToRead) {
  // Rewrites the file under the open reader. The header took 44 bytes, so 50 bytes leave 6 where
  // the ten frames need 40.
  test::writeFile(path_, Bytes8(50, 0));
  double samples[2][10];
  double* out[2] = {samples[0], samples[1]};
  std::string error;
  EXPECT_FALSE(reader_.readDouble(0, 10, out, 2, error));
  EXPECT_EQ(error, "the audio could not be read");
}

TEST_F(ReaderEdges, ReopenAndMove) {
  std::string error;
  EXPECT_FALSE(reader_.open(dir_.path("missing.wav"), error));
  EXPECT_EQ(error, "cannot open " + dir_.path("missing.wav") + ": no such file or directory");
  // A failed open lets go of the file that was open before, and the same reader can then open
  // another.
  EXPECT_EQ(reader_.frames(), 0u);
  ASSERT_TRUE(reader_.open(path_, error));
  // The moved-to reader takes over the open file without opening it again.
  AudioFileReader moved(std::move(reader_));
  EXPECT_EQ(moved.frames(), 10u);
  const std::string text = dir_.path("text.wav");
  test::writeFile(text, Bytes8(64, 'x'));
  EXPECT_FALSE(moved.open(text, error));
  EXPECT_EQ(error, text + ": not a WAV or AIFF file");
  EXPECT_EQ(moved.channels(), 0);
}

TEST(ReaderOpen, SixtyFiveChannelsAreRefused) {
  test::TempDir dir;
  const std::string path = dir.path("wide.wav");
  // 260 bytes are two full frames of 65 channels, so the channel count is the only ground for
  // refusal.
  test::writeFile(path, ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 65, 48000, 16)).chunk("data", Bytes8(260, 0)).bytes);
  AudioFileReader reader;
  std::string error;
  EXPECT_FALSE(reader.open(path, error));
  EXPECT_EQ(error, path + ": more than 64 channels");
  EXPECT_EQ(reader.frames(), 0u);
}

TEST(ReaderOpen, ZeroSizeDataRunsToTheEnd) {
  test::TempDir dir;
  const std::string path = dir.path("open-ended.wav");
  // Seven frames of 4 bytes and 3 bytes over. The chunk is written without padding, since a pad
  // byte would make 32 bytes and so an eighth frame.
  Bytes8 samples(4 * 7 + 3, 0x11);
  test::writeFile(path, ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 2, 48000, 16)).chunk("data", samples, 0, false).bytes);
  AudioFileReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(path, error)) << error;
  EXPECT_EQ(reader.frames(), 7u);
}

// Data that ends before the header's size, runs to the end under a header
// that gives none, or stops inside a frame is cut short.
TEST(ReaderOpen, CutShortComparesTheHeaderWithTheData) {
  const Bytes8 partial(4 * 7 + 3, 0x11);
  // A case can be cut even when both counts agree: 31 declared bytes make 7 whole frames, and the
  // 3 bytes over mark the cut. A data size of zero gives 0 declared frames.
  const struct {
    const char* name;
    Bytes8 bytes;
    CutShort expected;
  } cases[] = {
      {"whole WAV", test::cutShortFile(false, 1, 100, 100), {false, 0, 100}},
      {"WAV cut short", test::cutShortFile(false, 1, 100, 40), {true, 100, 40}},
      {"AIFF cut short", test::cutShortFile(true, 2, 100, 33), {true, 100, 33}},
      {"whole AIFF", test::cutShortFile(true, 2, 33, 33), {false, 0, 33}},
      {"zero-size data to the end",
       ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 2, 48000, 16)).chunk("data", partial, 0, false).bytes,
       {true, 0, 7}},
      {"data ending inside a frame",
       ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 2, 48000, 16)).chunk("data", partial).bytes,
       {true, 7, 7}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(dir.path("f"), c.bytes);
    AudioFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(dir.path("f"), error)) << error;
    const CutShort cut = reader.cutShort();
    EXPECT_EQ(cut.cut, c.expected.cut);
    EXPECT_EQ(cut.declaredFrames, c.expected.declaredFrames);
    EXPECT_EQ(cut.frames, c.expected.frames);
    EXPECT_EQ(reader.frames(), c.expected.frames);
  }
}

}  // namespace
}  // namespace zent::engine
