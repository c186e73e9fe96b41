// Hostile, truncated and unusual files of our own making.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "shared/audio/audio_read.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

using test::ChunkFile;
using Bytes8 = std::vector<uint8_t>;

// Stereo 16-bit frames: (1, -1), (2, -2), ...
Bytes8 pcm16Frames(int frames) {
  Bytes8 b;
  for (int i = 1; i <= frames; ++i) {
    // Four bytes a frame, left then right: frame 2 is 02 00 FE FF. The byte counts expected in the
    // tests below rest on this width.
    test::appendLe(b, static_cast<uint16_t>(i), 2);
    test::appendLe(b, static_cast<uint16_t>(-i), 2);
  }
  return b;
}

// Tag 1 is integer PCM. Its frames are 4 bytes wide, matching pcm16Frames.
Bytes8 stereoFormat() { return test::wavFormat(1, 2, 44100, 16); }

// A WAV file of the format chunk and two frames of samples.
Bytes8 wavWith(const Bytes8& format) { return ChunkFile::wav().chunk("fmt ", format).chunk("data", pcm16Frames(2)).bytes; }

// An AIFF (or AIFF-C) file of the COMM chunk and two frames of samples.
Bytes8 aiffWith(const Bytes8& comm, const char* form = "AIFF") {
  return ChunkFile::aiff(form).chunk("COMM", comm).chunk("SSND", test::ssnd(pcm16Frames(2))).bytes;
}

// One image that must be refused. The image is built when its test runs, not when the table is set
// up.
struct BadCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::function<Bytes8()> build;
  // The whole message, compared exactly; rewording one in the reader means changing it here too.
  const char* error;
};

