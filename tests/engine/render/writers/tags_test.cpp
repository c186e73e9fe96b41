// The tags file reader and the tag blocks built from it.
#include <gtest/gtest.h>

#include "engine/render/tag_blocks.h"
#include "engine/render/tags_file.h"

namespace zent::engine {
namespace {

std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(ParseTags, ReadsEveryMember) {
  TagSet t;
  std::string error;
  ASSERT_TRUE(parseTags(R"j({"release":{"title":"T","artist":"A","album":"Al","year":2024,"genre":"G","track":3,
      "isrc":"X","comment":"C","copyright":"(c)","title":"second"},
    "lyrics":{"text":"la","lines":[{"ms":1500.9,"text":"one"},{"ms":4294967295,"text":2}]},
    "broadcast":{"description":"d","originator":"","originatorReference":"r","date":"2024-01-02",
      "time":"03:04:05","timeReference":48000.7},"other":1})j",
                        t, error))
      << error;
  EXPECT_EQ(t.title, "T");
  EXPECT_EQ(t.year, "2024");
  EXPECT_EQ(t.track, "3");
  EXPECT_EQ(t.copyright, "(c)");
  EXPECT_EQ(t.lyrics, "la");
  ASSERT_EQ(t.timedLyrics.size(), 2u);
  EXPECT_EQ(t.timedLyrics[0].time, 1500);
  EXPECT_EQ(t.timedLyrics[1].time, 4294967295);
  EXPECT_EQ(t.timedLyrics[1].text, "2");
  EXPECT_EQ(t.broadcast.originator, "Rero Rodadu");
  EXPECT_EQ(t.broadcast.originatorReference, "r");
  EXPECT_EQ(t.broadcast.timeReference, 48000u);
  EXPECT_TRUE(hasTags(t));

  ASSERT_TRUE(parseTags(R"({"release":{"track":3.5,"title":null},"broadcast":{"timeReference":-1,"originator":"O"}})",
                        t, error));
  EXPECT_EQ(t.track, "");
  EXPECT_EQ(t.broadcast.originator, "O");
  EXPECT_EQ(t.broadcast.timeReference, 0u);
  EXPECT_FALSE(hasTags(t));  // the broadcast part does not count
}

TEST(ParseTags, RefusedFiles) {
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"{", "a member without a quoted name"},
      {"[]", "the tags are not a JSON object"},
      {R"({"release":[]})", "the tags' release is not an object"},
      {R"({"lyrics":"x"})", "the tags' lyrics are not an object"},
      {R"({"lyrics":{"lines":{}}})", "the tags' timed lyrics are not a list"},
      {R"({"lyrics":{"lines":[{"text":"x"}]}})", "a timed lyric line has no time"},
      {R"({"lyrics":{"lines":[{"ms":-1}]}})", "a timed lyric line has no time"},
      {R"({"lyrics":{"lines":[{"ms":"5"}]}})", "a timed lyric line has no time"},
      {R"({"lyrics":{"lines":[{"ms":4294967296}]}})", "a timed lyric line has no time"},
      {R"({"lyrics":{"lines":[3]}})", "a timed lyric line has no time"},
      {R"({"broadcast":1})", "the tags' broadcast is not an object"},
      {R"({"release":[],"lyrics":1})", "the tags' release is not an object"},
      {R"({"release":{"year":1e19}})", "the tags' year is a number out of range: write it as text"},
      {R"({"release":{"track":-9223372036854775809e3}})", "the tags' track is a number out of range: write it as text"},
      {R"({"broadcast":{"timeReference":2e19}})",
       "the tags' broadcast timeReference is out of range: give a sample count below 2^64"},
  };
  for (const auto& c : cases) {
    TagSet t;
    std::string error;
    EXPECT_FALSE(parseTags(c.text, t, error)) << c.text;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text;
  }
  TagSet t;
  std::string error;
  EXPECT_FALSE(readTags("/nonexistent/t.json", t, error));
  EXPECT_EQ(error, "cannot open the tags /nonexistent/t.json");
}

TEST(TagBlocks, EncoderAloneWritesNoId3OrInfo) {
  TagSet t;
  std::vector<uint8_t> id3;
  std::string error;
  ASSERT_TRUE(buildId3v2Tag(t, "enc", id3, error));
  EXPECT_TRUE(id3.empty());
  EXPECT_TRUE(buildInfoList(t, "enc").empty());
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
    EXPECT_TRUE(buildInfoList(t, "x").empty());
    std::vector<uint8_t> id3;
    std::string error;
    ASSERT_TRUE(buildId3v2Tag(t, "", id3, error));
    EXPECT_NE(str(id3).find("TRCK"), std::string::npos);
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
  EXPECT_NE(s.find(std::string("COMM\x00\x00\x00\x06\x00\x00\x03" "eng\x00" "c", 16)), std::string::npos);
  EXPECT_NE(s.find(std::string("USLT\x00\x00\x00\x0A\x00\x00\x03XXX\x00words", 20)), std::string::npos);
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
  t.lyrics.resize((size_t{1} << 28) - 16);  // the frame fits, the tag with a title does not
  t.title = "t";
  error.clear();
  EXPECT_FALSE(buildId3v2Tag(t, "", id3, error));
  EXPECT_EQ(error, "the tags are too long for an ID3v2 tag (256 MB at most): shorten the lyrics");
}

TEST(TagBlocks, Id3ChunkIsPadded) {
  EXPECT_EQ(str(id3Chunk({'a', 'b', 'c'})), std::string("id3 \x03\x00\x00\x00" "abc\x00", 12));
  EXPECT_EQ(id3Chunk({'a', 'b'}).size(), 10u);
}

}  // namespace
}  // namespace zent::engine
