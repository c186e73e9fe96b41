// The tag blocks built from a delivery's tags.
#include <gtest/gtest.h>

#include "engine/delivery/tag_blocks.h"

namespace zent::engine {
namespace {

// Built from iterators, so zero bytes inside a tag stay in the string and do not end it.
std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(TagBlocks, EncoderAloneWritesNoId3OrInfo) {
  TagSet t;
  std::vector<uint8_t> id3;
  std::string error;
  ASSERT_TRUE(buildId3v2Tag(t, "enc", id3, error));
  EXPECT_TRUE(id3.empty());
  EXPECT_TRUE(buildInfoList(t, "enc").empty());
  // The encoder text alone does not justify an ID3v2 tag or an INFO list, but Vorbis comments
  // still carry it.
  EXPECT_EQ(buildVorbisComments(t, "enc"), (VorbisComments{{"ENCODER", "enc"}}));
}

TEST(TagBlocks, TitleAndEncoder) {
  TagSet t;
  t.title = "Song";
  std::vector<uint8_t> id3;
  std::string error;
  ASSERT_TRUE(buildId3v2Tag(t, "enc", id3, error));
  // "ID3" 4 0 0, size, TIT2 (10 + 5), TSSE (10 + 4).
  EXPECT_EQ(str(id3), std::string("ID3\x04\x00\x00\x00\x00\x00\x1D", 10) + std::string("TIT2\x00\x00\x00\x05\x00\x00\x03", 11) +
                          "Song" + std::string("TSSE\x00\x00\x00\x04\x00\x00\x03", 11) + "enc");
  // INAM of size 5 and one pad byte, then ISFT of size 4.
  EXPECT_EQ(str(buildInfoList(t, "enc")), std::string("LIST\x1E\x00\x00\x00INFOINAM\x05\x00\x00\x00Song\x00\x00", 26) +
                                               std::string("ISFT\x04\x00\x00\x00", 8) + "enc" + std::string(1, '\0'));
}

TEST(TagBlocks, TrackSplitsForVorbisOnly) {
  // The split is at the first slash, so "3/12/5" leaves "12/5" as the total, and an empty side
  // writes no comment.
  const struct {
    const char* track;
    VorbisComments pairs;
  } cases[] = {
      {"3/12", {{"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}}},
      {"/12", {{"TRACKTOTAL", "12"}}},
      {"3/", {{"TRACKNUMBER", "3"}}},
      {"3/12/5", {{"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12/5"}}},
      {"7", {{"TRACKNUMBER", "7"}}},
  };
  for (const auto& c : cases) {
    TagSet t;
    t.track = c.track;
    EXPECT_EQ(buildVorbisComments(t, ""), c.pairs) << c.track;
    // A track number has no place in the INFO list, and the encoder text does not bring the list
    // about by itself.
    EXPECT_TRUE(buildInfoList(t, "x").empty());
    std::vector<uint8_t> id3;
    std::string error;
    ASSERT_TRUE(buildId3v2Tag(t, "", id3, error));
    EXPECT_NE(str(id3).find("TRCK"), std::string::npos);
    // ID3 keeps the track text whole, right after the encoding byte 3.
    EXPECT_NE(str(id3).find(std::string("\x03") + c.track), std::string::npos);
  }
}

TEST(TagBlocks, LyricsAndTimedLines) {
  TagSet t;
  t.lyrics = "words";
  t.timedLyrics = {{70000, "hey"}};
  t.comment = "c";
  std::vector<uint8_t> id3;
  std::string error;
  ASSERT_TRUE(buildId3v2Tag(t, "", id3, error));
  const std::string s = str(id3);
  // The body is 1 encoding byte, 3 of language, an empty description's zero and the text: 6 bytes
  // here. The literal is split before "c", which would otherwise be read as part of the \x00
  // escape.
  EXPECT_NE(s.find(std::string("COMM\x00\x00\x00\x06\x00\x00\x03" "eng\x00" "c", 16)), std::string::npos);
  EXPECT_NE(s.find(std::string("USLT\x00\x00\x00\x0A\x00\x00\x03XXX\x00words", 20)), std::string::npos);
  // The time follows the line's text as a 32-bit count of milliseconds: 70,000 = 0x00011170.
  EXPECT_NE(s.find(std::string("\x03XXX\x02\x01\x00hey\x00\x00\x01\x11\x70", 15)), std::string::npos);
  EXPECT_EQ(buildVorbisComments(t, ""), (VorbisComments{{"COMMENT", "c"}, {"LYRICS", "words"}}));
}

TEST(TagBlocks, TooLongForId3IsRefused) {
  TagSet t;
  t.lyrics.assign((size_t{1} << 28) - 5, 'a');  // with its 5 header bytes the body reaches 2^28
  std::vector<uint8_t> id3;
  std::string error;
  EXPECT_FALSE(buildId3v2Tag(t, "", id3, error));
  EXPECT_EQ(error, "the tags are too long for an ID3v2 tag (256 MB at most): shorten the lyrics");
  // The lyrics frame now takes 2^28 - 16 + 5 + 10 = 2^28 - 1 bytes, the largest size that 28 bits
  // hold. The title frame pushes the total over it.
  t.lyrics.resize((size_t{1} << 28) - 16);  // the frame fits, the tag with a title does not
  t.title = "t";
  // Cleared so that the second check cannot pass on the message left by the first.
  error.clear();
  EXPECT_FALSE(buildId3v2Tag(t, "", id3, error));
  EXPECT_EQ(error, "the tags are too long for an ID3v2 tag (256 MB at most): shorten the lyrics");
}

TEST(TagBlocks, Id3ChunkIsPadded) {
  // The size field states the 3 real bytes, while the chunk is padded to an even length; two bytes
  // need no padding.
  EXPECT_EQ(str(id3Chunk({'a', 'b', 'c'})), std::string("id3 \x03\x00\x00\x00" "abc\x00", 12));
  EXPECT_EQ(id3Chunk({'a', 'b'}).size(), 10u);
}

}  // namespace
}  // namespace zent::engine