// The cases go from files that are not recognized, through WAV chunks and formats, to AIFF. A
// missing chunk, one cut short and one with zero channels share a sentence, while a readable
// format that is not supported gets its numbers quoted.
const BadCase kBadCases[] = {
    {"Empty", [] { return Bytes8{}; }, "not a WAV or AIFF file"},
    {"ElevenBytes", [] { return Bytes8{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}; }, "not a WAV or AIFF file"},
    {"UnknownSignature", [] { return ChunkFile::wav("RIFX").chunk("fmt ", stereoFormat()).bytes; },
     "not a WAV or AIFF file"},
    {"RiffNotWave", [] { auto f = ChunkFile::wav(); f.bytes[8] = 'A'; return f.bytes; }, "not a WAV or AIFF file"},
    {"FormNotAiff", [] { return ChunkFile::aiff("8SVX").chunk("COMM", test::aiffComm(1, 1, 16, 44100)).bytes; },
     "not a WAV or AIFF file"},
    {"HeadOnly", [] { return ChunkFile::wav().bytes; }, "a WAV file without a format or data chunk"},
    {"NineteenBytes", [] { return ChunkFile::wav().raw({'f', 'm', 't', ' ', 16, 0, 0}).bytes; },
     "a WAV file without a format or data chunk"},
    {"NoData", [] { return ChunkFile::wav().chunk("fmt ", stereoFormat()).bytes; },
     "a WAV file without a format or data chunk"},
    {"NoFormat", [] { return ChunkFile::wav().chunk("data", pcm16Frames(4)).bytes; },
     "a WAV file without a format or data chunk"},
    {"ZeroChannels",
     [] { return wavWith(test::wavFormat(1, 0, 44100, 16)); },
     "a WAV file without a format or data chunk"},
    {"ZeroRate",
     [] { return wavWith(test::wavFormat(1, 2, 0, 16)); },
     "a WAV file without a format or data chunk"},
    {"RateOf2To31",
     [] { return wavWith(test::wavFormat(1, 2, 0x80000000u, 16)); },
     "an unsupported WAV sample rate (2147483648 Hz)"},
    {"LargestRate",
     [] { return wavWith(test::wavFormat(1, 2, 0xFFFFFFFFu, 16)); },
     "an unsupported WAV sample rate (4294967295 Hz)"},
    {"TwelveBits",
     [] { return wavWith(test::wavFormat(1, 2, 44100, 12)); },
     "an unsupported WAV format (1, 12 bits)"},
    {"ZeroBits",
     [] { return wavWith(test::wavFormat(1, 2, 44100, 0)); },
     "an unsupported WAV format (1, 0 bits)"},
    {"AdpcmTag",
     [] { return wavWith(test::wavFormat(2, 2, 44100, 4)); },
     "an unsupported WAV format (2, 4 bits)"},
    {"Float16",
     [] { return wavWith(test::wavFormat(3, 2, 44100, 16)); },
     "an unsupported WAV format (3, 16 bits)"},
    {"ShortExtensible",
     [] {
       auto fmt = test::wavFormat(0xFFFE, 2, 44100, 16);
       // Makes the format 18 bytes, too short to hold a sub-format, so the message quotes the
       // outer tag: 0xFFFE is 65534.
       fmt.insert(fmt.end(), {0, 0});
       return wavWith(fmt);
     },
     "an unsupported WAV format (65534, 16 bits)"},
    {"ExtensibleUnknownSubFormat",
     [] {
       // Here the sub-format is present and takes the place of the outer tag, so the message says
       // 85 (0x55) and not 65534.
       return wavWith(test::wavFormatExtensible(0x55, 2, 44100, 16, 3));
     },
     "an unsupported WAV format (85, 16 bits)"},
    {"FormatTooShort",
     [] {
       auto fmt = stereoFormat();
       // A plain format takes 16 bytes and ends with the bit depth. Cutting it to 14 loses that
       // field, and the chunk then counts as absent.
       fmt.resize(14);
       return wavWith(fmt);
     },
     "a WAV file without a format or data chunk"},
    {"FormatSizePastTheEnd",
     [] { return ChunkFile::wav().chunk("data", pcm16Frames(2)).chunk("fmt ", stereoFormat(), 400).bytes; },
     "a WAV file without a format or data chunk"},
    {"ChunkSizePastTheEndHidesData",
     [] { return ChunkFile::wav().chunk("fmt ", stereoFormat()).chunk("LIST", {1, 2}, 0x7FFFFFF0).chunk("data", pcm16Frames(2)).bytes; },
     "a WAV file without a format or data chunk"},
    {"Rf64WithoutFormat", [] { return ChunkFile::wav("RF64", 0xFFFFFFFF).chunk("ds64", test::ds64(0, 8, 2)).chunk("data", pcm16Frames(2), 0xFFFFFFFF).bytes; },
     "a WAV file without a format or data chunk"},
    {"AiffHeadOnly", [] { return ChunkFile::aiff().bytes; }, "an AIFF file without a COMM or SSND chunk"},
    {"AiffNoSound", [] { return ChunkFile::aiff().chunk("COMM", test::aiffComm(2, 2, 16, 44100)).bytes; },
     "an AIFF file without a COMM or SSND chunk"},
    {"AiffNoComm", [] { return ChunkFile::aiff().chunk("SSND", test::ssnd(pcm16Frames(2))).bytes; },
     "an AIFF file without a COMM or SSND chunk"},
    {"AiffShortComm",
     [] {
       auto comm = test::aiffComm(2, 2, 16, 44100);
       // A COMM chunk needs 18 bytes, the last 10 of them the sample rate. The size field here
       // says 16, in agreement with the payload, so the chunk is whole but too short.
       comm.resize(16);
       return aiffWith(comm);
     },
     "an AIFF file without a COMM or SSND chunk"},
    {"AiffCommPastTheEnd",
     [] {
       auto comm = test::aiffComm(2, 2, 16, 44100);
       // Unlike the case above, the size field still says 18 while only 10 bytes follow, so the
       // chunk runs past the end of the file.
       comm.resize(10);
       return ChunkFile::aiff().chunk("COMM", comm, 18).bytes;
     },
     "an AIFF file without a COMM or SSND chunk"},
    {"AiffZeroChannels",
     [] { return aiffWith(test::aiffComm(0, 2, 16, 44100)); },
     "an AIFF file without a COMM or SSND chunk"},
    {"AiffRate2999",
     [] { return aiffWith(test::aiffComm(2, 2, 16, 2999)); },
     "an AIFF file whose header cannot be read (2 channels, 16 bits)"},
    {"AiffRateTooHigh",
     [] { return aiffWith(test::aiffComm(2, 2, 16, 768001)); },
     "an AIFF file whose header cannot be read (2 channels, 16 bits)"},
    {"AiffRateInfinite",
     [] {
       auto comm = test::aiffComm(2, 2, 16, 44100);
       // Bytes 8 and 9 start the 80-bit sample rate with its sign and exponent. An exponent of
       // 0x7FFF marks a value that is not finite, which must be refused before it is turned into
       // an integer.
       comm[8] = 0x7F;
       comm[9] = 0xFF;
       return aiffWith(comm);
     },
     "an AIFF file whose header cannot be read (2 channels, 16 bits)"},
    {"Aiff65Channels",
     [] { return aiffWith(test::aiffComm(65, 2, 16, 44100)); },
     "an AIFF file whose header cannot be read (65 channels, 16 bits)"},
    {"AiffZeroBits",
     [] { return aiffWith(test::aiffComm(2, 2, 0, 44100)); },
     "an AIFF file whose header cannot be read (2 channels, 0 bits)"},
    {"Aiff40Bits",
     [] { return aiffWith(test::aiffComm(2, 2, 40, 44100)); },
     "an AIFF file whose header cannot be read (2 channels, 40 bits)"},
    {"AifcCompressed",
     [] {
       // The form must be AIFC for the compression code to count; the message quotes the code as
       // it stands in the file.
       return aiffWith(test::aiffComm(2, 2, 16, 44100, "ulaw"), "AIFC");
     },
     "compressed audio in an AIFF-C file ('ulaw')"},
};

