/*
 * Checks WAV output down to the byte. Small records are encoded in memory, taken apart again by
 * the little-endian readers below, and compared with fixed samples, header fields and error texts.
 * Sizes too large to hold are covered by planning the layout and building the header alone. The
 * file tests then write to real folders, pipes and links, and use child processes to see what a
 * failed or killed write leaves behind. Where sox or ffprobe is installed, it must agree with the
 * files too.
 */
#include "engine/foundations/audio/wav_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "engine/foundations/audio/pcm_encoder.h"
#include "engine/foundations/audio/replacing_file.h"
#include "shared/audio/audio_read.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

using Bytes8 = std::vector<uint8_t>;

Audio record(int32_t rate, std::vector<std::vector<double>> channels, uint32_t mask = 0) {
  Audio a;
  a.rate = rate;
  a.channels = std::move(channels);
  a.channelMask = mask;
  return a;
}

// A refusal fails the calling test without stopping it, and whatever is in the output is still
// returned. By default there is no dither, so results depend on the samples alone.
Bytes8 encode(const Audio& audio, int32_t format, int32_t dither = kNoDither, uint32_t seed = 0) {
  Bytes8 out;
  std::string error;
  EXPECT_TRUE(encodeWav(audio, format, dither, seed, out, error)) << error;
  return out;
}

