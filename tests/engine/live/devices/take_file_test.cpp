// Take headers, sample encoding and text folding against hand-worked bytes;
// the durable file operations on real files (and the sync refusals through
// the substituted sync call); the record command's parser; and take regions
// worked by hand.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>

#include "engine/live/devices/durable_file.h"
#include "engine/live/devices/record_command.h"
#include "engine/live/devices/take_file.h"
#include "engine/live/devices/take_regions.h"

namespace zent::engine::live {
namespace {

// Reads a little-endian value. The top byte is cast before its shift because a byte promotes to
// int, and one of 0x80 or more moved up 24 bits would run into the sign bit.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// The low word comes first. The high word is widened before the shift, as a 32-bit value cannot be
// shifted by 32.
uint64_t u64(const std::vector<uint8_t>& b, size_t at) {
  return u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32;
}
std::string text(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// Pins the process to UTC, so the dates and times expected in the headers hold whatever zone the
// machine is set to. tzset makes the C library read the changed TZ.
class UtcClock : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

using TakeHeader = UtcClock;

// The offsets follow from the chunk sizes: the RIFF header takes 12 bytes, JUNK (8 + 28) ends at
// 48, bext (8 + 602) at 658, fmt (8 + 16) at 682 and the data chunk's own header at 690. Resizing
// one chunk moves each offset after it.
TEST_F(TakeHeader, TwentyFourBitStereoForNoData) {
  const std::vector<uint8_t> b = buildTakeHeader(2, 48000, 24, 0, {"Vox", "Rero Rodadu", 0}, 0);
  ASSERT_EQ(b.size(), 690u);
  EXPECT_EQ(text(b, 0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 690 + 0 - 8.
  EXPECT_EQ(u32(b, 4), 682u);
  EXPECT_EQ(text(b, 8, 8), "WAVEJUNK");
  EXPECT_EQ(u32(b, 16), 28u);
  for (size_t i = 20; i < 48; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(text(b, 48, 4), "bext");
  EXPECT_EQ(u32(b, 52), 602u);
  EXPECT_EQ(text(b, 56, 4), std::string("Vox\0", 4));
  EXPECT_EQ(text(b, 312, 12), std::string("Rero Rodadu\0", 12));
  EXPECT_EQ(text(b, 344, 5), std::string("CVR0\0", 5));
  EXPECT_EQ(text(b, 376, 10), "1970-01-01");
  EXPECT_EQ(text(b, 386, 8), "00:00:00");
  EXPECT_EQ(u64(b, 394), 0u);
  EXPECT_EQ(u16(b, 402), 1);
  EXPECT_EQ(text(b, 658, 4), "fmt ");
  EXPECT_EQ(u32(b, 662), 16u);
  EXPECT_EQ(u16(b, 666), 1);
  EXPECT_EQ(u16(b, 668), 2);
  EXPECT_EQ(u32(b, 670), 48000u);
  // A frame is 2 channels of 3 bytes, and 6 x 48000 = 288000 bytes a second.
  EXPECT_EQ(u32(b, 674), 288000u);
  EXPECT_EQ(u16(b, 678), 6);
  EXPECT_EQ(u16(b, 680), 24);
  EXPECT_EQ(text(b, 682, 4), "data");
  EXPECT_EQ(u32(b, 686), 0u);
}

// Float samples take format tag 3, a fmt chunk with a zero two-byte extension size at its end, and
// a fact chunk with the frame count, here 400 / 4 = 100. That adds 2 + 12 bytes to the 690 of a
// 24-bit header.
TEST_F(TakeHeader, ThirtyTwoBitMonoWithFactAndTimeReference) {
  const std::vector<uint8_t> b = buildTakeHeader(1, 44100, 32, 400, {"", "Rero Rodadu", 1797415509000}, 600000);
  ASSERT_EQ(b.size(), 704u);
  EXPECT_EQ(u32(b, 4), 704u + 400 - 8);
  EXPECT_EQ(u32(b, 662), 18u);
  EXPECT_EQ(u16(b, 666), 3);
  EXPECT_EQ(u16(b, 678), 4);
  EXPECT_EQ(u32(b, 674), 176400u);
  EXPECT_EQ(u16(b, 682), 0);
  EXPECT_EQ(text(b, 684, 4), "fact");
  EXPECT_EQ(u32(b, 688), 4u);
  EXPECT_EQ(u32(b, 692), 100u);
  EXPECT_EQ(text(b, 696, 4), "data");
  EXPECT_EQ(u32(b, 700), 400u);
  EXPECT_EQ(u64(b, 394), 600000u);
  // 2026-12-16 10:05:09 UTC, 1797415509000 ms = MXPYSAVC in base 36.
  EXPECT_EQ(text(b, 344, 12), std::string("CVRMXPYSAVC\0", 12));
  EXPECT_EQ(text(b, 376, 10), "2026-12-16");
  EXPECT_EQ(text(b, 386, 8), "10:05:09");
  // A negative time reference is written as 0; a time just before the
  // epoch is the second before it.
  const std::vector<uint8_t> early = buildTakeHeader(1, 44100, 32, 0, {"", "", -1}, -5);
  EXPECT_EQ(u64(early, 394), 0u);
  // The date and time fields touch, so 18 bytes read both. Rounding -1 ms toward zero would have
  // given 1970.
  EXPECT_EQ(text(early, 376, 18), "1969-12-3123:59:59");
}

// With a 704-byte header the RIFF size is the data size plus 696, so 4294966599 data bytes just
// fit the 32-bit field and one more turns the header into RF64. JUNK and ds64 have the same
// 28-byte payload at the same place, so the header keeps its length and the audio its offset.
TEST_F(TakeHeader, TurnsIntoRf64OnlyPastFourGibibytes) {
  const uint64_t atLimit = 0xFFFFFFFFull - 704 + 8;  // riffSize 0xFFFFFFFF
  const std::vector<uint8_t> riff = buildTakeHeader(1, 48000, 32, atLimit, {}, 0);
  EXPECT_EQ(text(riff, 0, 4), "RIFF");
  EXPECT_EQ(u32(riff, 4), 0xFFFFFFFFu);
  EXPECT_EQ(text(riff, 12, 4), "JUNK");
  const uint64_t past = atLimit + 1;  // riffSize 0x100000000
  const std::vector<uint8_t> rf64 = buildTakeHeader(1, 48000, 32, past, {}, 0);
  EXPECT_EQ(text(rf64, 0, 4), "RF64");
  EXPECT_EQ(u32(rf64, 4), 0xFFFFFFFFu);
  EXPECT_EQ(text(rf64, 12, 4), "ds64");
  EXPECT_EQ(u32(rf64, 16), 28u);
  // ds64 carries the real values in 64 bits: the RIFF size, the data size and the frame count,
  // followed by a zero table length.
  EXPECT_EQ(u64(rf64, 20), 0x100000000ull);
  EXPECT_EQ(u64(rf64, 28), past);
  EXPECT_EQ(u64(rf64, 36), past / 4);
  EXPECT_EQ(u32(rf64, 44), 0u);
  // In RF64 the 32-bit frame count and data size both read 0xFFFFFFFF, which points the reader to
  // ds64, even though these two values would still fit.
  EXPECT_EQ(u32(rf64, 692), 0xFFFFFFFFu);
  EXPECT_EQ(u32(rf64, 700), 0xFFFFFFFFu);
  // 24-bit mono with an odd frame count: no pad byte is counted.
  const std::vector<uint8_t> odd = buildTakeHeader(1, 48000, 24, 3 * 7, {}, 0);
  EXPECT_EQ(u32(odd, 4), 690u + 21 - 8);
}

// Digits run from 0 to 9 and then A to Z, without leading zeros: 1295 = 35 x 36 + 35 gives ZZ. A
// negative time gives 0, not a sign.
TEST_F(TakeHeader, OriginatorReferenceInBaseThirtySixAndYearsPastTheField) {
  const struct {
    int64_t ms;
    const char* digits;
  } cases[] = {{0, "0"}, {-7, "0"}, {35, "Z"}, {36, "10"}, {1295, "ZZ"}, {1296, "100"}};
  for (const auto& c : cases) EXPECT_EQ(base36Text(c.ms), c.digits) << c.ms;
  // 10000-01-01: eleven characters, cut to the field's ten; the time after
  // it is untouched.
  const std::vector<uint8_t> b = buildTakeHeader(1, 48000, 24, 0, {"", "", 253402300800000}, 0);
  EXPECT_EQ(text(b, 376, 10), "10000-01-0");
  EXPECT_EQ(text(b, 386, 8), "00:00:00");
}

// putFixedAscii adds no terminator or padding, which the 0xEE fill shows; a guard byte on each
// side would show a write outside the field. Decoding is lenient: C1 81 gives (1 << 6) | 1 = 65,
// an A, though strict UTF-8 refuses that form.
TEST(TakeText, FoldsToAsciiInFixedFields) {
  const struct {
    std::string text;
    size_t width;
    std::string want;  // the field's bytes (0xEE: untouched)
  } cases[] = {
      {"a\xC3\xA9-\xE2\x80\x94z", 8, "a?-?z\xEE\xEE\xEE"},  // é and an em dash
      {"\xF0\x9F\x98\x80!", 4, "?" "?!\xEE"},                  // outside the BMP: two marks
      {"\xF0\x9F\x98\x80", 1, "?"},                         // the second mark does not fit
      {"tab\there", 8, "tab?here"},
      {"\x80x", 3, "?x\xEE"},                               // stray continuation byte
      {"\xC1\x81", 2, "A\xEE"},                             // over-long 'A' folds to itself
      {"abcdef", 4, "abcd"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> field(c.width + 2, 0xEE);
    putFixedAscii(field, 1, c.text, c.width);
    EXPECT_EQ(field[0], 0xEE);
    EXPECT_EQ(text(field, 1, c.width), c.want.substr(0, c.width)) << c.text;
    EXPECT_EQ(field[c.width + 1], 0xEE);
  }
  // The long description fills all 256 bytes with no terminator, and the originator still starts
  // at 56 + 256 = 312.
  const std::vector<uint8_t> b = buildTakeHeader(1, 48000, 24, 0, {std::string(300, 'd'), "o", 0}, 0);
  EXPECT_EQ(text(b, 56, 256), std::string(256, 'd'));
  EXPECT_EQ(b[312], 'o');
}

// Well-formed byte patterns are not enough, as the decoded value counts too: E0 9F BF would give
// U+07FF, which has a two-byte form, and ED A0 80 would give the surrogate U+D800. The lead byte
// F8 is refused because UTF-8 stops at four bytes.
TEST(TakeText, StrictUtf8) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true}, {"plain", true}, {"\xC3\xA9", true}, {"\xE2\x80\x94", true}, {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},     // U+10FFFF
      {"\xC0\x80", false},            // over-long NUL
      {"\xE0\x9F\xBF", false},        // over-long 3-byte
      {"\xF0\x8F\xBF\xBF", false},    // 4-byte below U+10000
      {"\xF4\x90\x80\x80", false},    // past U+10FFFF
      {"\xED\xA0\x80", false},        // surrogate
      {"\xC3", false},                // cut off
      {"\xC3\x28", false},            // bad continuation
      {"\xF8\x88\x80\x80\x80", false},
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text.size();
}

// Samples are scaled by 2^23, rounded and clamped. The half cases fix the rounding as floor(x +
// 0.5): rounding away from zero would turn -0.5 into -1, and rounding to even would turn +0.5 into
// 0. 1.0 scales to 8388608, one past the largest 24-bit value, so it is written as 8388607.
TEST(TakePcm, TwentyFourBitRoundingAndFloatsUnchanged) {
  const float left[] = {1.0f, -1.0f, 0.5f / 8388608.0f, std::nanf(""), 2.0f, -0.25f};
  const float right[] = {0.0f, -0.6f / 8388608.0f, -0.5f / 8388608.0f, 0.0f, -2.0f, 0.25f};
  const float* channels[] = {left, right};
  // The byte already there must survive, as appendPcm adds to the end without clearing.
  std::vector<uint8_t> out = {0xAB};
  appendPcm(channels, 2, 6, 24, out);
  // Each row is one frame, left then right, low byte first: -0.25 x 8388608 = -2097152 is
  // 0xE00000, written 00 00 E0.
  const std::vector<uint8_t> want = {0xAB,
                                     0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00,   // 1.0, 0
                                     0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF,   // -1.0, -0.6 lsb -> -1
                                     0x01, 0x00, 0x00, 0x00, 0x00, 0x00,   // +0.5 lsb -> 1, -0.5 lsb -> 0
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // NaN -> 0
                                     0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80,   // clamped
                                     0x00, 0x00, 0xE0, 0x00, 0x00, 0x20};  // -0.25, 0.25
  EXPECT_EQ(out, want);
  std::vector<uint8_t> floats;
  appendPcm(channels, 1, 4, 32, floats);
  ASSERT_EQ(floats.size(), 16u);
  EXPECT_EQ(std::memcmp(floats.data(), left, 16), 0);  // NaN bits pass too
  appendPcm(channels, 0, 4, 24, floats);
  appendPcm(channels, 2, 0, 24, floats);
  EXPECT_EQ(floats.size(), 16u);
}

// Gives each test a new folder and removes it with its contents afterwards. The substituted sync
// call is shared by the whole process, so TearDown puts the real one back even when an assertion
// ended the test early.
class DurableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/zent-durable-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override {
    setFileSyncCall(nullptr);
    std::filesystem::remove_all(folder);
  }
  std::string folder;
};

// Each write names its own offset, so the later part can go first: abcdef at 4 and then XY at 0
// leave a gap at bytes 2 and 3 that reads as zeros. Truncating to 8 cuts off ef.
TEST_F(DurableFile, ExclusiveCreatePositionedWriteAndTruncate) {
  const std::string path = folder + "/take.wav";
  int fd = -1;
  std::string error;
  ASSERT_TRUE(createExclusive(path, fd, error)) << error;
  ASSERT_TRUE(writeAt(fd, "abcdef", 6, 4, error));
  ASSERT_TRUE(writeAt(fd, "XY", 2, 0, error));
  ASSERT_TRUE(writeAt(fd, "", 0, 100, error));
  EXPECT_EQ(syncFile(fd, error), 1);
  ASSERT_TRUE(truncateFile(fd, 8));
  closeFile(fd);
  // closeFile sets the caller's descriptor to -1, which makes the second call harmless. Otherwise
  // it could close a number the system had since given to another file.
  EXPECT_EQ(fd, -1);
  closeFile(fd);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, std::string("XY\0\0abcd", 8));
  int again = -1;
  EXPECT_FALSE(createExclusive(path, again, error));
  EXPECT_EQ(error, "That file already exists.");
  std::ifstream still(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(still)), {}), bytes);
  EXPECT_FALSE(createExclusive(folder + "/no/such/folder.wav", again, error));
  EXPECT_EQ(error, "The disk could not be written (no such file or directory).");
  // /dev/full is a Linux device whose writes fail with ENOSPC. It is opened directly because
  // createExclusive refuses a path that exists.
  int full = -1;
  ASSERT_TRUE((full = ::open("/dev/full", O_WRONLY)) >= 0);
  EXPECT_FALSE(writeAt(full, "x", 1, 0, error));
  EXPECT_EQ(error, "The disk is full.");
  ::close(full);
}

// A path the system refuses as too long names the cause and the limit: the
// file name when that is too long, else the whole path.
TEST_F(DurableFile, TooLongNamesAndPathsNameTheirLimits) {
  // Each part is 200 bytes, within NAME_MAX, so it is the whole path that breaks the limit.
  // PATH_MAX counts the terminating zero, hence the - 1 in the expected message; NAME_MAX does
  // not.
  std::string deep = folder;
  while (deep.size() <= PATH_MAX) deep += "/" + std::string(200, 'd');
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {folder + "/" + std::string(NAME_MAX + 1, 'n'),
       "The file name is too long for the file system (at most " + std::to_string(NAME_MAX) + " bytes)."},
      {deep + "/take.wav",
       "The file's path is too long for the file system (at most " + std::to_string(PATH_MAX - 1) + " bytes)."},
  };
  for (const auto& c : cases) {
    int fd = -1;
    std::string error;
    EXPECT_FALSE(createExclusive(c.path, fd, error));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, c.error);
  }
  int fd = -1;
  std::string error;
  EXPECT_TRUE(createExclusive(folder + "/" + std::string(NAME_MAX, 'n'), fd, error)) << error;
  closeFile(fd);
}