class BadFiles : public testing::TestWithParam<BadCase> {};

TEST_P(BadFiles, FailWithTheirSentenceAndAnEmptyRecord) {
  const BadCase& c = GetParam();
  const Bytes8 image = c.build();
  Audio audio;
  // The record starts out filled, so the checks below prove that a failed read clears what an
  // earlier one left behind.
  audio.rate = 1;
  audio.channels.resize(3);
  std::string error;
  EXPECT_FALSE(readAudioMemory(image.data(), image.size(), audio, error));
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(audio.rate, 0);
  EXPECT_TRUE(audio.channels.empty());

  // Every shorter cut of the file fails cleanly or reads what is present.
  for (size_t cut = 0; cut < image.size(); ++cut) {
    Audio partial;
    std::string ignored;
    // The result is ignored because both outcomes are right: a cut inside the samples may still
    // leave a readable file. The loop is there to show that no length makes the reader crash or,
    // under a sanitizer, read past `cut`.
    readAudioMemory(image.data(), cut, partial, ignored);
  }
}

// Each case runs as a test of its own, named for example
// Cases/BadFiles.FailWithTheirSentenceAndAnEmptyRecord/Empty.
INSTANTIATE_TEST_SUITE_P(Cases, BadFiles, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Reads an image that is expected to be valid. A failed read is reported but does not stop the
// calling test, which then gets whatever the record holds; tests that index many channels
// therefore assert the channel count first.
Audio readImage(const Bytes8& image, AudioDataInfo* info = nullptr) {
  MemoryBytes source(image.data(), image.size());
  Audio audio;
  std::string error;
  EXPECT_TRUE(readAudio(source, audio, error, info)) << error;
  return audio;
}

// The values one channel of pcm16Frames must decode to: ramp(2, -1) is -1/32768, -2/32768, the
// right channel of two frames. Division by a power of two is exact, so the tests can compare with
// ==.
std::vector<double> ramp(int frames, int sign) {
  std::vector<double> v;
  for (int i = 1; i <= frames; ++i) v.push_back(sign * i / 32768.0);
  return v;
}

// A pad byte follows the 5-byte LIST and the 1-byte junk chunk but is not counted in their sizes.
// A walk that forgot it would look for the next id one byte early and miss the format or the data.
TEST(WavWalk, OddSizedChunkIsFollowedByItsPadByte) {
  const auto image = ChunkFile::wav()
                         .chunk("LIST", {1, 2, 3, 4, 5})
                         .chunk("fmt ", stereoFormat())
                         .chunk("junk", {9})
                         .chunk("data", pcm16Frames(3))
                         .bytes;
  const Audio audio = readImage(image);
  ASSERT_EQ(audio.channels.size(), 2u);
  EXPECT_EQ(audio.rate, 44100);
  EXPECT_EQ(audio.channels[0], ramp(3, 1));
  EXPECT_EQ(audio.channels[1], ramp(3, -1));
}

// The width of a frame is unknown when the data chunk comes first, so the frames can be counted
// only once the format has been found as well.
TEST(WavWalk, FormatAfterDataIsFound) {
  const auto image = ChunkFile::wav().chunk("data", pcm16Frames(2)).chunk("fmt ", stereoFormat()).bytes;
  EXPECT_EQ(readImage(image).channels[1], ramp(2, -1));
}

// In a plain RIFF file a size of 0xFFFFFFFF stands for unknown. It is reported as 0 declared
// bytes, yet without `runsToEnd`, which marks the zero-size rule tested below.
TEST(WavWalk, RiffDataOfUnknownSizeReadsToTheEnd) {
  AudioDataInfo info;
  auto image = ChunkFile::wav().chunk("fmt ", stereoFormat()).chunk("data", pcm16Frames(5), 0xFFFFFFFF).bytes;
  image.push_back(7);  // a partial frame is dropped
  const Audio audio = readImage(image, &info);
  EXPECT_EQ(audio.frames(), 5u);
  EXPECT_EQ(info.declaredBytes, 0u);
  // Five frames of 4 bytes plus the odd byte: `dataBytes` counts what is present, and 21 / 4 gives
  // the 5 whole frames.
  EXPECT_EQ(info.dataBytes, 21u);
  EXPECT_FALSE(info.runsToEnd);
}

TEST(WavWalk, DataDeclaringMoreThanPresentGivesWhatIsThere) {
  AudioDataInfo info;
  const auto image = ChunkFile::wav().chunk("fmt ", stereoFormat()).chunk("data", pcm16Frames(4), 0x7FFFFFF0).bytes;
  const Audio audio = readImage(image, &info);
  EXPECT_EQ(audio.frames(), 4u);
  // The size from the header is kept beside the 16 bytes found, so a caller can tell that the file
  // was cut short.
  EXPECT_EQ(info.declaredBytes, 0x7FFFFFF0u);
  EXPECT_EQ(info.dataBytes, 16u);
}

// A zero size is not taken at its word when samples follow it: the bytes after the header are 01
// 00 FF FF, not the id of another chunk. This test and the next one hold the two sides of that
// rule.
TEST(WavWalk, ZeroSizeDataFollowedBySamplesRunsToTheEnd) {
  AudioDataInfo info;
  const auto image = ChunkFile::wav().chunk("fmt ", stereoFormat()).chunk("data", pcm16Frames(3), 0).bytes;
  const Audio audio = readImage(image, &info);
  EXPECT_EQ(audio.channels[0], ramp(3, 1));
  EXPECT_TRUE(info.runsToEnd);
  EXPECT_EQ(info.declaredBytes, 0u);
}

// Here a real chunk follows, so the zero size is believed. Taken for samples, the 12 bytes of the
// LIST chunk would make 3 false frames. No frames is still a success, with both channels present.
TEST(WavWalk, ZeroSizeDataFollowedByAChunkIsEmpty) {
  const auto image = ChunkFile::wav()
                         .chunk("fmt ", stereoFormat())
                         .chunk("data", {}, 0)
                         .chunk("LIST", {'I', 'N', 'F', 'O'})
                         .bytes;
  const Audio audio = readImage(image);
  EXPECT_EQ(audio.channels.size(), 2u);
  EXPECT_EQ(audio.frames(), 0u);
}

// The last data chunk wins: 3 frames, neither the 1 of the first chunk nor the 4 of both joined.
TEST(WavWalk, LaterDataChunkReplacesAnEarlierOne) {
  const auto image =
      ChunkFile::wav().chunk("fmt ", stereoFormat()).chunk("data", pcm16Frames(1)).chunk("data", pcm16Frames(3)).bytes;
  EXPECT_EQ(readImage(image).frames(), 3u);
}

// In an RF64 file the 32-bit size 0xFFFFFFFF only points to the ds64 chunk. Its data size of 8
// bytes gives 8 / 4 = 2 frames, though 12 bytes are present.
TEST(WavWalk, Rf64TakesTheDs64DataSize) {
  AudioDataInfo info;
  const auto image = ChunkFile::wav("RF64", 0xFFFFFFFF)
                         .chunk("ds64", test::ds64(100, 8, 2))
                         .chunk("fmt ", stereoFormat())
                         .chunk("data", pcm16Frames(3), 0xFFFFFFFF)
                         .bytes;
  const Audio audio = readImage(image, &info);
  EXPECT_EQ(audio.frames(), 2u);  // the ds64 size, not the bytes present
  EXPECT_EQ(info.declaredBytes, 8u);
}

// BW64 is treated like RF64. With no ds64 chunk to supply the size, the data is read as if its
// size were zero and `runsToEnd` is set, unlike a RIFF file with the same 0xFFFFFFFF.
TEST(WavWalk, Rf64WithoutDs64FallsBackToTheZeroSizeRule) {
  AudioDataInfo info;
  const auto image =
      ChunkFile::wav("BW64", 0xFFFFFFFF).chunk("fmt ", stereoFormat()).chunk("data", pcm16Frames(3), 0xFFFFFFFF).bytes;
  const Audio audio = readImage(image, &info);
  EXPECT_EQ(audio.frames(), 3u);
  EXPECT_TRUE(info.runsToEnd);
}

// The declared size is the largest signed 64-bit number, so adding the data offset to it leaves
// the signed range. The read must be bounded by the 12 bytes present, which make 3 frames.
TEST(WavWalk, Rf64WithAForgedHugeDataSizeReadsOnlyWhatIsPresent) {
  const auto image = ChunkFile::wav("RF64", 0xFFFFFFFF)
                         .chunk("ds64", test::ds64(~0ull, 0x7FFFFFFFFFFFFFFFull, ~0ull))
                         .chunk("fmt ", stereoFormat())
                         .chunk("data", pcm16Frames(3), 0xFFFFFFFF)
                         .bytes;
  EXPECT_EQ(readImage(image).frames(), 3u);
}

// Only the file's first id gives ds64 its meaning. If it were obeyed here, its 8 bytes would cut
// the result to 2 frames.
TEST(WavWalk, Ds64InAPlainRiffFileIsAnOrdinaryChunk) {
  const auto image = ChunkFile::wav()
                         .chunk("ds64", test::ds64(100, 8, 2))
                         .chunk("fmt ", stereoFormat())
                         .chunk("data", pcm16Frames(3), 0xFFFFFFFF)
                         .bytes;
  EXPECT_EQ(readImage(image).frames(), 3u);
}

TEST(WavWalk, EightBitWavIsUnsignedAndEightBitAiffSigned) {
  const auto wav = ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 1, 8000, 8)).chunk("data", {0x80, 0x00, 0xFF}).bytes;
  // WAV bytes are centred on 128: (0x80 - 128) / 128 is 0, and (0xFF - 128) / 128 is 127/128. The
  // same byte 0x80 is -128 in an AIFF file and gives -1.
  EXPECT_EQ(readImage(wav).channels[0], (std::vector<double>{0.0, -1.0, 127 / 128.0}));
  const auto aiff =
      ChunkFile::aiff().chunk("COMM", test::aiffComm(1, 3, 8, 8000)).chunk("SSND", test::ssnd({0x80, 0x00, 0x7F})).bytes;
  EXPECT_EQ(readImage(aiff).channels[0], (std::vector<double>{-1.0, 0.0, 127 / 128.0}));
}

