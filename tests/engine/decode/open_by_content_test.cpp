/*
 * Writes small audio files byte by byte, decodes or sniffs them, and checks the samples, facts,
 * reason and user-facing sentence that come back. The builders at the top return byte vectors; the
 * fixture saves them in a temporary folder, because the functions under test take a path. Each
 * decode overwrites the fixture's audio, info, reason and error members, so expectations must
 * follow the call they belong to. Most tests are tables of cases whose name is printed on failure.
 * The frame length test alone needs no file and works on bare header bytes.
 */
#include <gtest/gtest.h>

#include <bit>

#include "engine/decode/open_by_content.h"
#include "tests/engine/decode/decode_test_files.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::decode {
namespace {

using test::appendBe;
using test::appendLe;
using test::CafFile;
using test::ChunkFile;
using test::Wave64File;

// Expected sentences are compared whole, so a change of wording in the decoder must be made here
// too. In the failure table this one goes with kUnsupported, and the three "damaged" ones below go
// with kDamaged.
const std::string kUnknown = "Rero Rodadu can't read this file: it is not audio in a format Rero Rodadu knows.";
const std::string kWavDamaged = "This WAV file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";
const std::string kW64Damaged =
    "This Wave64 file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";
const std::string kCafDamaged = "This CAF file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// The tag's size field holds 7 bits per byte, high part first, and leaves out the 10 header bytes.
// A body of 200 is written as 0, 0, 1, 72, since 1 * 128 + 72 = 200, and the whole tag takes 210
// bytes.
std::vector<uint8_t> id3Tag(uint32_t bodyBytes) {
  std::vector<uint8_t> t = {'I', 'D', '3', 4, 0, 0};
  for (int shift : {21, 14, 7, 0}) t.push_back(static_cast<uint8_t>((bodyBytes >> shift) & 0x7F));
  t.insert(t.end(), bodyBytes, 0);
  return t;
}

// An MPEG-1 layer III header, 128 kbit/s at 44100 Hz: frames of 417 bytes.
std::vector<uint8_t> mp3Frame() {
  // 144 * 128000 / 44100 is 417.96, and the fraction is dropped because the padding bit is clear.
  // The zero fill puts the next header exactly where this one says it is.
  std::vector<uint8_t> f = {0xFF, 0xFB, 0x90, 0x00};
  f.resize(417, 0);
  return f;
}

// An ADTS header of a `length`-byte frame.
std::vector<uint8_t> adtsFrame(uint32_t length) {
  // The 13-bit length is split over three bytes: 2 bits in byte 3, 8 in byte 4 and 3 at the top of
  // byte 5. For 7000 they are 0x83, 0x6B and 0x1F: 3 * 2048 + 107 * 8 + 0 = 7000. The length
  // counts the header, so it must be at least 7, or the resize cuts the header, and below 8192, or
  // it spills into the neighbouring bits.
  std::vector<uint8_t> f = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | (length >> 11)),
                            static_cast<uint8_t>(length >> 3), static_cast<uint8_t>((length & 7) << 5 | 0x1F), 0xFC};
  f.resize(length, 0);
  return f;
}

// The first vector is taken by value and extended, so a caller's named vector, such as a tag used
// in several cases, stays as it was.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The cast to 16 unsigned bits keeps the two's complement pattern: -16384 becomes 0xC000, written
// 00 C0 in little-endian order and C0 00 in big-endian.
std::vector<uint8_t> pcm16(std::initializer_list<int> values, bool big = false) {
  std::vector<uint8_t> out;
  for (int v : values) big ? appendBe(out, static_cast<uint16_t>(v), 2) : appendLe(out, static_cast<uint16_t>(v), 2);
  return out;
}

// A dataSize other than the default is what the data chunk declares, whatever the samples really
// take. The tests of cut and forged files rely on this mismatch.
std::vector<uint8_t> wav16(uint16_t channels, uint32_t rate, const std::vector<uint8_t>& samples,
                           int64_t dataSize = -1) {
  return ChunkFile::wav().chunk("fmt ", test::wavFormat(1, channels, rate, 16)).chunk("data", samples, dataSize).bytes;
}

// Wave64 format body: tag, channels, rate, block align, bits.
std::vector<uint8_t> w64Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  return test::wavFormat(tag, channels, rate, bits);
}

