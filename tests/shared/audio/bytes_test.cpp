/*
 * Checks the byte sources that audio files are read through, and the check that all channels have
 * one length. A source is asked for an offset and a length and answers with a pointer, or null
 * when the range does not fit. Memory ranges point straight into the caller's block and leave the
 * scratch buffer alone. File ranges go through the scratch buffer, so each pointer is used before
 * the next call that shares it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "shared/audio/audio.h"
#include "shared/audio/bytes.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(MemoryBytesTest, RangesInsideAndOutside) {
  const std::vector<uint8_t> block = {1, 2, 3, 4, 5};
  MemoryBytes source(block.data(), block.size());
  std::vector<uint8_t> scratch;
  EXPECT_EQ(source.get(0, 5, scratch), block.data());
  EXPECT_EQ(source.get(4, 1, scratch), block.data() + 4);
  EXPECT_EQ(source.get(5, 1, scratch), nullptr);
  EXPECT_EQ(source.get(2, 4, scratch), nullptr);
  // The end of this range wraps: (2^64 - 2) + 4 is 2 in 64 bits, so a plain comparison of offset +
  // length with the size would accept it.
  EXPECT_EQ(source.get(kMax - 1, 4, scratch), nullptr);
  EXPECT_EQ(source.get(1, kMax, scratch), nullptr);
  EXPECT_TRUE(scratch.empty());
}

TEST(FileBytesTest, ReadsRangesAndRecoversAfterAFailure) {
  test::TempDir dir;
  const std::string path = dir.path("bytes.bin");
  test::writeFile(path, {10, 11, 12, 13, 14, 15});
  FileBytes source;
  ASSERT_TRUE(source.open(path));
  EXPECT_EQ(source.size, 6u);
  std::vector<uint8_t> scratch;
  const uint8_t* all = source.get(0, 6, scratch);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(all, all + 6), (std::vector<uint8_t>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(source.get(6, 1, scratch), nullptr);
  EXPECT_EQ(source.get(kMax - 2, 3, scratch), nullptr);
  const uint8_t* two = source.get(3, 2, scratch);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two[0], 13);
  EXPECT_EQ(two[1], 14);
  EXPECT_GE(scratch.size(), 6u);  // never shrinks

  // A file that shrinks after open gives null past its new end.
  test::writeFile(path, {20, 21});
  // Bytes 1 to 3 lie within the 6 seen at open, so only the read itself can find them gone.
  EXPECT_EQ(source.get(1, 3, scratch), nullptr);
  const uint8_t* first = source.get(0, 2, scratch);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[1], 21);
}

TEST(FileBytesTest, EmptyAndMissingFiles) {
  test::TempDir dir;
  const std::string path = dir.path("empty.bin");
  test::writeFile(path, {});
  FileBytes source;
  ASSERT_TRUE(source.open(path));
  EXPECT_EQ(source.size, 0u);
  std::vector<uint8_t> scratch;
  EXPECT_EQ(source.get(0, 1, scratch), nullptr);
  FileBytes missing;
  EXPECT_FALSE(missing.open(dir.path("missing.bin")));
  EXPECT_EQ(missing.size, 0u);
}

TEST(AudioRecord, UnequalChannelsAreRefused) {
  Audio audio;
  std::string error;
  EXPECT_TRUE(checkChannelLengths(audio, error));
  audio.channels = {{0.0, 1.0}, {0.0, 1.0}};
  EXPECT_TRUE(checkChannelLengths(audio, error));
  audio.channels[1].push_back(2.0);
  EXPECT_FALSE(checkChannelLengths(audio, error));
  EXPECT_EQ(error, "channels of unequal length");
}

}  // namespace
}  // namespace zent::engine