// fsync reports EINVAL for a descriptor that does not support syncing. syncFile returns 0 for this
// with no message, which keeps it apart from 1 for synced and -1 for a failure.
int refusedAsUnsupported(int) {
  errno = EINVAL;
  return -1;
}
int failedWithFullDisk(int) {
  errno = ENOSPC;
  return -1;
}
int failedWithIo(int) {
  errno = EIO;
  return -1;
}

// The last case passes null, which brings back the real sync call, so a real file then gives 1.
TEST_F(DurableFile, SyncResultsThroughTheSubstitutedCall) {
  int fd = -1;
  std::string error;
  ASSERT_TRUE(createExclusive(folder + "/f", fd, error));
  const struct {
    FileSyncCall call;
    int result;
    std::string message;
  } cases[] = {{refusedAsUnsupported, 0, ""}, {failedWithFullDisk, -1, "The disk is full."},
               {failedWithIo, -1, "The disk could not be written (input/output error)."}, {nullptr, 1, ""}};
  for (const auto& c : cases) {
    setFileSyncCall(c.call);
    error.clear();
    EXPECT_EQ(syncFile(fd, error), c.result);
    EXPECT_EQ(error, c.message);
  }
  closeFile(fd);
}

TEST_F(DurableFile, FoldersPathsAndFreeSpace) {
  std::string error;
  const std::string deep = folder + "/a/b/c";
  EXPECT_TRUE(makeDirectories(deep, error)) << error;
  EXPECT_TRUE(makeDirectories(deep, error));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  std::ofstream(folder + "/plain") << "x";
  // A plain file stands where a folder is needed. The message names the whole path asked for, not
  // the part that blocked it.
  EXPECT_FALSE(makeDirectories(folder + "/plain/d", error));
  EXPECT_EQ(error, "The folder " + folder + "/plain/d could not be made.");
  // A backslash separates folders here as a slash does, even on Linux, where it may be part of a
  // name. A bare file name gives the current folder.
  EXPECT_EQ(parentDirectory("a/b\\c.json"), "a/b");
  EXPECT_EQ(parentDirectory("a/b/c.json"), "a/b");
  EXPECT_EQ(parentDirectory("c.json"), ".");
  EXPECT_GT(freeBytes(folder), 0);
  // -1 marks a failed query, since 0 can be the true answer for a full disk.
  EXPECT_EQ(freeBytes(folder + "/missing"), -1);
  removeFile(folder + "/plain");
  EXPECT_FALSE(std::filesystem::exists(folder + "/plain"));
}

