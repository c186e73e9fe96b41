/*
 * Builds WAV files in memory and checks that metering the file bytes gives the same loudness
 * report as metering the equivalent Audio record. Little-endian fields are appended one by one,
 * wavImage joins them into a whole file, and the tests pass that file to measureWavLoudness. The
 * expected report comes from measureLoudness on the same signal, with known sine levels as a
 * second, absolute check. Tests for empty and rejected input fill the report with non-zero values
 * first, so that it shows whether the call wrote to it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/foundations/loudness/loudness.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/foundations/loudness/test_signals.h"

namespace zent::engine {
namespace {

using testing::expectSameReport;
using testing::sineSegments;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Appends the low bytes of value, least significant first, whatever the host's byte order: 0xFFFE
// in 2 bytes becomes FE, FF. Higher bytes are dropped silently, so the caller must pick a width
// that holds the value.
void put(std::vector<char>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void putTag(std::vector<char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// A WAV image of the channels in the order given: 16-bit integer PCM or
// 64-bit float, WAVE_FORMAT_EXTENSIBLE when a channel mask is given.
std::vector<char> wavImage(const std::vector<std::vector<double>>& channels, int rate, bool float64,
                           uint32_t mask = 0) {
  const int bytes = float64 ? 8 : 2;
  // The first channel sets the length. The others must be at least as long, since the loop indexes
  // them all by the same frame.
  const uint64_t frames = channels.empty() ? 0 : channels[0].size();
  std::vector<char> data;
  // Frames outside and channels inside give the interleaved sample order a WAV data chunk needs.
  for (uint64_t f = 0; f < frames; ++f) {
    for (const std::vector<double>& channel : channels) {
      if (float64) {
        uint64_t bits;
        std::memcpy(&bits, &channel[f], 8);
        put(data, bits, 8);
      } else {
        // Full scale is 32768, so 0.5 becomes 16384 and -1.0 becomes -32768, but 1.0 would be
        // 32768, one more than 16 bits hold, and is clamped to 32767.
        const double scaled = std::round(channel[f] * 32768.0);
        put(data, static_cast<uint16_t>(static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, scaled)))), 2);
      }
    }
  }
  const uint16_t tag = float64 ? 3 : 1;
  std::vector<char> fmt;
  // With a mask the leading tag only announces the extensible layout; the real sample format then
  // follows in the extension, at the start of the sub-format GUID.
  put(fmt, mask ? 0xFFFE : tag, 2);
  put(fmt, channels.size(), 2);
  put(fmt, rate, 4);
  put(fmt, static_cast<uint64_t>(rate) * channels.size() * bytes, 4);
  put(fmt, channels.size() * bytes, 2);
  put(fmt, 8 * bytes, 2);
  if (mask) {
    // The extension's size: 2 bytes of valid bits, 4 of mask, 2 of tag and 14 of GUID remainder
    // make 22, which brings the chunk to 40 bytes instead of 16.
    put(fmt, 22, 2);
    put(fmt, 8 * bytes, 2);
    put(fmt, mask, 4);
    put(fmt, tag, 2);
    // The bytes include zeros, so the length is given explicitly; the array's fifteenth byte is
    // the literal's terminator and stays out.
    const char guidRest[] = "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
    fmt.insert(fmt.end(), guidRest, guidRest + 14);
  }
  std::vector<char> out;
  putTag(out, "RIFF");
  // The RIFF size leaves out its own 8-byte header: one mono 16-bit sample gives 4 + 8 + 16 + 8 +
  // 2 = 38. Samples take 2 or 8 bytes, so the data length is even and needs no pad byte.
  put(out, 4 + 8 + fmt.size() + 8 + data.size(), 4);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put(out, fmt.size(), 4);
  out.insert(out.end(), fmt.begin(), fmt.end());
  putTag(out, "data");
  put(out, data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The level has a tolerance, but the comparison with the decoded record needs none: both start
// from the same 16-bit samples, so quantization affects them alike.
TEST(MeasureWavLoudness, SixteenBitImageReadsAsItsDecodedRecord) {
  const std::vector<double> tone = sineSegments({{-23, 5}});
  const std::vector<char> image = wavImage({tone, tone}, 48000, false);
  LoudnessReport report = absentLoudness();
  std::string error;
  ASSERT_TRUE(measureWavLoudness(image, report, error)) << error;
  EXPECT_NEAR(report.integrated, -23.0, 0.1);

  Audio decoded;
  ASSERT_TRUE(readAudioMemory(reinterpret_cast<const uint8_t*>(image.data()), image.size(), decoded, error));
  expectSameReport(report, measureLoudness(decoded, nullptr));
}

// Below 44100 Hz a file reads at 48 kHz as its record does: a 1 kHz sine at
// -20 dBFS on two channels is -20 LUFS.
TEST(MeasureWavLoudness, LowRateFilesReadAtTheirLevel) {
  // Even the lowest rate keeps the 1000 Hz tone below half the sampling rate, 1500 Hz at 3000.
  // 7999 does not divide 48000, so its conversion ratio is not a whole number.
  for (const int rate : {3000, 4000, 7999, 22050}) {
    SCOPED_TRACE(rate);
    // Four seconds, long enough to fill the 3-second short-term window that shortTermMax needs.
    std::vector<double> tone(static_cast<size_t>(4 * rate));
    for (size_t n = 0; n < tone.size(); ++n) tone[n] = 0.1 * std::sin(2 * M_PI * 1000.0 * n / rate);
    const std::vector<char> image = wavImage({tone, tone}, rate, false);
    LoudnessReport report = absentLoudness();
    std::string error;
    ASSERT_TRUE(measureWavLoudness(image, report, error)) << error;
    EXPECT_NEAR(report.integrated, -20.0, 0.02);
    EXPECT_NEAR(report.shortTermMax, -20.0, 0.02);

    Audio decoded;
    ASSERT_TRUE(readAudioMemory(reinterpret_cast<const uint8_t*>(image.data()), image.size(), decoded, error));
    expectSameReport(report, measureLoudness(decoded, nullptr));
  }
}

// The file holds a 7.1 or 7.1.4 record's back pair before its side pair; the
// file-order weights make both meters agree.
TEST(MeasureWavLoudness, SurroundFilesWeighInFileOrder) {
  // The row without a mask keeps its channel order, although it has 8 channels like the swapped
  // one.
  const struct {
    int channels;
    uint32_t mask;
    bool swapPairs;
  } layouts[] = {{6, 0x60F, false}, {8, 0x63F, true}, {12, 0x2D63F, true}, {8, 0, false}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.channels);
    Audio audio;
    audio.rate = 48000;
    audio.channelMask = layout.mask;
    // Each channel is 1 dB quieter than the one before, so a weight given to the wrong channel
    // would alter the total.
    for (int ch = 0; ch < layout.channels; ++ch) audio.channels.push_back(sineSegments({{-30.0 - ch, 1.5}}));
    std::vector<std::vector<double>> fileOrder = audio.channels;
    if (layout.swapPairs) {
      // Exchanges channels 4 and 5 with 6 and 7, so it is valid only for layouts of at least 8
      // channels.
      std::swap(fileOrder[4], fileOrder[6]);
      std::swap(fileOrder[5], fileOrder[7]);
    }
    LoudnessReport report;
    std::string error;
    ASSERT_TRUE(measureWavLoudness(wavImage(fileOrder, 48000, true, layout.mask), report, error)) << error;
    expectSameReport(report, measureLoudness(audio, nullptr));
  }
}

TEST(MeasureWavLoudness, EmptyDataGivesTheAbsentReport) {
  // Non-zero start values prove that a successful call overwrites the fields even when there are
  // no frames to measure.
  LoudnessReport report{1, 2, 3, 4, 5, 6};
  std::string error;
  ASSERT_TRUE(measureWavLoudness(wavImage({{}, {}}, 48000, false), report, error)) << error;
  EXPECT_EQ(report.integrated, -kInf);
  EXPECT_EQ(report.range, 0.0);
  EXPECT_EQ(report.truePeak, -kInf);
}

TEST(MeasureWavLoudness, ReaderFailuresLeaveTheReportAlone) {
  std::vector<char> aiff(64, 0);
  // The literal is split because A is a hex digit and would otherwise be read as part of the \x38
  // escape. 0x38 is 56, the 64 bytes less the 8-byte chunk header.
  std::memcpy(aiff.data(), "FORM\0\0\0\x38" "AIFF", 12);
  std::vector<char> noData = wavImage({{0.5}}, 48000, false);
  // Offset 36 is where the data tag starts in a file without a mask: 12 bytes of RIFF header, 8 of
  // chunk header and 16 of format. Renaming it leaves a well-formed file with no data chunk.
  std::memcpy(noData.data() + 36, "junk", 4);
  const struct {
    std::vector<char> bytes;
    std::string error;
  } cases[] = {{{}, "not a WAV file"},
               {std::vector<char>(100, 'x'), "not a WAV file"},
               {aiff, "not a WAV file"},
               {noData, "a WAV file without a format or data chunk"}};
  for (const auto& c : cases) {
    LoudnessReport report{1, 2, 3, 4, 5, 6};
    std::string error;
    EXPECT_FALSE(measureWavLoudness(c.bytes, report, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(report.integrated, 1);
    EXPECT_EQ(report.truePeak, 6);
  }
}

}  // namespace
}  // namespace zent::engine