// The limit that refuses 65 channels in an AIFF file (Aiff65Channels) does not hold for WAV.
TEST(WavWalk, SixtyFiveChannelsReadWhole) {
  Bytes8 samples(65 * 2 * 2, 0);
  // Channel 64 starts at byte 128 of the frame. The bytes 00 40 are 0x4000, and 16384 / 32768 is
  // 0.5.
  samples[2 * 64] = 0x00;
  samples[2 * 64 + 1] = 0x40;  // channel 64 of frame 0 is 0.5
  const auto image = ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 65, 48000, 16)).chunk("data", samples).bytes;
  const Audio audio = readImage(image);
  ASSERT_EQ(audio.channels.size(), 65u);
  EXPECT_EQ(audio.channels[64][0], 0.5);
}

TEST(AiffWalk, TwelveBitSamplesTakeTwoBytes) {
  const auto image =
      ChunkFile::aiff().chunk("COMM", test::aiffComm(1, 2, 12, 44100)).chunk("SSND", test::ssnd({0x40, 0x00, 0xFF, 0xF0})).bytes;
  // The 12 bits sit at the top of the two bytes, so the pair is scaled as a 16-bit number: 0x4000
  // gives 0.5, and 0xFFF0 is -16.
  EXPECT_EQ(readImage(image).channels[0], (std::vector<double>{0.5, -16 / 32768.0}));
}