// GoogleTest builds a new fixture for each test, so nothing carries over between tests. Within one
// test the result members persist from call to call, which ResetsBetweenCalls depends on.
class Decode : public ::testing::Test {
 protected:
  // The same path is rewritten on each call, so only the latest bytes exist on disk. The file's
  // name says nothing about the format, which leaves the content as the only clue.
  bool decode(const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.path("in.bin");
    test::writeFile(path, bytes);
    return decodeAudioFile(path, audio_, info_, reason_, error_);
  }
  FileKind sniff(const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.path("sniff.bin");
    test::writeFile(path, bytes);
    return sniffFileKind(path);
  }
  test::TempDir dir_;
  DecodedAudio audio_;
  DecodedFileInfo info_;
  DecodeReason reason_ = kNone;
  std::string error_;
};

// One malformed file with the exact sentence and reason it must give. The name is streamed into
// each expectation, so a failure points at its row.
struct FailureCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string sentence;
  DecodeReason reason;
};

TEST_F(Decode, MalformedFilesGiveTheirSentences) {
  // Neighbouring rows pin which check answers first. Wave64 with 40 channels gets the channel
  // limit sentence, but with 65 the damage sentence; CAF does the same at 40 and 70. A rate of
  // 2999 Hz is named for WAV but counts as damage in CAF. The codec "zz  " is quoted without its
  // trailing spaces. The WAV that declares 8 bytes and holds none fails, unlike one that declares
  // none, which EmptyPcmDataIsAFileOfNoFrames accepts.
  const std::vector<FailureCase> cases = {
      {"empty", {}, kUnknown, kUnsupported},
      {"eleven bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, kUnknown, kUnsupported},
      {"bare RIFF WAVE", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, kWavDamaged, kDamaged},
      {"FORM of another type", cat({'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'B', 'C', 'D'}, zeros(20)), kUnknown,
       kUnsupported},
      {"short riff", cat({'r', 'i', 'f', 'f'}, zeros(30)), kUnknown, kUnsupported},
      {"only an ID3 tag", id3Tag(100), damagedFileMessage("MP3"), kDamaged},
      {"MPEG-4 without a movie", cat({0, 0, 0, 20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '}, zeros(20)),
       damagedFileMessage("MPEG-4"), kDamaged},
      {"Ogg", cat({'O', 'g', 'g', 'S'}, zeros(40)), damagedFileMessage("Ogg"), kDamaged},
      {"FLAC", cat({'f', 'L', 'a', 'C'}, zeros(40)), damagedFileMessage("FLAC"), kDamaged},
      {"WAV ADPCM", ChunkFile::wav().chunk("fmt ", test::wavFormat(2, 1, 44100, 4)).chunk("data", zeros(64)).bytes,
       "Rero Rodadu can't read the audio in this WAV file (2, 4 bits). Convert it to WAV of 16 or 24-bit integers "
       "or 32-bit floats.",
       kUnsupported},
      {"AIFF-C ima4",
       ChunkFile::aiff("AIFC").chunk("COMM", test::aiffComm(1, 64, 16, 44100, "ima4")).chunk("SSND",
                                                                                              test::ssnd(zeros(64)))
           .bytes,
       "Rero Rodadu can't read IMA ADPCM audio in AIFF files yet. Convert it to WAV, AIFF or FLAC.", kUnsupported},
      {"WAV declaring frames it does not hold", wav16(1, 44100, {}, 8), kWavDamaged, kDamaged},
      {"WAV data shorter than a frame", wav16(2, 44100, zeros(2)), kWavDamaged, kDamaged},
      {"CAF data shorter than a frame", CafFile().desc(44100, "lpcm", 2, 4, 1, 2, 16).data(zeros(2)).bytes,
       kCafDamaged, kDamaged},
      {"WAV of 33 channels", wav16(33, 44100, zeros(66 * 4)),
       "This file has 33 channels; Rero Rodadu reads files of up to 32.", kUnsupported},
      {"WAV at 2999 Hz", wav16(1, 2999, zeros(8)),
       "This file's sample rate (2999 Hz) is outside what Rero Rodadu reads (3 kHz to 768 kHz).", kUnsupported},
      {"WAV at 768001 Hz", wav16(1, 768001, zeros(8)),
       "This file's sample rate (768001 Hz) is outside what Rero Rodadu reads (3 kHz to 768 kHz).", kUnsupported},
      {"Wave64 data before fmt",
       Wave64File().chunk("data", zeros(16)).chunk("fmt ", w64Format(1, 1, 44100, 16)).bytes, kW64Damaged,
       kDamaged},
      {"Wave64 A-law", Wave64File().chunk("fmt ", w64Format(6, 1, 44100, 8)).chunk("data", zeros(16)).bytes,
       kW64Damaged, kDamaged},
      {"Wave64 of 40 channels",
       Wave64File().chunk("fmt ", w64Format(1, 40, 44100, 16)).chunk("data", zeros(160)).bytes,
       "This file has 40 channels; Rero Rodadu reads files of up to 32.", kUnsupported},
      {"Wave64 of 65 channels",
       Wave64File().chunk("fmt ", w64Format(1, 65, 44100, 16)).chunk("data", zeros(260)).bytes, kW64Damaged,
       kDamaged},
      {"Wave64 chunk size below its header",
       Wave64File().chunk("fmt ", w64Format(1, 1, 44100, 16), 8).chunk("data", zeros(16)).bytes, kW64Damaged,
       kDamaged},
      {"Wave64 data shorter than a frame",
       Wave64File().chunk("fmt ", w64Format(1, 2, 44100, 16)).chunk("data", zeros(3)).bytes, kW64Damaged, kDamaged},
      {"CAF of 40 channels", CafFile().desc(44100, "lpcm", 0, 80, 1, 40, 16).data(zeros(160)).bytes,
       "This file has 40 channels; Rero Rodadu reads files of up to 32.", kUnsupported},
      {"CAF of 70 channels", CafFile().desc(44100, "lpcm", 0, 140, 1, 70, 16).data(zeros(280)).bytes, kCafDamaged,
       kDamaged},
      {"CAF ima4", CafFile().desc(44100, "ima4", 0, 34, 64, 1, 0).data(zeros(68)).bytes,
       "Rero Rodadu can't read IMA ADPCM audio in CAF files yet. Convert it to WAV, AIFF or FLAC.", kUnsupported},
      {"CAF alac", CafFile().desc(44100, "alac", 0, 0, 4096, 2, 0).data(zeros(68)).bytes,
       kCafDamaged, kDamaged},
      {"CAF unknown codec", CafFile().desc(44100, "zz  ", 0, 0, 4096, 2, 0).data(zeros(68)).bytes,
       "Rero Rodadu can't read \"zz\" audio in CAF files yet. Convert it to WAV, AIFF or FLAC.", kUnsupported},
      {"CAF without data", CafFile().desc(44100, "lpcm", 0, 2, 1, 1, 16).bytes, kCafDamaged, kDamaged},
      {"CAF without desc", CafFile().data(zeros(16)).bytes, kCafDamaged, kDamaged},
      {"CAF of two frames per packet", CafFile().desc(44100, "lpcm", 0, 4, 2, 1, 16).data(zeros(16)).bytes,
       kCafDamaged, kDamaged},
      {"CAF at 2999 Hz", CafFile().desc(2999, "lpcm", 0, 2, 1, 1, 16).data(zeros(16)).bytes, kCafDamaged, kDamaged},
      {"CAF of 3-byte floats", CafFile().desc(44100, "lpcm", 1, 3, 1, 1, 24).data(zeros(16)).bytes, kCafDamaged,
       kDamaged},
  };
  for (const FailureCase& c : cases) {
    EXPECT_FALSE(decode(c.bytes)) << c.name;
    EXPECT_EQ(error_, c.sentence) << c.name;
    EXPECT_EQ(reason_, c.reason) << c.name;
    // A refused file must not leave half-built audio behind: no channels, and a rate of 0.
    EXPECT_TRUE(audio_.channels.empty()) << c.name;
    EXPECT_EQ(audio_.rate, 0) << c.name;
  }
}

TEST_F(Decode, MissingFileOrFolderCannotBeOpened) {
  // A plain file, used below as if it were a folder, so that the system reports "not a directory"
  // rather than a missing entry. Both causes count as kMissingFile.
  test::writeFile(dir_.path("file"), {0});
  // The empty name gives the temporary folder itself, which exists but can't be read as a file,
  // hence kUnreadableFile.
  const struct {
    std::string path;
    DecodeReason reason;
    const char* cause;
  } cases[] = {
      {dir_.path("none.wav"), kMissingFile, "no such file or directory"},
      {dir_.path("file/none.wav"), kMissingFile, "not a directory"},
      {dir_.path(""), kUnreadableFile, "is a directory"},
  };
  for (const auto& c : cases) {
    // Called directly, because the fixture's decode() would first create the file that has to be
    // missing.
    EXPECT_FALSE(decodeAudioFile(c.path, audio_, info_, reason_, error_)) << c.path;
    EXPECT_EQ(error_, "The file could not be opened. " + c.path + ": " + c.cause + ".") << c.path;
    EXPECT_EQ(reason_, c.reason) << c.path;
  }
}

TEST_F(Decode, CompressedCafNamesItsCodec) {
  EXPECT_FALSE(decode(CafFile().desc(44100, "ima4", 0, 34, 64, 1, 0).data(zeros(68)).bytes));
  // The call fails, yet info_ keeps the codec and the container, so a caller can still say what
  // the file holds.
  EXPECT_EQ(info_.codec, "IMA ADPCM");
  EXPECT_EQ(info_.format, "CAF");
}

TEST_F(Decode, KindsBehindTagsAndFrames) {
  const std::vector<uint8_t> flac = cat({'f', 'L', 'a', 'C'}, zeros(40));
  const std::vector<uint8_t> ogg = cat({'O', 'g', 'g', 'S'}, zeros(40));
  std::vector<uint8_t> footerTag = id3Tag(20);
  // Flag 0x10 announces a 10-byte footer after the body, which the size field doesn't count. The
  // audio then starts at 10 + 20 + 10 = 40; skipping only 30 bytes would land on the footer.
  footerTag[5] = 0x10;
  footerTag.insert(footerTag.end(), 10, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    FileKind kind;
  };
  // A lone frame header is weak evidence. The 200-byte ADTS frame followed by 0x11 bytes is
  // refused, as no second header stands where the first one points. When the next frame lies out
  // of reach, one header is enough at offset 0, but the same MPEG bytes at offset 1 are refused.
  // Behind an ID3 tag a single header 5 bytes in is accepted, and even Ogg behind a tag is taken
  // as MP3. The CAF header has 8 bytes, so four zeros lift it to the 12 that recognition needs.
  const std::vector<Case> cases = {
      {"FLAC behind two tags", cat(cat(id3Tag(30), id3Tag(5)), flac), FileKind::kFlac},
      {"FLAC behind a tag with a footer", cat(footerTag, flac), FileKind::kFlac},
      {"Ogg behind a tag", cat(id3Tag(30), ogg), FileKind::kMp3},
      {"tag with a size byte over 0x7F", cat({'I', 'D', '3', 4, 0, 0, 0x80, 0, 0, 0}, zeros(40)),
       FileKind::kUnrecognised},
      {"two ADTS frames", cat(adtsFrame(200), adtsFrame(200)), FileKind::kAdts},
      {"an ADTS frame past the window", cat(adtsFrame(7000), {}), FileKind::kAdts},
      {"an ADTS header before other bytes", cat(adtsFrame(200), std::vector<uint8_t>(300, 0x11)),
       FileKind::kUnrecognised},
      {"two MPEG frames", cat(mp3Frame(), mp3Frame()), FileKind::kMp3},
      {"one MPEG frame past the window at 0", {0xFF, 0xFB, 0x90, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, FileKind::kMp3},
      {"the same at offset 1", {0x00, 0xFF, 0xFB, 0x90, 0x00, 0, 0, 0, 0, 0, 0, 0}, FileKind::kUnrecognised},
      {"an MPEG frame at 5 behind a tag", cat(cat(id3Tag(10), zeros(5)), {0xFF, 0xFB, 0x90, 0, 0, 0, 0}),
       FileKind::kMp3},
      {"RF64", cat({'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'}, zeros(8)), FileKind::kWav},
      {"BW64", cat({'B', 'W', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'}, zeros(8)), FileKind::kWav},
      {"AIFC", cat({'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'I', 'F', 'C'}, zeros(8)), FileKind::kAiff},
      {"Wave64", Wave64File().bytes, FileKind::kWave64},
      {"CAF", cat(CafFile().bytes, zeros(4)), FileKind::kCaf},
      {"CAF under 12 bytes", CafFile().bytes, FileKind::kUnrecognised},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff(c.bytes), c.kind) << c.name;
}

TEST(FrameLengths, MpegAndAdtsHeaders) {
  const uint8_t layer3[] = {0xFF, 0xFB, 0x90};  // MPEG-1 layer III, 128 kbit/s, 44100 Hz
  EXPECT_EQ(mpegAudioFrameLength(layer3), 417u);
  // 0x92 differs from 0x90 only in the padding bit, which adds one byte to a layer III frame.
  const uint8_t padded[] = {0xFF, 0xFB, 0x92};
  EXPECT_EQ(mpegAudioFrameLength(padded), 418u);
  const uint8_t mpeg2[] = {0xFF, 0xF3, 0x84};  // MPEG-2 layer III, 64 kbit/s, 24000 Hz
  // MPEG-2 layer III frames hold half the samples of MPEG-1, so the factor is 72 instead of 144:
  // 72 * 64000 / 24000 = 192 bytes.
  EXPECT_EQ(mpegAudioFrameLength(mpeg2), 72000u * 64 / 24000);
  const uint8_t layer1[] = {0xFF, 0xFF, 0x14};  // MPEG-1 layer I, 32 kbit/s, 48000 Hz
  EXPECT_EQ(mpegAudioFrameLength(layer1), (12000u * 32 / 48000) * 4);
  // Bit rate index 0 means free format, whose length can't be worked out from the header. Index 15
  // and version bits 01 are not allowed. A length of 0 stands for all three, so callers must test
  // for it before stepping ahead by the result.
  const uint8_t freeFormat[] = {0xFF, 0xFB, 0x00};
  const uint8_t badIndex[] = {0xFF, 0xFB, 0xF0};
  const uint8_t reservedVersion[] = {0xFF, 0xEB, 0x90};
  EXPECT_EQ(mpegAudioFrameLength(freeFormat), 0u);
  EXPECT_EQ(mpegAudioFrameLength(badIndex), 0u);
  EXPECT_EQ(mpegAudioFrameLength(reservedVersion), 0u);
  // 371 is 46 * 8 + 3, so the length is right only if byte 4 and the top three bits of byte 5 are
  // joined.
  const std::vector<uint8_t> adts = adtsFrame(371);
  EXPECT_EQ(adtsFrameLength(adts.data()), 371u);
  // The layer bits are 01, where ADTS requires 00, and the length field is 0, so this is no frame.
  const uint8_t layered[] = {0xFF, 0xF3, 0, 0, 0, 0};
  EXPECT_EQ(adtsFrameLength(layered), 0u);
}

TEST_F(Decode, WavCutShortReadsWhatIsThere) {
  // Declares 1000 stereo frames, holds 3 and a half.
  ASSERT_TRUE(decode(wav16(2, 44100, pcm16({1, 2, 3, 4, 5, 6, 7}), 4000)));
  EXPECT_TRUE(info_.cutShort);
  // 4000 declared bytes at 4 bytes per stereo frame. The count comes from the header, not from
  // what was read.
  EXPECT_EQ(info_.declaredFrames, 1000u);
  // Seven samples are 14 bytes: three whole frames, and 2 bytes left over that are dropped.
  EXPECT_EQ(info_.frames, 3u);
  EXPECT_EQ(info_.format, "WAV");
  EXPECT_EQ(info_.codec, "PCM");
}

TEST_F(Decode, WavForgedHugeSizeReadsWhatIsThere) {
  ASSERT_TRUE(decode(wav16(1, 48000, pcm16({16384, -16384}), 0x7FFFFFF0)));
  EXPECT_TRUE(info_.cutShort);
  // The declared count is reported as the header gives it, 1073741816 frames of 2 bytes, while the
  // samples read follow the bytes present.
  EXPECT_EQ(info_.declaredFrames, 0x7FFFFFF0u / 2);
  ASSERT_EQ(audio_.channels.size(), 1u);
  // Integers are divided by 32768, so 16384 gives exactly 0.5 and the floats can be compared
  // without a tolerance.
  EXPECT_EQ(audio_.channels[0], (std::vector<float>{0.5f, -0.5f}));
}

TEST_F(Decode, WavOfSizeZeroRunsToTheEnd) {
  ASSERT_TRUE(decode(wav16(1, 48000, pcm16({1, 2, 3, 4}), 0)));
  // A declared size of 0 with samples after it counts as cut short, although more was found than
  // declared. With nothing after it, or with another chunk there, size 0 means an empty file; see
  // EmptyPcmDataIsAFileOfNoFrames.
  EXPECT_TRUE(info_.cutShort);
  EXPECT_EQ(info_.declaredFrames, 0u);
  EXPECT_EQ(info_.frames, 4u);
}

TEST_F(Decode, WavCodecNames) {
  std::vector<uint8_t> floats;
  // The bit cast passes on the float's IEEE pattern, 0x3E800000; a plain conversion to an integer
  // would write 0.
  appendLe(floats, std::bit_cast<uint32_t>(0.25f), 4);
  ASSERT_TRUE(decode(ChunkFile::wav().chunk("fmt ", test::wavFormat(3, 1, 48000, 32)).chunk("data", floats).bytes));
  EXPECT_EQ(info_.codec, "PCM float");
  EXPECT_FALSE(info_.cutShort);
  EXPECT_EQ(audio_.channels[0], std::vector<float>{0.25f});
  // Only the codec name is checked here, since A-law has no code for exact silence.
  ASSERT_TRUE(decode(ChunkFile::wav().chunk("fmt ", test::wavFormat(6, 1, 8000, 8)).chunk("data", {0xD5}).bytes));
  EXPECT_EQ(info_.codec, "A-law");
  ASSERT_TRUE(decode(ChunkFile::wav().chunk("fmt ", test::wavFormat(7, 1, 8000, 8)).chunk("data", {0xFF}).bytes));
  EXPECT_EQ(info_.codec, "mu-law");
  // mu-law stores its bits inverted, so 0xFF is zero.
  EXPECT_EQ(audio_.channels[0], std::vector<float>{0.0f});
}

TEST_F(Decode, RateLimitsAreInclusive) {
  // The failure table holds the other side of both limits, 2999 and 768001.
  for (uint32_t rate : {3000u, 768000u}) {
    ASSERT_TRUE(decode(wav16(1, rate, pcm16({1}))));
    EXPECT_EQ(info_.nativeRate, rate);
    EXPECT_EQ(audio_.rate, static_cast<int32_t>(rate));
  }
}

TEST_F(Decode, Wave64Samples) {
  // Extensible format, sub-format 1, 24-bit.
  std::vector<uint8_t> format = test::wavFormatExtensible(1, 1, 96000, 24, 4);
  std::vector<uint8_t> samples;
  // Only the low three bytes are written: -8388608 is 0xFF800000 in 32 bits and becomes 00 00 80.
  for (int32_t v : {8388607, -8388608, 1}) appendLe(samples, static_cast<uint32_t>(v), 3);
  ASSERT_TRUE(decode(Wave64File().chunk("fmt ", format).chunk("data", samples).bytes));
  EXPECT_EQ(info_.format, "W64");
  EXPECT_EQ(info_.codec, "PCM");
  EXPECT_EQ(info_.nativeRate, 96000u);
  // The divisor is 2 to the power 23. A float has 24 significant bits, so even 8388607 / 8388608
  // is exact and plain equality holds.
  EXPECT_EQ(audio_.channels[0], (std::vector<float>{8388607.0f / 8388608.0f, -1.0f, 1.0f / 8388608.0f}));
  EXPECT_FALSE(info_.cutShort);

  // Unsigned bytes, and a data chunk declaring more than the file holds.
  ASSERT_TRUE(decode(Wave64File().chunk("fmt ", w64Format(1, 1, 44100, 8)).chunk("data", {0, 128, 255}, 24 + 100).bytes));
  // The chunk's five pad bytes up to the file's end are read as samples too.
  EXPECT_EQ(audio_.channels[0], (std::vector<float>{-1.0f, 0.0f, 127.0f / 128.0f, -1, -1, -1, -1, -1}));
  EXPECT_TRUE(info_.cutShort);
  // A Wave64 chunk size includes the chunk's own 24-byte header, so 124 declares 100 frames of one
  // byte. Three samples and five pad bytes are there, so eight are read.
  EXPECT_EQ(info_.declaredFrames, 100u);
}

TEST_F(Decode, CafSampleLayouts) {
  struct Case {
    const char* name;
    // Bit 1 marks floats, bit 2 little-endian and 0x10 samples aligned high in their bytes; with
    // none of them set, the samples are big-endian integers.
    uint32_t flags;
    uint32_t bytes;
    uint32_t bits;
    std::vector<uint8_t> data;
    std::vector<float> expected;
  };
  std::vector<uint8_t> be20, le24;
  // -524288 is stored as F8 00 00. Aligned low, the lower 20 bits are the sample and the scale is
  // 524288, which gives -1. Aligned high, the same bytes are read as a 24-bit value over 8388608,
  // which gives -1/16. Sharing the bytes shows that the flag alone changes the result.
  appendBe(be20, static_cast<uint32_t>(-(1 << 19)), 3);
  appendBe(be20, 1, 3);
  const std::vector<Case> cases = {
      {"16-bit little-endian", 2, 2, 16, pcm16({-32768, 16384}), {-1.0f, 0.5f}},
      {"16-bit big-endian", 0, 2, 16, pcm16({-32768, 16384}, true), {-1.0f, 0.5f}},
      {"20 bits aligned low", 0, 3, 20, be20, {-1.0f, 1.0f / 524288.0f}},
      {"20 bits aligned high", 0x10, 3, 20, be20, {-1.0f / 16.0f, 1.0f / 8388608.0f}},
      {"signed bytes", 0, 1, 8, {0x80, 0x40}, {-1.0f, 0.5f}},
  };
  // CAF bytes are signed, so 0x80 is -1, whereas in the Wave64 test byte 128 is silence.
  for (const Case& c : cases) {
    ASSERT_TRUE(decode(CafFile().desc(48000, "lpcm", c.flags, c.bytes, 1, 1, c.bits).data(c.data).bytes)) << c.name;
    EXPECT_EQ(audio_.channels[0], c.expected) << c.name;
    EXPECT_EQ(info_.codec, "PCM") << c.name;
    EXPECT_EQ(info_.format, "CAF") << c.name;
  }
  std::vector<uint8_t> doubles;
  appendBe(doubles, std::bit_cast<uint64_t>(0.1), 8);
  ASSERT_TRUE(decode(CafFile().desc(48000, "lpcm", 1, 8, 1, 1, 64).data(doubles).bytes));
  // The 64-bit sample is narrowed to the nearest float, which is the literal 0.1f.
  EXPECT_EQ(audio_.channels[0], std::vector<float>{0.1f});
  EXPECT_EQ(info_.codec, "PCM float");
}

TEST_F(Decode, CafDataSizes) {
  // Size -1 runs to the end of the file; nothing is missing.
  ASSERT_TRUE(decode(CafFile().desc(44100, "lpcm", 2, 4, 1, 2, 16).data(pcm16({1, 2, 3, 4}), true, -1).bytes));
  EXPECT_EQ(info_.frames, 2u);
  // Size -1 declares no length, so there is nothing the data could fall short of.
  EXPECT_FALSE(info_.cutShort);
  // A forged size far beyond the file reads what is there.
  ASSERT_TRUE(
      decode(CafFile().desc(44100, "lpcm", 2, 4, 1, 2, 16).data(pcm16({1, 2, 3, 4}), true, int64_t{1} << 40).bytes));
  EXPECT_EQ(info_.frames, 2u);
  EXPECT_TRUE(info_.cutShort);
  // The CAF data size includes the 4-byte edit count ahead of the samples, so that is taken off
  // before dividing by 4 bytes per frame.
  EXPECT_EQ(info_.declaredFrames, ((uint64_t{1} << 40) - 4) / 4);
}

// A PCM container whose data declares no byte and holds none is a file of
// no frames, as render and job take it.
TEST_F(Decode, EmptyPcmDataIsAFileOfNoFrames) {
  // The LIST row makes sure that a size of 0 doesn't turn the following chunk into samples.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t channels;
    int32_t rate;
  } cases[] = {
      {"WAV", wav16(1, 44100, {}), 1, 44100},
      {"WAV of size 0 before a LIST",
       ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 2, 48000, 16)).chunk("data", {}).chunk("LIST", zeros(4)).bytes,
       2, 48000},
      {"AIFF", ChunkFile::aiff().chunk("COMM", test::aiffComm(2, 0, 16, 48000)).chunk("SSND", test::ssnd({})).bytes, 2,
       48000},
      {"Wave64", Wave64File().chunk("fmt ", w64Format(1, 6, 96000, 24)).chunk("data", {}).bytes, 6, 96000},
      {"CAF", CafFile().desc(44100, "lpcm", 2, 4, 1, 2, 16).data({}).bytes, 2, 44100},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(decode(c.bytes)) << c.name << ": " << error_;
    // The channel count still comes from the format header. It is checked first because the loop
    // below would pass without looking at anything if there were no channels.
    EXPECT_EQ(audio_.channels.size(), c.channels) << c.name;
    for (const std::vector<float>& channel : audio_.channels) EXPECT_TRUE(channel.empty()) << c.name;
    EXPECT_EQ(info_.frames, 0u) << c.name;
    EXPECT_EQ(info_.nativeRate, static_cast<uint32_t>(c.rate)) << c.name;
    EXPECT_FALSE(info_.cutShort) << c.name;
  }
}

// Core Audio channel layout bodies (big-endian): a tag, a bitmap, or speaker
// labels (Left 1, Right 2, Center 3, LFE 4, Left and Right Surround 5 and 6,
// Center Surround 9, ...).
std::vector<uint8_t> channelLayout(uint32_t tag, uint32_t bitmap, std::initializer_list<uint32_t> labels = {}) {
  // Tag 0 selects the labels and 1 << 16 the bitmap. In other tags the high 16 bits name a layout
  // and the low 16 give its channel count, so 121 << 16 | 6 is layout 121 with 6 channels.
  std::vector<uint8_t> body;
  appendBe(body, tag, 4);
  appendBe(body, bitmap, 4);
  // The label count is written even when it is 0, so a body holding just a tag or a bitmap takes
  // 12 bytes. Each label then adds 20.
  appendBe(body, labels.size(), 4);
  for (uint32_t label : labels) {
    appendBe(body, label, 4);
    body.insert(body.end(), 16, 0);  // flags and coordinates
  }
  return body;
}

std::vector<uint8_t> aiffWithLayout(uint16_t channels, const std::vector<uint8_t>& layout) {
  ChunkFile file = ChunkFile::aiff();
  file.chunk("COMM", test::aiffComm(channels, 2, 16, 48000));
  // An empty layout leaves the chunk out altogether, which is the "without a layout" case.
  if (!layout.empty()) file.chunk("CHAN", layout);
  // Two frames of 16-bit samples take 4 bytes per channel, matching the 2 frames given in COMM.
  return file.chunk("SSND", test::ssnd(zeros(4u * channels))).bytes;
}

// The packet size of 2 bytes per channel must follow the channel count, as uncompressed packets
// here hold one frame. Unlike the AIFF builder, this one writes the layout chunk even when the
// layout is empty.
std::vector<uint8_t> cafWithLayout(uint16_t channels, const std::vector<uint8_t>& layout) {
  return CafFile()
      .desc(48000, "lpcm", 2, 2u * channels, 1, channels, 16)
      .chunk("chan", layout)
      .data(zeros(4u * channels))
      .bytes;
}

// The mask of the speakers each container names, in the order its channels
// come; a layout in another order, or of another count, names none.
TEST_F(Decode, PcmContainersGiveTheirLayouts) {
  // Each label used here maps to mask bit label - 1: labels 1, 2, 3 and 9 give 1 + 2 + 4 + 0x100 =
  // 0x107. WAVE order means rising bits, so 3, 1, 2 gives 0. The bitmap 0x3F7 has nine bits set
  // for six channels, and the six-channel tag on five channels doesn't fit either, so both give 0
  // while the decode still succeeds.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t mask;
  } cases[] = {
      {"WAV 7.1",
       ChunkFile::wav().chunk("fmt ", test::wavFormatExtensible(1, 8, 48000, 16, 0x63F)).chunk("data", zeros(32)).bytes,
       0x63F},
      {"WAV extensible without a mask",
       ChunkFile::wav().chunk("fmt ", test::wavFormatExtensible(1, 6, 48000, 16, 0)).chunk("data", zeros(24)).bytes, 0},
      {"WAV plain", wav16(6, 48000, zeros(24)), 0},
      {"Wave64 5.1",
       Wave64File().chunk("fmt ", test::wavFormatExtensible(1, 6, 48000, 16, 0x60F)).chunk("data", zeros(24)).bytes,
       0x60F},
      {"AIFF 5.1 tag", aiffWithLayout(6, channelLayout(121 << 16 | 6, 0)), 0x3F},
      {"AIFF 3.0 tag", aiffWithLayout(3, channelLayout(113 << 16 | 3, 0)), 0x7},
      {"AIFF 6.1 bitmap", aiffWithLayout(7, channelLayout(1 << 16, 0x70F)), 0x70F},
      {"AIFF 5.1 labels", aiffWithLayout(6, channelLayout(0, 0, {1, 2, 3, 4, 5, 6})), 0x3F},
      {"AIFF 4.0 labels", aiffWithLayout(4, channelLayout(0, 0, {1, 2, 3, 9})), 0x107},
      {"AIFF labels out of WAVE order", aiffWithLayout(3, channelLayout(0, 0, {3, 1, 2})), 0},
      {"AIFF 7.1 C tag (Rls Rrs last)", aiffWithLayout(8, channelLayout(128 << 16 | 8, 0)), 0},
      {"AIFF 5.1 tag on 5 channels", aiffWithLayout(5, channelLayout(121 << 16 | 6, 0)), 0},
      {"AIFF without a layout", aiffWithLayout(6, {}), 0},
      {"CAF quad tag", cafWithLayout(4, channelLayout(108 << 16 | 4, 0)), 0x33},
      {"CAF 7.1 labels", cafWithLayout(8, channelLayout(0, 0, {1, 2, 3, 4, 5, 6, 10, 11})), 0x63F},
      {"CAF bitmap of other count", cafWithLayout(6, channelLayout(1 << 16, 0x3F7)), 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(decode(c.bytes)) << c.name << ": " << error_;
    EXPECT_EQ(audio_.channelMask, c.mask) << c.name;
  }
}

TEST_F(Decode, ResetsBetweenCalls) {
  // Declares 200 frames and holds 2, which sets cutShort for the next call to clear.
  ASSERT_TRUE(decode(wav16(1, 48000, pcm16({1, 2}), 400)));
  EXPECT_TRUE(info_.cutShort);
  ASSERT_TRUE(decode(wav16(1, 48000, pcm16({1, 2}))));
  EXPECT_FALSE(info_.cutShort);
  EXPECT_FALSE(decode({}));
  // The empty file fails before a format is known, so the "WAV" of the previous call must be gone.
  EXPECT_TRUE(info_.format.empty());
}

}  // namespace
}  // namespace zent::engine::decode