uint32_t le32At(const Bytes8& b, size_t at) {
  // The top byte is widened to unsigned before its shift: a byte promotes to int, and 0x80 or more
  // moved up by 24 would run into the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t le16At(const Bytes8& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
std::string tagAt(const Bytes8& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// The signed integers of a plain integer file (header of 44 bytes).
std::vector<int32_t> integerSamples(const Bytes8& file, int bytes) {
  std::vector<int32_t> v;
  for (size_t at = 44; at + bytes <= file.size(); at += bytes) {
    uint32_t u = 0;
    for (int i = 0; i < bytes; ++i) u |= static_cast<uint32_t>(file[at + i]) << (8 * i);
    // Moves the sample's own sign bit to bit 31 and back down, so that the arithmetic shift
    // extends it. For three bytes the shift is 8: 0x800000 becomes 0x80000000 and then -0x800000.
    const int shift = 32 - 8 * bytes;
    v.push_back(static_cast<int32_t>(u << shift) >> shift);
  }
  return v;
}

TEST(IntegerEncoding, ValuesWithoutDither) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> in = {1.0, -1.0, 0.5 / 32768, -0.5 / 32768, nan, inf, -inf, 2.0, -3.0, 1.5 / 32768};
  // Halves round up, towards positive infinity: 0.5 gives 1 but -0.5 gives 0. Full scale, 1.0,
  // would be 32768 and clips to 32767. NaN and both infinities become 0, while finite values out
  // of range clip to the nearest end.
  EXPECT_EQ(integerSamples(encode(record(44100, {in}), kWavInt16), 2),
            (std::vector<int32_t>{32767, -32768, 1, 0, 0, 0, 0, 32767, -32768, 2}));
  // Either side of a half step, below zero, and finite values far beyond full scale.
  const std::vector<double> near = {std::nextafter(0.5, 0.0) / 32768, std::nextafter(0.5, 1.0) / 32768,
                                    -1.5 / 32768, std::nextafter(-1.5, -2.0) / 32768, -0.25 / 32768,
                                    2.5 / 32768, 1e300, -1e300, 32766.5 / 32768};
  // The first value catches rounding by adding 0.5 and taking the floor: just below 0.5, that sum
  // itself rounds to 1.0 in double and would give 1 instead of 0. The huge values must clip rather
  // than wrap.
  EXPECT_EQ(integerSamples(encode(record(44100, {near}), kWavInt16), 2),
            (std::vector<int32_t>{0, 1, -1, -2, 0, 3, 32767, -32768, 32767}));
  const auto wide = encode(record(44100, {{1.0, -1.0, 1.0 / 8388608}}), kWavInt24);
  EXPECT_EQ(integerSamples(wide, 3), (std::vector<int32_t>{0x7FFFFF, -0x800000, 1}));
  // The same three samples as raw bytes, lowest byte first, so the check does not depend on the
  // decoding helper.
  EXPECT_EQ(Bytes8(wide.begin() + 44, wide.end()), (Bytes8{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00}));
}

TEST(IntegerEncoding, TriangularDitherFollowsTheGenerator) {
  DitherGenerator generator(1);
  // These draws are those of a 32-bit xorshift with shifts 13, 17 and 5. From state 1 the first
  // step gives 8193, the second leaves it, and the third gives 8193 ^ 262176 = 270369.
  EXPECT_EQ(generator.next(), 270369u);
  EXPECT_EQ(generator.next(), 67634689u);
  EXPECT_EQ(generator.next(), 2647435461u);
  // Worked through by hand from those draws: v = ((r1/2^32 + u) + r2/2^32) - 1, rounded half up.
  const std::vector<double> in = {0.0, 0.3 / 32768, -0.7 / 32768, 1.5 / 32768, 0.49 / 32768, -1.0, 1.0};
  // Each sample uses two draws. For the first, 270369/2^32 + 67634689/2^32 - 1 is about -0.984,
  // which rounds to -1. Adding or skipping a draw anywhere would shift all later samples.
  EXPECT_EQ(integerSamples(encode(record(44100, {in}), kWavInt16, kTriangularDither, 1), 2),
            (std::vector<int32_t>{-1, 0, -1, 1, 1, -32768, 32767}));
}

TEST(IntegerEncoding, NoiseShapingFollowsTheErrorFeedback) {
  // Two taps (-1.5, 0.8) at 32000 Hz, stereo, one generator across channels.
  const Audio audio = record(32000, {{0.1 / 32768, 0.0, 3.3 / 32768, -0.2 / 32768, 0.0, 0.9 / 32768},
                                     {-2.6 / 32768, 0.0, 0.45 / 32768, 7.5 / 32768, 0.0, -0.9 / 32768}});
  // The expected list is interleaved, left then right. The left inputs of 0.1, 0, 3.3, -0.2, 0 and
  // 0.9 steps come out as 0, 0, 4, -2, 1 and 1.
  EXPECT_EQ(integerSamples(encode(audio, kWavInt16, kShapedDither, 12345), 2),
            (std::vector<int32_t>{0, -2, 0, 0, 4, -1, -2, 9, 1, 0, 1, -2}));
  // Seed 0 starts at 0x9e3779b9; 24 bits scale by 2^23.
  EXPECT_EQ(integerSamples(encode(audio, kWavInt24, kShapedDither, 0), 3),
            (std::vector<int32_t>{26, -666, 0, 1, 845, 114, -52, 1920, 0, 1, 232, -232}));
  // An xorshift state of zero would yield zero forever, so seed 0 has to be replaced, and it then
  // gives the same bytes as naming the replacement directly.
  EXPECT_EQ(encode(audio, kWavInt24, kShapedDither, 0), encode(audio, kWavInt24, kShapedDither, 0x9e3779b9));
}

TEST(IntegerEncoding, DitheredSilenceIsOneStepAtMostAndReproducible) {
  const Audio silence = record(48000, {std::vector<double>(4000, 0.0), std::vector<double>(4000, 0.0)});
  const auto first = encode(silence, kWavInt16, kTriangularDither, 77);
  // The sum of two draws minus one lies from -1 up to but not including 1, so a zero sample can
  // round only to -1, 0 or 1.
  for (int32_t q : integerSamples(first, 2)) ASSERT_TRUE(q >= -1 && q <= 1) << q;
  EXPECT_EQ(first, encode(silence, kWavInt16, kTriangularDither, 77));
  EXPECT_NE(first, encode(silence, kWavInt16, kTriangularDither, 78));
}

TEST(NoiseShaping, CoefficientSetsByRate) {
  EXPECT_EQ(noiseShapingCoefficients(48000).size(), 12u);
  EXPECT_EQ(noiseShapingCoefficients(48000)[0], -2.3724884121900187);
  EXPECT_EQ(noiseShapingCoefficients(44100).size(), 12u);
  EXPECT_EQ(noiseShapingCoefficients(44100)[11], -0.032283763049546214);
  EXPECT_EQ(noiseShapingCoefficients(32000), (std::vector<double>{-1.5, 0.8}));
  // The last rate below the four-tap range. It gets the same number of taps as 32000 Hz, so the
  // count does not simply rise with the rate.
  EXPECT_EQ(noiseShapingCoefficients(79999).size(), 2u);
  for (int32_t rate : {80000, 96000, 192000}) {
    const auto c = noiseShapingCoefficients(rate);
    ASSERT_EQ(c.size(), 4u);
    // With the leading 1 the filter reads 1, c0, c1, c0, 1. This symmetry is what a product of two
    // notches with zeros on the unit circle gives, one for each frequency tested below.
    EXPECT_EQ(c[0], c[2]);
    EXPECT_EQ(c[3], 1.0);
    // The noise transfer vanishes at 4 kHz and 14 kHz.
    for (double f : {4000.0, 14000.0}) {
      const double w = 2 * M_PI * f / rate;
      double re = 1.0, im = 0.0;
      // Sums 1 + c[k] * e^(-iw(k+1)), the filter's response at this frequency, with real and
      // imaginary parts kept apart. The tolerance allows for rounding in the coefficients and the
      // sums.
      for (size_t k = 0; k < 4; ++k) {
        re += c[k] * std::cos(w * (k + 1));
        im -= c[k] * std::sin(w * (k + 1));
      }
      EXPECT_LT(std::hypot(re, im), 1e-9) << rate << " Hz at " << f;
    }
  }
}

// Each frame holds every channel's sample in file order, over more frames
// than the writer lays in at once, for both float widths and the 7.1 order.
TEST(FloatEncoding, FramesInterleaveInFileOrder) {
  struct Case {
    int32_t format;
    size_t channels;
    uint32_t mask;
    // For each position within a frame of the file, the index of the record channel expected
    // there.
    std::vector<size_t> recordOfPosition;
  };
  const Case cases[] = {
      {kWavFloat64, 2, 0, {0, 1}},
      {kWavFloat32, 2, 0, {0, 1}},
      {kWavFloat64, 8, 0x63F, {0, 1, 2, 3, 6, 7, 4, 5}},
      {kWavFloat32, 3, 0, {0, 1, 2}},
  };
  const size_t frames = 1300;
  for (const Case& c : cases) {
    std::vector<std::vector<double>> channels(c.channels);
    // Each value names its channel and frame, since frames stay below 10000: channel 2, frame 5
    // holds 20005.25. All of them fit a float exactly, so both widths can be compared with
    // equality.
    for (size_t k = 0; k < c.channels; ++k)
      for (size_t i = 0; i < frames; ++i) channels[k].push_back(static_cast<double>(k * 10000 + i) + 0.25);
    const auto file = encode(record(48000, channels, c.mask), c.format);
    const size_t bytes = c.format == kWavFloat64 ? 8 : 4;
    ASSERT_GE(file.size(), frames * c.channels * bytes);
    // Counted back from the end, because the header's length varies with the mask and format. This
    // relies on the samples being the last thing in the file.
    size_t at = file.size() - frames * c.channels * bytes;
    // Mismatches are counted and reported once for each case instead of flooding the log with one
    // failure for every sample.
    size_t wrong = 0;
    for (size_t i = 0; i < frames; ++i) {
      for (size_t k = 0; k < c.channels; ++k, at += bytes) {
        double value;
        if (bytes == 8) {
          uint64_t u = 0;
          for (size_t b = 0; b < 8; ++b) u |= static_cast<uint64_t>(file[at + b]) << (8 * b);
          std::memcpy(&value, &u, 8);
        } else {
          const uint32_t u = le32At(file, at);
          float single;
          std::memcpy(&single, &u, 4);
          value = single;
        }
        if (value != channels[c.recordOfPosition[k]][i]) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << c.channels << " channels, format " << c.format;
  }
}

TEST(FloatEncoding, DitherDoesNotTouchFloats) {
  // Two of the samples lie beyond full scale, where integer formats would clip.
  const Audio audio = record(48000, {{0.1, -1.5, 3.0}});
  EXPECT_EQ(encode(audio, kWavFloat32, kShapedDither, 5), encode(audio, kWavFloat32, kNoDither, 5));
  EXPECT_EQ(encode(audio, kWavFloat64, kShapedDither, 5), encode(audio, kWavFloat64, kNoDither, 5));
}

TEST(Layout, PlainIntegerHeader) {
  const auto file = encode(record(44100, {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}), kWavInt16);
  // Three frames of two channels at two bytes make 12 bytes of samples after the 44-byte header.
  ASSERT_EQ(file.size(), 44u + 12);
  EXPECT_EQ(tagAt(file, 0), "RIFF");
  EXPECT_EQ(le32At(file, 4), 48u);  // D + H = 12 + 36
  EXPECT_EQ(tagAt(file, 8), "WAVE");
  EXPECT_EQ(tagAt(file, 12), "fmt ");
  EXPECT_EQ(le32At(file, 16), 16u);
  EXPECT_EQ(le16At(file, 20), 1);
  EXPECT_EQ(le16At(file, 22), 2);
  EXPECT_EQ(le32At(file, 24), 44100u);
  // Bytes per second: the rate times the frame size of 2 channels * 2 bytes.
  EXPECT_EQ(le32At(file, 28), 44100u * 4);
  EXPECT_EQ(le16At(file, 32), 4);
  EXPECT_EQ(le16At(file, 34), 16);
  EXPECT_EQ(tagAt(file, 36), "data");
  EXPECT_EQ(le32At(file, 40), 12u);
}

TEST(Layout, ExtensibleFloatWithFactChunk) {
  const auto file = encode(record(96000, {{0.5}, {0.25}}, 0x3), kWavFloat32);
  // RIFF header 12, format chunk 8 + 40, fact chunk 12, data chunk header 8, and one frame of two
  // floats 8, which makes 88. The RIFF size below leaves out its own first 8 bytes and is 80.
  ASSERT_EQ(file.size(), 12u + 8 + 40 + 12 + 8 + 8);
  EXPECT_EQ(le32At(file, 4), 40u + 32 + 8);
  EXPECT_EQ(le32At(file, 16), 40u);
  // The extensible format tag: the real sample format moves into the 16-byte identifier at offset
  // 44, after the 22-byte extension length, the valid bits and the channel mask.
  EXPECT_EQ(le16At(file, 20), 0xFFFE);
  EXPECT_EQ(le16At(file, 36), 22);
  EXPECT_EQ(le16At(file, 38), 32);
  EXPECT_EQ(le32At(file, 40), 0x3u);
  EXPECT_EQ(Bytes8(file.begin() + 44, file.begin() + 60),
            (Bytes8{0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}));
  EXPECT_EQ(tagAt(file, 60), "fact");
  EXPECT_EQ(le32At(file, 64), 4u);
  // The fact chunk counts frames, not single samples, so two channels of one value each give 1.
  EXPECT_EQ(le32At(file, 68), 1u);
  EXPECT_EQ(tagAt(file, 72), "data");
  float first;
  std::memcpy(&first, file.data() + 80, 4);
  EXPECT_EQ(first, 0.5f);

  const auto pcm = encode(record(44100, {{0.0}, {0.0}}, 0x3), kWavInt16);
  EXPECT_EQ(le16At(pcm, 20), 0xFFFE);
  // The identifier begins with 1 for integer samples, where the float file has 3. Integer files
  // also carry no fact chunk, so the data chunk follows the format chunk directly at 60.
  EXPECT_EQ(pcm[44], 0x01);
  EXPECT_EQ(tagAt(pcm, 60), "data");
}

TEST(Layout, OddDataSizeHasNoPad) {
  const auto file = encode(record(44100, {{0.0, 0.0, 0.0}}), kWavInt24);
  EXPECT_EQ(file.size(), 44u + 9);
  // Three 24-bit mono samples are 9 bytes. Neither the file's length nor its RIFF size counts a
  // byte to make that even.
  EXPECT_EQ(le32At(file, 4), 36u + 9);
}

// A record whose channel c holds the constant (c + 1) / 32768.
Audio numberedChannels(size_t count, uint32_t mask) {
  Audio a = record(48000, {}, mask);
  // At 16 bits this encodes to exactly c + 1, so the samples read back from the file are the
  // channel numbers, counted from 1.
  for (size_t c = 0; c < count; ++c) a.channels.push_back({(c + 1) / 32768.0});
  return a;
}

TEST(Layout, SurroundOrderSwapsSideAndBackPairs) {
  struct Case {
    size_t channels;
    uint32_t mask;
    std::vector<int32_t> fileOrder;
  };
  // The pairs swap only when the mask names both side and back speakers and has as many bits as
  // there are channels. 0x63F has eight bits, so seven channels keep their order, as does a record
  // without a mask.
  const Case cases[] = {
      {8, 0x63F, {1, 2, 3, 4, 7, 8, 5, 6}},
      {12, 0x2D63F, {1, 2, 3, 4, 7, 8, 5, 6, 9, 10, 11, 12}},
      {6, 0x60F, {1, 2, 3, 4, 5, 6}},
      {7, 0x63F, {1, 2, 3, 4, 5, 6, 7}},
      {8, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    const auto file = encode(numberedChannels(c.channels, c.mask), kWavInt16);
    // A mask brings the extensible header, 12 + 48 + 8 = 68 bytes for integers; without one it is
    // the plain 44.
    const size_t header = c.mask ? 68 : 44;
    std::vector<int32_t> order;
    for (size_t at = header; at < file.size(); at += 2) order.push_back(static_cast<int16_t>(le16At(file, at)));
    EXPECT_EQ(order, c.fileOrder) << c.channels << " channels, mask " << c.mask;
  }
}

TEST(Layout, Rf64FromTheFourGibibyteBoundary) {
  WavLayout layout;
  std::string error;
  // The limit is reckoned with the longer RF64 header: 80 bytes less the first 8 leave 72 beside
  // the samples. At this frame count, data + 72 is exactly 2^32 and no longer fits a 32-bit size;
  // one frame fewer gives 2^32 - 4.
  const uint64_t boundaryFrames = ((uint64_t{1} << 32) - 72) / 4;
  ASSERT_TRUE(planWav(2, boundaryFrames - 1, kWavInt16, 44100, 0, layout, error));
  EXPECT_FALSE(layout.rf64);
  EXPECT_EQ(layout.headerBytes, 44u);
  ASSERT_TRUE(planWav(2, boundaryFrames, kWavInt16, 44100, 0, layout, error));
  EXPECT_TRUE(layout.rf64);
  // The plain 44 bytes plus a ds64 chunk of 8 + 28, which holds the 64-bit sizes.
  EXPECT_EQ(layout.headerBytes, 80u);
  EXPECT_EQ(layout.dataBytes, (uint64_t{1} << 32) - 72);
}

TEST(Layout, Rf64HeaderReadsBack) {
  // The division drops a remainder, so the data is 5368709118 bytes, a whole number of 6-byte
  // frames just under 5 GiB.
  const uint64_t frames = (uint64_t{5} << 30) / 6;  // 5 GiB of 24-bit stereo
  WavLayout layout;
  std::string error;
  ASSERT_TRUE(planWav(2, frames, kWavInt24, 48000, 0x3, layout, error)) << error;
  ASSERT_TRUE(layout.rf64);
  Bytes8 head;
  appendWavHeader(head, layout, 48000, 0x3);
  ASSERT_EQ(head.size(), layout.headerBytes);
  EXPECT_EQ(tagAt(head, 0), "RF64");
  EXPECT_EQ(tagAt(head, 12), "ds64");

  // The reader is given the header and the total length only, so no gigabytes of samples are
  // built. It must take the sizes from the ds64 chunk, as they do not fit in 32 bits.
  test::HeaderThenZeros source(head, head.size() + layout.dataBytes);
  AudioFileHeader header;
  ASSERT_TRUE(readAudioHeader(source, header, error)) << error;
  EXPECT_EQ(header.dataBytes, layout.dataBytes);
  EXPECT_EQ(header.dataOffset, layout.headerBytes);
  EXPECT_EQ(header.channelMask, 0x3u);
  EXPECT_EQ(header.bytesPerSample, 3);

  // The tools accept it as a sparse file of the full length.
  const std::string ffprobe = test::toolPath("ffprobe");
  // The checks above have already run by here; the skip concerns only the outside tool.
  if (ffprobe.empty()) GTEST_SKIP() << "ffprobe is not installed";
  test::TempDir dir;
  const std::string path = dir.path("big.wav");
  test::writeFile(path, head);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(head.size() + layout.dataBytes)), 0);
  std::string output;
  ASSERT_TRUE(test::runTool(ffprobe, {"-v", "error", "-show_entries", "stream=channels,sample_rate,duration_ts", "-of",
                                      "csv=p=0", path},
                            &output))
      << output;
  // ffprobe prints the fields in its own order, rate before channels, whatever order they were
  // asked for.
  EXPECT_EQ(output, "48000,2," + std::to_string(frames) + "\n");
}

TEST(RoundTrip, EveryFormatReadsBackExactlyAndToolsAcceptIt) {
  struct Case {
    int32_t format;
    double step;  // every value is a multiple of this
    const char* soxEncoding;
    const char* codec;
  };
  const Case cases[] = {
      {kWavInt16, 1.0 / 32768, "Signed Integer PCM", "pcm_s16le"},
      {kWavInt24, 1.0 / 8388608, "Signed Integer PCM", "pcm_s24le"},
      {kWavFloat32, 1.0 / 16777216, "Floating Point PCM", "pcm_f32le"},
      {kWavFloat64, 1.0 / 4503599627370496.0, "Floating Point PCM", "pcm_f64le"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    for (uint32_t mask : {0u, 0x60Fu}) {
      Audio audio = record(44100, std::vector<std::vector<double>>(6));
      audio.channelMask = mask;
      const auto ints = test::randomIntegers(6 * 999, 20, 3);
      for (size_t i = 0; i < ints.size(); ++i) {
        // The remainder keeps values inside the format's range, below 32768 for 16 bits and below
        // 2^19 for the others. Each is a whole number of steps that the format holds exactly, so
        // the read-back can be compared with equality.
        audio.channels[i % 6].push_back(static_cast<double>(ints[i] % (c.format == kWavInt16 ? 32768 : 1 << 19)) * c.step);
      }
      const std::string path = dir.path("round-" + std::to_string(c.format) + "-" + std::to_string(mask) + ".wav");
      std::string error;
      ASSERT_TRUE(writeWav(path, audio, c.format, kNoDither, 0, error)) << error;
      Audio back;
      ASSERT_TRUE(readAudioFile(path, back, error)) << error;
      EXPECT_EQ(back.rate, 44100);
      EXPECT_EQ(back.channels, audio.channels) << "format " << c.format << " mask " << mask;

      // Without the tool this check is left out silently; the comparison through the project's own
      // reader still counts.
      if (const std::string sox = test::toolPath("sox"); !sox.empty()) {
        std::string info;
        EXPECT_TRUE(test::runTool(sox, {"--i", path}, &info)) << info;
        EXPECT_NE(info.find("Channels       : 6"), std::string::npos) << info;
        EXPECT_NE(info.find(c.soxEncoding), std::string::npos) << info;
        EXPECT_NE(info.find("999 samples"), std::string::npos) << info;
      }
      if (const std::string ffprobe = test::toolPath("ffprobe"); !ffprobe.empty()) {
        std::string info;
        EXPECT_TRUE(test::runTool(ffprobe, {"-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate",
                                            "-of", "csv=p=0", path},
                                  &info));
        EXPECT_EQ(info, std::string(c.codec) + ",44100,6\n");
      }
    }
  }
}

TEST(Refusals, RecordsAndHeadersThatCannotBeWritten) {
  struct Case {
    const char* name;
    Audio audio;
    int32_t format;
    const char* error;
  };
  // The limits come from header field widths. 65536 channels exceed the 16-bit channel count,
  // 16384 channels of 4 bytes make a frame of 65536, one too many for its 16-bit field, and
  // 300000000 * 2 * 8 = 4.8 billion bytes per second exceed 32 bits. The unequal cases have the
  // first channel once longer and once shorter than the others.
  const Case cases[] = {
      {"NoChannels", record(44100, {}), kWavInt16, "no audio to write"},
      {"ZeroRate", record(0, {{0.0}}), kWavInt16, "no audio to write"},
      {"NegativeRate", record(-44100, {{0.0}}), kWavInt16, "no audio to write"},
      {"UnequalChannels", record(44100, {{0.0, 0.0}, {0.0}}), kWavInt16, "channels of unequal length"},
      {"ShortFirstChannel", record(44100, {{0.0}, {0.0, 0.0, 0.0}}), kWavFloat32, "channels of unequal length"},
      {"TooManyChannels", record(44100, std::vector<std::vector<double>>(65536)), kWavInt16,
       "too many channels for a WAV file (65536)"},
      {"FrameTooLarge", record(44100, std::vector<std::vector<double>>(16384)), kWavFloat32,
       "a frame too large for a WAV file (16384 channels of 4 bytes)"},
      {"UnknownFormat", record(44100, {{0.0}}), 4, "an unknown sample format (4)"},
      {"ByteRateTooLarge", record(300000000, {{0.0}, {0.0}}), kWavFloat64,
       "a sample rate too high for a WAV file (300000000 Hz)"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(writeWav(dir.path("refused.wav"), c.audio, c.format, kNoDither, 0, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // A refused record must leave neither the output nor a temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path("")));
  // The buffer starts filled so that the check below can see it emptied by a refusal. For a
  // negative rate encodeWav reports its own message, unlike the file writer's above.
  Bytes8 out{1, 2, 3};
  std::string error;
  EXPECT_FALSE(encodeWav(record(-1, {{0.0}}), kWavInt16, kNoDither, 0, out, error));
  EXPECT_EQ(error, "a negative sample rate (-1 Hz)");
  EXPECT_TRUE(out.empty());
}

TEST(FileWrites, MissingFolderAndDirectoryTarget) {
  test::TempDir dir;
  const Audio audio = record(44100, {{0.0}});
  std::string error;
  const std::string inMissing = dir.path("missing/out.wav");
  EXPECT_FALSE(writeWav(inMissing, audio, kWavInt16, kNoDither, 0, error));
  EXPECT_EQ(error, "cannot open " + inMissing + " to write: no such file or directory");

  const std::string folder = dir.path("folder");
  std::filesystem::create_directory(folder);
  // The folder has something inside, so the test also shows that a refused write leaves the
  // contents alone.
  std::filesystem::create_directory(folder + "/inside");
  EXPECT_FALSE(writeWav(folder, audio, kWavInt16, kNoDither, 0, error));
  EXPECT_EQ(error, "cannot open " + folder + " to write: is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Written from the channels where they lie, the file holds encodeWav's
// bytes: every format and dither, surround orders, stretches of frames that
// end inside the last, and channels longer than the frames written (as the
// live capture's buffers are).
TEST(FileWrites, PlanesWriteTheBytesOfTheEncodedRecord) {
  test::TempDir dir;
  // The last case has channels but no frames and is written as a bare header, whereas a record
  // without channels is refused at the end of the test.
  const struct {
    int32_t format;
    int32_t dither;
    size_t channels;
    size_t frames;
    uint32_t mask;
  } cases[] = {
      {kWavFloat64, kNoDither, 2, 1000, 0},       {kWavFloat64, kNoDither, 16, 1025, 0},
      {kWavFloat32, kNoDither, 8, 777, 0x63F},    {kWavInt24, kTriangularDither, 3, 2049, 0},
      {kWavInt16, kShapedDither, 12, 300, 0x2D63F}, {kWavFloat64, kNoDither, 1, 1, 0},
      {kWavFloat64, kNoDither, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.channels) + "x" + std::to_string(c.frames));
    Audio audio = record(48000, {}, c.mask);
    // Sized once, before any pointer is taken: the planes point into these vectors, which must
    // stay alive and unmoved until the write is done.
    std::vector<std::vector<double>> longer(c.channels);
    AudioPlanes planes{48000, {}, c.frames, c.mask};
    for (size_t k = 0; k < c.channels; ++k) {
      std::vector<double>& channel = audio.channels.emplace_back();
      // Odd channels peak above full scale, so integer formats clip here too, and each channel has
      // its own frequency, so mixed-up channels would show.
      for (size_t i = 0; i < c.frames; ++i) channel.push_back(std::sin(0.01 * (i + 1) * (k + 1)) * (k % 2 ? 1.5 : 0.7));
      longer[k] = channel;
      // Must come before the pointer is taken below, since growing the vector can move its
      // storage.
      longer[k].resize(c.frames + 333, 0.25);  // past the frames written
      planes.channels.push_back(longer[k].data());
    }
    const std::string path = dir.path("planes.wav");
    std::string error;
    ASSERT_TRUE(writeWavPlanes(OutputTarget(path), planes, c.format, c.dither, 7, error)) << error;
    EXPECT_EQ(test::readFile(path), encode(audio, c.format, c.dither, 7));
  }
  std::string error;
  const std::string inMissing = dir.path("missing/out.wav");
  const double sample = 0.5;
  EXPECT_FALSE(writeWavPlanes(OutputTarget(inMissing), AudioPlanes{48000, {&sample}, 1, 0}, kWavFloat64, kNoDither,
                              0, error));
  EXPECT_EQ(error, "cannot open " + inMissing + " to write: no such file or directory");
  EXPECT_FALSE(writeWavPlanes(OutputTarget(dir.path("none.wav")), AudioPlanes{48000, {}, 1, 0}, kWavFloat64,
                              kNoDither, 0, error));
  EXPECT_EQ(error, "no audio to write");
}

TEST(FileWrites, ReplacesAnExistingFileOnlyWhenComplete) {
  test::TempDir dir;
  const std::string path = dir.path("take.wav");
  const Bytes8 old(1000, 0x5A);
  test::writeFile(path, old);

  // A write that fails part-way (the file size limit stops it) leaves the old
  // file as it was and no temporary file behind.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default the signal for exceeding the limit kills the process. Ignored, it lets the write
    // fail with an error that can be checked.
    std::signal(SIGXFSZ, SIG_IGN);
    // Set in the child alone, so the test process keeps its own limit. 100000 bytes cannot fit
    // under 4096, so the write fails after it has begun.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    const bool ok = writeFileBytes(path, Bytes8(100000, 1), error);
    // Failed expectations in a child would not reach the parent's results, so the verdict travels
    // as the exit status. _exit also skips the handlers and buffers inherited from the test
    // process.
    _exit(!ok && error == "cannot write " + path + ": file too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::readFile(path), old);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  std::string error;
  ASSERT_TRUE(writeWav(path, record(44100, {{0.5}}), kWavInt16, kNoDither, 0, error)) << error;
  // The 44-byte header plus one 16-bit sample.
  EXPECT_EQ(test::readFile(path).size(), 46u);
  entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(FileWrites, LinksPermissionsAndDevices) {
  test::TempDir dir;
  const std::string real = dir.path("real.wav");
  const std::string link = dir.path("link.wav");
  test::writeFile(real, Bytes8(10, 1));
  // A mode unlike the private 0600 of a fresh temporary file, so the check below can tell whether
  // the old file's permissions were carried over to the new one.
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  std::filesystem::create_symlink(real, link);
  std::string error;
  ASSERT_TRUE(writeWav(link, record(44100, {{0.5}}), kWavInt16, kNoDither, 0, error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(test::readFile(real).size(), 46u);
  struct stat info {};
  ASSERT_EQ(stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A pipe (like a device) is written in place, never replaced by a file.
  const std::string pipe = dir.path("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::vector<uint8_t> received;
  // Opening a pipe to write waits until someone opens it to read, so the reader needs its own
  // thread.
  std::thread reader([&] { received = test::readFile(pipe); });
  const bool written = writeFileBytes(pipe, Bytes8(100, 3), error);
  // Joined before any assertion that may leave the test, because destroying a running thread ends
  // the process. The received bytes may be read only after this.
  reader.join();
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(received.size(), 100u);
  ASSERT_EQ(lstat(pipe.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

size_t entriesIn(const std::string& folder) {
  size_t entries = 0;
  // A listed entry has a path, so the comparison adds one for each; it also puts the loop variable
  // to use.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) entries += !entry.path().empty();
  return entries;
}

TEST(FileWrites, KilledWriterLeavesNothingBehind) {
  test::TempDir dir;
  const std::string path = dir.path("take.wav");
  const Bytes8 old(10, 7);
  test::writeFile(path, old);
  // The child reports through this pipe once its bytes are written, so the kill cannot come too
  // early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplacingFile file;
    std::string error;
    // The file is opened and filled but never completed, so the output must still be the old one.
    // The temporary buffer lives until the end of the whole expression, past the write.
    const bool ok = file.open(path, error) && file.write(Bytes8(1 << 20, 1).data(), 1 << 20);
    (void)!::write(ready[1], ok ? "y" : "n", 1);
    pause();
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  // This signal cannot be caught, so no destructor or handler runs in the child. The unfinished
  // data has to vanish without any cleanup code.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(test::readFile(path), old);
  EXPECT_EQ(entriesIn(dir.path("")), 1u);
}

TEST(FileWrites, NamesOfTheLongestLegalLength) {
  // A temporary named after the output would not fit beside it.
  test::TempDir dir;
  // Four characters are kept back for the extension, which brings the name to exactly NAME_MAX.
  std::string name(NAME_MAX - 4, 'n');
  name += ".wav";
  ASSERT_EQ(name.size(), size_t{NAME_MAX});
  const std::string path = dir.path(name);
  std::string error;
  ASSERT_TRUE(writeFileBytes(path, Bytes8(100, 2), error)) << error;
  // The first write creates the file and this one replaces it, so both paths are tried with the
  // long name. The shorter content shows that nothing of the old 100 bytes remains.
  ASSERT_TRUE(writeFileBytes(path, Bytes8(50, 3), error)) << error;
  EXPECT_EQ(test::readFile(path), Bytes8(50, 3));
  EXPECT_EQ(entriesIn(dir.path("")), 1u);
}

}  // namespace
}  // namespace zent::engine