// The code sowt marks samples stored low byte first, which is how pcm16Frames writes them. The
// offset of 5 makes the samples start at an odd distance, so a reader that ignored it would mix up
// bytes and channels.
TEST(AiffWalk, SowtIsLittleEndianAndSsndOffsetIsSkipped) {
  const auto image = ChunkFile::aiff("AIFC")
                         .chunk("FVER", {0xA2, 0x80, 0x51, 0x40})
                         .chunk("COMM", test::aiffComm(2, 3, 16, 768000, "sowt"))
                         .chunk("SSND", test::ssnd(pcm16Frames(3), 5))
                         .bytes;
  const Audio audio = readImage(image);
  // This is also the highest AIFF rate accepted; AiffRateTooHigh above refuses 768001.
  EXPECT_EQ(audio.rate, 768000);
  EXPECT_EQ(audio.channels[1], ramp(3, -1));
}

TEST(AiffWalk, ForgedFrameCountReadsOnlyTheSoundPresent) {
  Bytes8 samples;
  for (int i = 1; i <= 4; ++i) test::appendBe(samples, static_cast<uint16_t>(i), 2);
  const auto image = ChunkFile::aiff()
                         .chunk("COMM", test::aiffComm(1, 0xFFFFFFFF, 16, 44100))
                         .chunk("SSND", test::ssnd(samples), 0x7FFFFFFF)
                         .bytes;
  AudioDataInfo info;
  const Audio audio = readImage(image, &info);
  // Neither the frame count nor the chunk size is believed: the 8 bytes present, at 2 bytes a
  // frame, give 4 frames.
  EXPECT_EQ(audio.frames(), 4u);
  // The first 8 bytes of an SSND chunk are its offset and block size, so they are taken off the
  // declared size.
  EXPECT_EQ(info.declaredBytes, 0x7FFFFFFFu - 8);
}

