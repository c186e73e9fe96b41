// The tags file reader.
#include <gtest/gtest.h>

#include "engine/render/tags_file.h"

namespace zent::engine {
namespace {

// Both documents go into the same TagSet, so the second half also shows that a parse leaves
// nothing of the one before: title and lyrics were set, yet hasTags is false at the end.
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
  // The release gives title twice; the first value is kept and "second" is dropped.
  EXPECT_EQ(t.title, "T");
  EXPECT_EQ(t.year, "2024");
  EXPECT_EQ(t.track, "3");
  EXPECT_EQ(t.copyright, "(c)");
  EXPECT_EQ(t.lyrics, "la");
  ASSERT_EQ(t.timedLyrics.size(), 2u);
  // Fractions of a millisecond are cut off, not rounded: 1500.9 gives 1500.
  EXPECT_EQ(t.timedLyrics[0].time, 1500);
  // 2^32 - 1 is the last time accepted; one more is refused in RefusedFiles.
  EXPECT_EQ(t.timedLyrics[1].time, 4294967295);
  EXPECT_EQ(t.timedLyrics[1].text, "2");
  // An empty originator is replaced by a default name, while the "O" of the second document is
  // kept.
  EXPECT_EQ(t.broadcast.originator, "Rero Rodadu");
  EXPECT_EQ(t.broadcast.originatorReference, "r");
  EXPECT_EQ(t.broadcast.timeReference, 48000u);
  EXPECT_TRUE(hasTags(t));

  ASSERT_TRUE(parseTags(R"({"release":{"track":3.5,"title":null},"broadcast":{"timeReference":-1,"originator":"O"}})",
                        t, error));
  // A fractional track becomes empty text and is not cut to 3, unlike ms and timeReference above.
  EXPECT_EQ(t.track, "");
  EXPECT_EQ(t.broadcast.originator, "O");
  // A negative count gives 0 without an error, whereas one too large is refused in RefusedFiles.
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
      {R"({"release":{"title":"Night\u0000Drive"}})", "the tags' title holds a NUL character"},
      {"{\"release\":{\"title\":\"Caf\xe9\"}}", "the tags' title is not UTF-8"},
      {"{\"release\":{\"artist\":\"\xed\xa0\x80\"}}", "the tags' artist is not UTF-8"},  // a surrogate
      {"{\"release\":{\"album\":\"\xc3\"}}", "the tags' album is not UTF-8"},            // cut short
      {R"({"lyrics":{"text":"la\u0000la"}})", "the tags' text holds a NUL character"},
      {"{\"broadcast\":{\"description\":\"\xc0\xaf\"}}", "the tags' description is not UTF-8"},  // overlong
  };
  for (const auto& c : cases) {
    TagSet t;
    std::string error;
    EXPECT_FALSE(parseTags(c.text, t, error)) << c.text;
    // Just the start of the message is compared, so details such as a byte position may follow it.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text;
  }
  TagSet t;
  std::string error;
  EXPECT_FALSE(readTags("/nonexistent/t.json", t, error));
  EXPECT_EQ(error, "cannot open the tags /nonexistent/t.json: no such file or directory");
}

}  // namespace
}  // namespace zent::engine