// The second text is shorter than the first, so a leftover tail would show. The folder must then
// hold s.json alone, with no temporary file left beside it.
TEST_F(DurableFile, ReplacingWritesWholeFilesAndMakesFolders) {
  std::string error;
  const std::string path = folder + "/ProjectData/Recovery/takes/s.json";
  ASSERT_TRUE(writeFileReplacing(path, "{\"a\":1}", error)) << error;
  ASSERT_TRUE(writeFileReplacing(path, "{}", error)) << error;
  std::ifstream in(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{}");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(parentDirectory(path))) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "s.json");
  }
  EXPECT_EQ(entries, 1u);
  std::ofstream(folder + "/plain") << "x";
  EXPECT_FALSE(writeFileReplacing(folder + "/plain/s.json", "{}", error));
  EXPECT_EQ(error, "The folder " + folder + "/plain could not be made.");
}

TEST(RecordCommandParser, RefusalsWithTheirSentences) {
  const std::string file = R"({"id":"file-0001","name":"Vox","trackId":"t","trackName":"T","description":"d"})";
  // Wraps extra members in an object that already has its project and session. The extra text must
  // be empty or begin with a comma.
  const auto command = [&](const std::string& extra) {
    return R"({"cmd":"record","project":"/p","session":"session-1")" + extra + "}";
  };
  std::string params;
  // These 65 settings are one too many; the next test has 64 accepted.
  for (int i = 0; i < 65; ++i) params += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\":1";
  // Cutting the last character off file removes its closing brace, so a case can add members and
  // close it again. 1e999 is valid JSON but overflows a double, and is refused like the quoted 5.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{", "a member without a quoted name at byte 1"},
      {"[]", "a record command is a JSON object"},
      {R"({"session":"session-1","files":[)" + file + "]}", "a record command names its project and its session"},
      {R"({"project":"","session":"session-1","files":[)" + file + "]}",
       "a record command names its project and its session"},
      {command(""), "a record command has files"},
      {command(R"(,"files":[])"), "a record command has files"},
      {command(R"(,"files":[{"id":"file-0001","name":"Vox","trackId":"t","description":"d"}])"),
       "a file of a record command has an id, a name, a track and a description"},
      {command(R"(,"files":[7])"), "a file of a record command has an id, a name, a track and a description"},
      {command(R"(,"correction":"5","files":[)" + file + "]"), "a record command's correction is a number of frames"},
      {command(R"(,"correction":1e999,"files":[)" + file + "]"),
       "a record command's correction is a number of frames"},
      {command(R"(,"files":[)" + file.substr(0, file.size() - 1) + R"(,"printParams":{)" + params + "}}]"),
       "a printed take's printParams are the stage's settings by name"},
      {command(R"(,"files":[)" + file.substr(0, file.size() - 1) + R"(,"printParams":[1]}])"),
       "a printed take's printParams are the stage's settings by name"},
      {command(R"(,"files":[)" + file.substr(0, file.size() - 1) + R"(,"printParams":{"gain":"3"}}])"),
       "a printed take's gain is not a number"},
  };
  for (const auto& c : cases) {
    RecordCommand out;
    std::string error;
    EXPECT_FALSE(parseRecordCommand(c.text, out, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// Several optional members of the wrong type fall back to a default instead of refusing the
// command: loop 1 becomes false, role 7 becomes take and a window end of x becomes infinity. A
// null correction gives 0, though a quoted number is refused.
TEST(RecordCommandParser, DefaultsAndKeptValues) {
  std::string params;
  for (int i = 0; i < 64; ++i) params += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\":" + std::to_string(i);
  const std::string text =
      R"({"cmd":"record","project":"/p","session":"session-1","startedAt":1700000000123.9,"bits":1e300,)"
      R"("correction":null,"window":{"from":2,"to":"x"},"loop":1,"files":[)"
      R"({"id":"file-0001","name":"Vox","trackId":"t","trackName":"T","description":"d","role":7,)"
      R"("print":{"b":[1,true,null,"q\n"],"a":0.5},"printParams":{)" +
      params + R"(}},{"id":"file-0002","name":"Gtr","trackId":"u","trackName":"U","description":"e","date":5,)"
               R"("channels":2,"bits":24,"input":1,"gain":0.5,"role":"clean","printed":"file-0001","print":null}]})";
  RecordCommand c;
  std::string error;
  ASSERT_TRUE(parseRecordCommand(text, c, error)) << error;
  EXPECT_EQ(c.project, "/p");
  // The fraction is cut off; rounding .9 would have given 124.
  EXPECT_EQ(c.startedAt, 1700000000123);
  EXPECT_EQ(c.bits, std::numeric_limits<int32_t>::max());  // saturated
  EXPECT_TRUE(std::isnan(c.latency));
  EXPECT_EQ(c.correction, 0.0);
  EXPECT_EQ(c.windowFrom, 2.0);
  EXPECT_TRUE(std::isinf(c.windowTo));
  EXPECT_FALSE(c.loop);
  EXPECT_TRUE(std::isnan(c.at));
  ASSERT_EQ(c.files.size(), 2u);
  EXPECT_EQ(c.files[0].role, "take");
  // Without a date of its own a file takes the command's startedAt. Its bits are not filled in
  // that way and stay 0.
  EXPECT_EQ(c.files[0].date, 1700000000123);
  EXPECT_EQ(c.files[0].channels, 1);
  EXPECT_EQ(c.files[0].bits, 0);
  EXPECT_EQ(c.files[0].gain, 1.0);
  // The print object is kept as its source text: b still comes before a, and the escape in the
  // string is still a backslash and an n.
  EXPECT_EQ(c.files[0].print, R"({"b":[1,true,null,"q\n"],"a":0.5})");
  ASSERT_EQ(c.files[0].printParams.size(), 64u);
  EXPECT_EQ(c.files[0].printParams[63].name, "p63");
  EXPECT_EQ(c.files[0].printParams[63].value, 63.0);
  EXPECT_EQ(c.files[1].role, "clean");
  EXPECT_EQ(c.files[1].printed, "file-0001");
  EXPECT_EQ(c.files[1].print, "");
  EXPECT_EQ(c.files[1].date, 5);
  EXPECT_EQ(c.files[1].channels, 2);
  EXPECT_EQ(c.files[1].bits, 24);
  EXPECT_EQ(c.files[1].input, 1);
  EXPECT_EQ(c.files[1].gain, 0.5);
}

// Regions worked by hand at 48 kHz with 10 ms of latency: a loop from 2 s
// to 4 s entered at 3 s, wrapping at device times 1.5 s and 3.5 s.
RegionQuery loopTake() {
  RegionQuery q;
  // A pass holds its number, device start, timeline start and timeline end. The first lasts 4.0 -
  // 3.0 = 1 s, so it ends at device time 1.5, where the second starts.
  q.passes = {{1, 0.5, 3.0, 4.0}, {2, 1.5, 2.0, 4.0}, {3, 3.5, 2.0, 4.0}};
  q.endSeconds = 9.5;
  q.firstFrame = 0;
  q.lastFrame = 480000;
  q.latencySeconds = 0.01;
  return q;
}

// An offset is the pass's device start plus the latency, plus how far the window moves the start:
// 1.5 + 0.01 + 0.5 = 2.01 in the second case. The pass in a result is an index from 0, not the
// pass's own number. In the last case the window cuts all three passes to 40 ms, so none is left.
TEST(TakeRegions, LoopPassesWindowsAndClipping) {
  const struct {
    const char* name;
    double endSeconds;
    double from;
    double to;
    std::vector<TakeRegion> want;
  } cases[] = {
      // Each pass to its natural end: frames 24480-72480, 72480-168480,
      // 168480-264480.
      {"three passes", 9.5, 0, INFINITY, {{0, 3.0, 0.51, 1.0, true}, {1, 2.0, 1.51, 2.0, true}, {2, 2.0, 3.51, 2.0, true}}},
      // The take ends at 4 s: the third pass reaches only 2.5, outside the
      // window 2.5-3; the first starts at 3. Only the second is left:
      // frames 96480-120480, complete as the window ends before the loop.
      {"window over the second", 4.0, 2.5, 3.0, {{1, 2.5, 2.01, 0.5, true}}},
      // Ended at 2.5 s device time: the second pass stops at timeline 3.
      {"second cut short", 2.5, 0, INFINITY, {{0, 3.0, 0.51, 1.0, true}, {1, 2.0, 1.51, 1.0, false}}},
      {"window before the audio", 9.5, 0.0, 1.0, {}},
      // 40 ms inside the window: shorter than 50 ms, dropped.
      {"too short", 9.5, 3.0, 3.04, {}},
  };
  for (const auto& c : cases) {
    RegionQuery q = loopTake();
    q.endSeconds = c.endSeconds;
    q.windowFrom = c.from;
    q.windowTo = c.to;
    const std::vector<TakeRegion> got = computeRegions(q);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].pass, c.want[i].pass) << c.name;
      EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9) << c.name;
      EXPECT_NEAR(got[i].offset, c.want[i].offset, 1e-9) << c.name;
      EXPECT_NEAR(got[i].duration, c.want[i].duration, 1e-9) << c.name;
      EXPECT_EQ(got[i].complete, c.want[i].complete) << c.name;
    }
  }
}

// The pass runs over device time 0 to 1 s, but the file holds less. The start moves to 0.1 with
// the audio, while the offset stays 0 because it counts from the file's first frame. The region is
// not complete, as the pass has no finite end to reach.
TEST(TakeRegions, TheFileBoundsClipAPlainPass) {
  RegionQuery q;
  q.passes = {{1, 0.0, 0.0, INFINITY}};
  q.endSeconds = 1.0;
  q.firstFrame = 4800;  // the file begins 0.1 s in
  q.lastFrame = 43200;  // and ends at 0.9 s
  const std::vector<TakeRegion> got = computeRegions(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].start, 0.1, 1e-12);
  EXPECT_NEAR(got[0].offset, 0.0, 1e-12);
  EXPECT_NEAR(got[0].duration, 0.8, 1e-12);
  EXPECT_FALSE(got[0].complete);
}

}  // namespace
}  // namespace zent::engine::live