// The first four payload bytes are the offset, 0x7FFFFFFF, far beyond the file. The result is a
// valid record with its one channel and no samples, not an error.
TEST(AiffWalk, SsndOffsetPastTheEndGivesNoFrames) {
  const auto image =
      ChunkFile::aiff().chunk("COMM", test::aiffComm(1, 4, 16, 44100)).chunk("SSND", {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}).bytes;
  const Audio audio = readImage(image);
  EXPECT_EQ(audio.channels.size(), 1u);
  EXPECT_EQ(audio.frames(), 0u);
}

// Reading by path adds the path to the sentence that reading from memory gives on its own, so the
// messages differ from those in the table above.
TEST(Recognition, TextFileAndMissingFileNameThePath) {
  test::TempDir dir;
  const std::string text = dir.path("notes.txt");
  test::writeFile(text, Bytes8(100, 'a'));
  Audio audio;
  std::string error;
  EXPECT_FALSE(readAudioFile(text, audio, error));
  EXPECT_EQ(error, text + ": not a WAV or AIFF file");
  EXPECT_FALSE(readAudioFile(dir.path("missing.wav"), audio, error));
  EXPECT_EQ(error, "cannot open " + dir.path("missing.wav") + ": no such file or directory");
}

TEST(LargeFiles, Rf64HeaderBeyondFourGibibytes) {
  // 6 GiB does not fit in 32 bits: a size cut to that width would come out as 2 GiB and fail the
  // checks below.
  const uint64_t dataSize = 6ull << 30;
  const auto head = ChunkFile::wav("RF64", 0xFFFFFFFF)
                        .chunk("ds64", test::ds64(dataSize + 100, dataSize, dataSize / 4))
                        .chunk("fmt ", stereoFormat())
                        .chunk("data", {}, 0xFFFFFFFF)
                        .bytes;
  // The head ends with the header of the data chunk, so the samples start exactly at head.size().
  // Only the header is read here, so no memory for 6 GiB is needed.
  test::HeaderThenZeros source(head, head.size() + dataSize);
  AudioFileHeader header;
  std::string error;
  ASSERT_TRUE(readAudioHeader(source, header, error)) << error;
  EXPECT_EQ(header.dataOffset, head.size());
  EXPECT_EQ(header.dataBytes, dataSize);
  EXPECT_EQ(header.declaredBytes, dataSize);

  // A file cut short of its ds64 size gives the bytes present.
  test::HeaderThenZeros cut(head, head.size() + dataSize / 2);
  AudioFileHeader cutHeader;
  ASSERT_TRUE(readAudioHeader(cut, cutHeader, error)) << error;
  // 3 GiB are present and 6 GiB declared; the two fields must stay apart.
  EXPECT_EQ(cutHeader.dataBytes, dataSize / 2);
  EXPECT_EQ(cutHeader.declaredBytes, dataSize);
}

TEST(LargeFiles, RecordTooLargeForMemoryIsASentence) {
  // The file claims 2^63 - 1 bytes. Each one-byte frame becomes an 8-byte double, so the memory
  // needed is near 2^66 bytes, more than 64 bits can count. The size check must not wrap round to
  // a small number.
  const uint64_t total = std::numeric_limits<uint64_t>::max() / 2;
  // The file head, then the ds64 chunk (8 + 28), the format chunk (8 + 16) and the header of the
  // data chunk: 80 bytes. The assertion below keeps this sum in step with the builder.
  const uint64_t headSize = 12 + 8 + 28 + 8 + 16 + 8;
  const auto head = ChunkFile::wav("RF64", 0xFFFFFFFF)
                        .chunk("ds64", test::ds64(total - 8, total - headSize, total - headSize))
                        .chunk("fmt ", test::wavFormat(1, 1, 48000, 8))
                        .chunk("data", {}, 0xFFFFFFFF)
                        .bytes;
  ASSERT_EQ(head.size(), headSize);
  test::HeaderThenZeros source(head, total);
  Audio audio;
  std::string error;
  AudioDataInfo info;
  EXPECT_FALSE(readAudio(source, audio, error, &info));
  EXPECT_EQ(error, "not enough memory for the audio");
  EXPECT_TRUE(audio.channels.empty());
  // The format was already known when the memory ran out, so the info is filled in although the
  // read fails.
  EXPECT_EQ(info.frameBytes, 1u);
}

TEST(LargeFiles, RecordBeyondTheAddressSpaceIsASentence) {
#if defined(__SANITIZE_ADDRESS__)
  // GCC announces the address sanitizer with a macro and Clang through __has_feature, hence the
  // two branches. The second test is nested because a compiler without __has_feature could not
  // parse it in a joined condition.
  GTEST_SKIP() << "the address sanitizer stops on an allocation this large instead of failing it";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer stops on an allocation this large instead of failing it";
#endif
#endif
  // 2^50 one-byte frames ask for 8 PiB of doubles: the allocation itself fails.
  const uint64_t dataSize = uint64_t{1} << 50;
  const auto head = ChunkFile::wav("RF64", 0xFFFFFFFF)
                        .chunk("ds64", test::ds64(dataSize + 68, dataSize, dataSize))
                        .chunk("fmt ", test::wavFormat(1, 1, 48000, 8))
                        .chunk("data", {}, 0xFFFFFFFF)
                        .bytes;
  test::HeaderThenZeros source(head, head.size() + dataSize);
  Audio audio;
  std::string error;
  EXPECT_FALSE(readAudio(source, audio, error));
  // The byte count 2^53 fits in 64 bits, so unlike the test before, no overflow gives it away. The
  // failed allocation has to be turned into the same sentence.
  EXPECT_EQ(error, "not enough memory for the audio");
  EXPECT_TRUE(audio.channels.empty());
}

// The room a caller gives bounds the samples at 8 bytes each, whatever their
// width in the file: 1000 samples take 8000 bytes from one-byte, two-byte
// and four-byte files alike.
TEST(LargeFiles, SamplesAreCountedAsDoublesAgainstTheRoom) {
  struct Shape {
    uint16_t tag, channels, bits;
  };
  for (const Shape& shape : {Shape{1, 1, 8}, Shape{1, 2, 16}, Shape{3, 2, 32}}) {
    // 1000 samples over all channels together: 1000, 2000 and 4000 bytes. The stereo shapes thus
    // hold 500 frames each.
    const size_t bytes = 1000 * shape.bits / 8;
    const auto image = ChunkFile::wav()
                           .chunk("fmt ", test::wavFormat(shape.tag, shape.channels, 48000, shape.bits))
                           .chunk("data", Bytes8(bytes, 0))
                           .bytes;
    // The two sides of the limit: 1000 doubles need exactly 8000 bytes, so 7999 must fail and 8000
    // must be enough.
    for (const uint64_t room : {uint64_t{7999}, uint64_t{8000}}) {
      SCOPED_TRACE(std::to_string(shape.bits) + " bits, room " + std::to_string(room));
      Audio audio;
      std::string error;
      const bool read = readAudioMemory(image.data(), image.size(), audio, error, room);
      EXPECT_EQ(read, room == 8000) << error;
      EXPECT_EQ(error, read ? "" : "not enough memory for the audio");
      // Counts samples, not frames: 500 frames of 2 channels are 1000. A refused read leaves no
      // channels, hence 0.
      EXPECT_EQ(audio.frames() * audio.channels.size(), read ? 1000u : 0u);
    }
  }
}

TEST(LargeFiles, FailedFetchEmptiesTheRecordButKeepsTheInfo) {
  const auto head = ChunkFile::wav().chunk("fmt ", stereoFormat()).chunk("data", {}, 0xFFFFFFFF).bytes;
  test::HeaderThenZeros source(head, head.size() + (12u << 20));  // fetches of 1 MiB succeed...
  // Passes each request on to another source but fails late, so the read breaks off after part of
  // the samples has been fetched.
  class Failing final : public Bytes {
   public:
    // The size is a member of the base class, not a virtual call, so it has to be copied for the
    // wrapper to claim as many bytes as the source inside.
    explicit Failing(Bytes& inner) : inner_(inner) { size = inner.size; }
    const uint8_t* get(uint64_t offset, uint64_t length, std::vector<uint8_t>& scratch) override {
      // The head takes 44 bytes, so the fetches start at 44, 1 MiB + 44 and so on; the ninth
      // starts at 8 MiB + 44 and is the first beyond the limit.
      if (offset > (8u << 20)) return nullptr;  // ...until the ninth
      return inner_.get(offset, length, scratch);
    }

   private:
    // Only a reference: `source` must outlive the wrapper, which its earlier declaration ensures.
    Bytes& inner_;
  } failing(source);
  Audio audio;
  std::string error;
  AudioDataInfo info;
  EXPECT_FALSE(readAudio(failing, audio, error, &info));
  EXPECT_EQ(error, "the audio could not be read");
  // Eight fetches succeeded, yet no half-filled record may be left that a caller could take for a
  // short file.
  EXPECT_TRUE(audio.channels.empty());
  EXPECT_EQ(info.dataBytes, 12u << 20);
}

TEST(Companding, G711ExtremesAndSigns) {
  const auto alaw = ChunkFile::wav().chunk("fmt ", test::wavFormat(6, 1, 8000, 8)).chunk("data", {0xD5, 0x55, 0xAA, 0x2A}).bytes;
  // In A-law a set top bit means positive, and there is no code for zero: the smallest steps are 8
  // and -8 on the 16-bit scale, the largest 32256 and -32256.
  EXPECT_EQ(readImage(alaw).channels[0], (std::vector<double>{8 / 32768.0, -8 / 32768.0, 32256 / 32768.0, -32256 / 32768.0}));
  const auto mulaw = ChunkFile::wav().chunk("fmt ", test::wavFormat(7, 1, 8000, 8)).chunk("data", {0xFF, 0x7F, 0x80, 0x00}).bytes;
  // Mu-law has two codes for zero, 0xFF and 0x7F. Either sign of zero passes, since 0.0 == -0.0.
  EXPECT_EQ(readImage(mulaw).channels[0], (std::vector<double>{0.0, 0.0, 32124 / 32768.0, -32124 / 32768.0}));
}

TEST(WavViewTest, SamplesOfAnExtensibleImage) {
  Bytes8 samples;
  // Interleaved: frame 0 holds the two extremes and frame 1 holds 1 and -1. Only the low three
  // bytes are written, so -0x800000 becomes 00 00 80 and the reader has to extend the sign itself.
  for (int v : {0x7FFFFF, -0x800000, 1, -1}) test::appendLe(samples, static_cast<uint32_t>(v), 3);
  const auto image = ChunkFile::wav().chunk("fmt ", test::wavFormatExtensible(1, 2, 96000, 24, 0x3)).chunk("data", samples).bytes;
  WavView view;
  std::string error;
  ASSERT_TRUE(readWavView(image.data(), image.size(), view, error)) << error;
  // The view gives the sub-format, not the outer tag 0xFFFE, so callers need not treat extensible
  // files apart.
  EXPECT_EQ(view.formatTag, 1);
  EXPECT_EQ(view.bitsPerSample, 24);
  EXPECT_EQ(view.frames, 2u);
  EXPECT_EQ(view.channelMask, 0x3u);
  EXPECT_EQ(view.rate, 96000u);
  // The scale is 2^23 = 8388608, so the most negative value reaches exactly -1 while the largest
  // stays one step below 1.
  EXPECT_EQ(view.sample(0, 0), 0x7FFFFF / 8388608.0);
  EXPECT_EQ(view.sample(0, 1), -1.0);
  EXPECT_EQ(view.sample(1, 1), -1 / 8388608.0);

  const auto aiff = ChunkFile::aiff().chunk("COMM", test::aiffComm(1, 1, 16, 44100)).chunk("SSND", test::ssnd({0, 1})).bytes;
  // The view from the successful read is passed in again on purpose: a failure must clear its data
  // pointer, or it would go on showing the earlier image.
  EXPECT_FALSE(readWavView(aiff.data(), aiff.size(), view, error));
  EXPECT_EQ(error, "not a WAV file");
  EXPECT_EQ(view.data, nullptr);
}

TEST(WavViewTest, FloatAndCompandedSamples) {
  Bytes8 samples;
  const double value = -0.3;
  uint64_t word;
  // Copies the bit pattern of the double, so the file holds it unchanged. The exact comparison
  // below would fail if the value passed through a float on the way.
  std::memcpy(&word, &value, 8);
  test::appendLe(samples, word, 8);
  const auto image = ChunkFile::wav().chunk("fmt ", test::wavFormat(3, 1, 48000, 64)).chunk("data", samples).bytes;
  WavView view;
  std::string error;
  ASSERT_TRUE(readWavView(image.data(), image.size(), view, error)) << error;
  EXPECT_EQ(view.formatTag, 3);
  EXPECT_EQ(view.sample(0, 0), -0.3);
  const auto mulaw = ChunkFile::wav().chunk("fmt ", test::wavFormat(7, 1, 8000, 8)).chunk("data", {0x80}).bytes;
  // Reusing the view shows that the format of the 64-bit float image does not carry over to the
  // mu-law one.
  ASSERT_TRUE(readWavView(mulaw.data(), mulaw.size(), view, error));
  EXPECT_EQ(view.formatTag, 7);
  EXPECT_EQ(view.sample(0, 0), 32124 / 32768.0);
}

}  // namespace
}  // namespace zent::engine

namespace zent::engine {
namespace {

// Every entry directly in the folder must be a readable audio file with at least one frame, so
// notes or subfolders cannot be kept there. A missing folder makes the iterator throw, which fails
// the test.
TEST(SeedCorpus, EveryFuzzSeedIsAValidFile) {
  const std::string folder = test::sourceDir() + "/tests/shared/audio/fuzz_corpus";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    Audio audio;
    std::string error;
    EXPECT_TRUE(readAudioFile(entry.path().string(), audio, error)) << error;
    EXPECT_GT(audio.frames(), 0u) << entry.path();
    ++files;
  }
  // Without this count an empty folder would pass, since the loop would check nothing.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace zent::engine
