// What the readers a distributor and a mastering engineer use (mediainfo,
// ffprobe, sndfile-info, mutagen, exiftool, and eyeD3 and id3v2 for MP3)
// show of each delivery's tags, with awkward but valid texts (a character
// outside the BMP, right-to-left letters, a combining mark, a 255-byte album,
// a 4,000-byte lyric), as docs/deliveries.md states it; and, by our own chunk
// walker, what each chunk holds and in which order the chunks come.
#include <cstdio>
#include <map>

#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using Readers = RenderFixture;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kTitle = "Caf\xC3\xA9 del Mar";
const std::string kArtist =
    "Zo\xC3\xAB \xF0\x9F\x8E\xB5 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";                       // e-diaeresis, a note, Hebrew
const std::string kAlbum = repeat("\xF0\x9F\x8E\xB5", 60) + repeat("\xC3\xA9", 7) + "a";  // 255 bytes
const std::string kComment = "e\xCC\x81 combined";
const std::string kCopyright = "\xC2\xA9 2026 Rero";
const std::string kLyrics = repeat("la \xC3\xA9 ", 500);                    // 4,000 bytes
const std::string kDescription = repeat("Caf\xC3\xA9 ", 60);                // 360 bytes, 300 characters
const std::string kOriginator = "Originator-Name-That-Runs-Past-32-Bytes";  // 39 bytes
const std::string kReference = "REF-0123456789-0123456789-0123456789";      // 36 bytes

// As the AIFF text chunks and the bext fields hold them: one "?" a non-ASCII character.
const std::string kTitleAscii = "Caf? del Mar";
const std::string kArtistAscii = "Zo? ? ????";
const std::string kCopyrightAscii = "? 2026 Rero";
const std::string kDescriptionBext = repeat("Caf? ", 51) + "C";  // cut at 256 bytes

// Each byte taken as a Latin-1 character, as a reader that takes RIFF INFO
// for Latin-1 shows it.
std::string latin1(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string tagsJson() {
  return R"({"release":{"title":")" + kTitle + R"(","artist":")" + kArtist + R"(","album":")" + kAlbum +
         R"(","comment":")" + kComment + R"(","copyright":")" + kCopyright +
         R"(","track":"3/12","isrc":"XXA012600001","genre":""},"lyrics":{"text":")" + kLyrics +
         R"("},"broadcast":{"description":")" + kDescription + R"(","originator":")" + kOriginator +
         R"(","originatorReference":")" + kReference + R"(","date":"2026-03-01","time":"12:00:00"}})";
}

// What one reader shows of one file.
struct View {
  JsonValue mediainfoGeneral, mediainfoAudio, ffprobeTags, exiftool;
  std::string mutagen, sndfile, broadcast;
};

JsonValue parsed(const std::string& text) {
  JsonValue v;
  std::string error;
  EXPECT_TRUE(parseJson(text.data(), text.size(), v, error)) << error << "\n" << text.substr(0, 400);
  return v;
}

const JsonValue* path(const JsonValue& v, std::initializer_list<const char*> names) {
  const JsonValue* at = &v;
  for (const char* name : names) {
    if (!at || at->kind != JsonValue::Object) return nullptr;
    at = jsonMember(*at, name);
  }
  return at;
}

View look(const std::string& file) {
  View v;
  const JsonValue mi = parsed(utf8Shell("mediainfo --Output=JSON '" + file + "'"));
  const JsonValue* tracks = path(mi, {"media", "track"});
  if (tracks && tracks->kind == JsonValue::Array && tracks->items.size() >= 2) {
    v.mediainfoGeneral = tracks->items[0];
    v.mediainfoAudio = tracks->items[1];
  }
  const JsonValue ff = parsed(utf8Shell("ffprobe -v error -show_entries format_tags -of json '" + file + "'"));
  if (const JsonValue* tags = path(ff, {"format", "tags"})) v.ffprobeTags = *tags;
  const JsonValue ex = parsed(utf8Shell("exiftool -j -a -G1 '" + file + "'"));
  if (ex.kind == JsonValue::Array && !ex.items.empty()) v.exiftool = ex.items[0];
  v.mutagen = utf8Shell("mutagen-inspect '" + file + "' 2>&1");
  v.sndfile = utf8Shell("sndfile-info '" + file + "' 2>&1");
  v.broadcast = utf8Shell("sndfile-info --broadcast '" + file + "' 2>&1");
  return v;
}

// A member's text, or "(none)".
std::string member(const JsonValue& object, const std::string& name) {
  const JsonValue* v = object.kind == JsonValue::Object ? jsonMember(object, name) : nullptr;
  if (!v) return "(none)";
  if (v->kind == JsonValue::String) return v->text;
  if (v->kind == JsonValue::Number) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v->number);
    return text;
  }
  return "(not text)";
}

// "KEY=value" (mutagen-inspect) or "KEY   : value" (sndfile-info): the value to the line's end, or "(none)".
std::string lineValue(const std::string& output, const std::string& key, bool colon) {
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start) == std::string::npos ? output.size() : output.find('\n', start);
    std::string line = output.substr(start, end - start);
    start = end + 1;
    line.erase(0, line.find_first_not_of(' '));
    if (line.compare(0, key.size(), key) != 0) continue;
    size_t at = key.size();
    if (!colon) {
      if (line.compare(at, 1, "=") == 0) return line.substr(at + 1);
      continue;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (line.compare(at, 2, ": ") == 0) return line.substr(at + 2);
  }
  return "(none)";
}

struct Expect {
  const char* reader;  // mediainfo, mediainfo-audio, ffprobe, exiftool, mutagen, sndfile, broadcast
  std::string key;
  std::string shown;
};

std::string shownBy(const View& v, const Expect& e) {
  const std::string reader = e.reader;
  if (reader == "mediainfo") return member(v.mediainfoGeneral, e.key);
  if (reader == "mediainfo-audio") {
    const JsonValue* extra = path(v.mediainfoAudio, {"extra"});
    return extra ? member(*extra, e.key) : "(none)";
  }
  if (reader == "ffprobe") return member(v.ffprobeTags, e.key);
  if (reader == "exiftool") return member(v.exiftool, e.key);
  if (reader == "mutagen") return lineValue(v.mutagen, e.key, false);
  if (reader == "sndfile") return lineValue(v.sndfile, e.key, true);
  return lineValue(v.broadcast, e.key, true);
}

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  return out;
}

// Every tagged format in one render; each reader's view of each file as
// docs/deliveries.md's table says.
TEST_F(Readers, EachReaderShowsWhatTheDocsSay) {
  writeText("g.json", stereoGraph(48000));
  writeText("tags.json", tagsJson());
  const char* const formats[][2] = {{"wav", "t.wav"},   {"bwf", "t-bwf.wav"}, {"aiff", "t.aif"},
                                    {"flac", "t.flac"}, {"mp3", "t.mp3"},     {"aac", "t.m4a"}};
  std::string list = R"({"deliveries":[)";
  for (const auto& f : formats) {
    const bool lossy = std::string(f[0]) == "mp3" || std::string(f[0]) == "aac";
    list += std::string(list.back() == '[' ? "" : ",") + R"({"out":")" + at(f[1]) + R"(","format":")" + f[0] + R"(",)" +
            (lossy ? "" : R"("bits":24,)") + R"("tags":")" + at("tags.json") + R"("})";
  }
  writeText("list.json", list + "]}");
  const RenderRun run = render({at("g.json"), "--deliveries", at("list.json"), "--measure"});
  ASSERT_EQ(run.status, 0) << text(run.last(), "error");
  std::map<std::string, const JsonValue*> lines;
  for (const JsonValue& line : run.lines)
    if (has(line, "format")) lines[text(line, "format")] = &line;

  // What each reader shows, file by file: the text as written, or as the
  // chunk holds it (the "?" of AIFF and bext), or garbled (INFO read as Latin-1).
  const std::string bits256 = kDescriptionBext, originator32 = kOriginator.substr(0, 32),
                    reference32 = kReference.substr(0, 32);
  // FLAC, MP3 and M4A: mediainfo shows every text as written.
  const std::vector<Expect> mediainfoAsWritten = {{"mediainfo", "Title", kTitle},
                                                  {"mediainfo", "Performer", kArtist},
                                                  {"mediainfo", "Album", kAlbum},
                                                  {"mediainfo", "Lyrics", kLyrics}};
  const auto plus = [](std::vector<Expect> a, const std::vector<Expect>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::map<std::string, std::vector<Expect>> expected = {
      {"t.wav",
       {{"mediainfo", "Title", latin1(kTitle)},      // INAM, taken as Latin-1
        {"mediainfo", "Director", latin1(kArtist)},  // IART, taken as Latin-1
        {"mediainfo", "Track", kTitle},              // the ID3 tag's
        {"mediainfo", "Performer", kArtist},
        {"mediainfo", "Album", kAlbum},
        {"mediainfo", "Lyrics", kLyrics},
        {"mediainfo", "Copyright", kCopyright},
        {"ffprobe", "title", kTitle},  // INFO, as UTF-8
        {"ffprobe", "artist", kArtist},
        {"ffprobe", "album", kAlbum},
        {"ffprobe", "comment", kComment},
        {"ffprobe", "track", "(none)"},  // the ID3 tag is not read beside INFO
        {"ffprobe", "lyrics-XXX", "(none)"},
        {"exiftool", "RIFF:Title", latin1(kTitle)},
        {"exiftool", "ID3v2_4:Title", kTitle},
        {"exiftool", "ID3v2_4:Artist", kArtist},
        {"exiftool", "ID3v2_4:Album", kAlbum},
        {"mutagen", "TIT2", kTitle},
        {"mutagen", "TPE1", kArtist},
        {"mutagen", "TALB", kAlbum},
        {"mutagen", "USLT", "=XXX=" + kLyrics},
        {"sndfile", "INAM", kTitle},
        {"sndfile", "IART", kArtist},
        {"sndfile", "IPRD", kAlbum},
        {"sndfile", "ICOP", kCopyright}}},
      {"t-bwf.wav",
       {{"mediainfo", "Title", latin1(kTitle)},
        {"mediainfo", "Track", kTitle},
        {"mediainfo", "Performer", kArtist},
        {"mediainfo", "Description", bits256},
        {"mediainfo", "Producer", originator32},
        {"mediainfo-audio", "LoudnessValue", "(set below)"},
        {"ffprobe", "title", kTitle},
        {"ffprobe", "encoded_by", originator32},
        {"ffprobe", "originator_reference", reference32},
        {"ffprobe", "comment", kComment},  // INFO's ICMT over the bext description
        {"exiftool", "RIFF:Description", bits256},
        {"exiftool", "RIFF:Originator", originator32},
        {"exiftool", "RIFF:OriginatorReference", reference32},
        {"exiftool", "RIFF:Title", latin1(kTitle)},
        {"exiftool", "ID3v2_4:Title", kTitle},
        {"mutagen", "TIT2", kTitle},
        {"sndfile", "INAM", kTitle},
        {"broadcast", "Description", bits256},
        {"broadcast", "Originator", originator32},
        {"broadcast", "Origination ref", reference32},
        {"broadcast", "BWF version", "2"},
        {"broadcast", "Loudness value", "(set below)"}}},
      {"t.aif",
       {{"mediainfo", "Title", kTitleAscii},  // NAME
        {"mediainfo", "Track", kTitle},       // the ID3 tag's
        {"mediainfo", "Performer", kArtist},
        {"mediainfo", "Album", kAlbum},
        {"ffprobe", "title", kTitle},  // the ID3 tag's over NAME
        {"ffprobe", "author", kArtistAscii},
        {"ffprobe", "copyright", kCopyright},
        {"exiftool", "AIFF:Name", kTitleAscii},
        {"exiftool", "AIFF:Author", kArtistAscii},
        {"exiftool", "AIFF:Copyright", kCopyrightAscii},
        {"exiftool", "ID3v2_4:Title", kTitle},
        {"mutagen", "TIT2", kTitle},
        {"mutagen", "TALB", kAlbum},
        {"sndfile", "NAME", kTitleAscii},
        {"sndfile", "AUTH", kArtistAscii},
        {"sndfile", "(c)", kCopyrightAscii}}},
      {"t.flac", plus(mediainfoAsWritten, {{"ffprobe", "TITLE", kTitle},
                                           {"ffprobe", "ARTIST", kArtist},
                                           {"ffprobe", "LYRICS", kLyrics},
                                           {"exiftool", "Vorbis:Title", kTitle},
                                           {"exiftool", "Vorbis:Album", kAlbum},
                                           {"mutagen", "TITLE", kTitle},
                                           {"mutagen", "ALBUM", kAlbum},
                                           {"mutagen", "LYRICS", kLyrics},
                                           {"sndfile", "title", kTitle},
                                           {"sndfile", "artist", kArtist},
                                           {"sndfile", "album", kAlbum}})},
      {"t.mp3", plus(mediainfoAsWritten, {{"ffprobe", "title", kTitle},
                                          {"ffprobe", "artist", kArtist},
                                          {"ffprobe", "lyrics-XXX", kLyrics},
                                          {"exiftool", "ID3v2_4:Title", kTitle},
                                          {"exiftool", "ID3v2_4:Album", kAlbum},
                                          {"mutagen", "TIT2", kTitle},
                                          {"mutagen", "TPE1", kArtist},
                                          {"sndfile", "TIT2", kTitle},
                                          {"sndfile", "TALB", kAlbum},
                                          {"sndfile", "SYLT", "(none)"}})},
      {"t.m4a", plus(mediainfoAsWritten, {{"ffprobe", "title", kTitle},
                                          {"ffprobe", "artist", kArtist},
                                          {"ffprobe", "lyrics", kLyrics},
                                          {"exiftool", "ItemList:Title", kTitle},
                                          {"exiftool", "ItemList:Album", kAlbum},
                                          {"mutagen", "\xC2\xA9nam", kTitle},
                                          {"mutagen",
                                           "\xC2\xA9"
                                           "ART",
                                           kArtist},
                                          {"mutagen", "\xC2\xA9lyr", kLyrics},
                                          {"mutagen", "----:com.apple.iTunes:ISRC",
                                           "MP4FreeForm(b'XXA012600001', <AtomDataType.UTF8: 1>)"}})},
  };
  ASSERT_TRUE(lines.count("bwf"));
  char loudness[32];
  std::snprintf(loudness, sizeof loudness, "%.2f",
                number(*jsonMember(*jsonMember(*lines["bwf"], "measured"), "after"), "integrated"));
  for (const auto& [file, rows] : expected) {
    const View v = look(at(file));
    for (Expect e : rows) {
      if (e.shown == "(set below)")
        e.shown = std::string(loudness) + (std::string(e.reader) == "broadcast" ? " LUFS" : "");
      EXPECT_EQ(shownBy(v, e), e.shown) << file << ": " << e.reader << " " << e.key;
    }
    if (file == "t.m4a") {
      EXPECT_NE(v.sndfile.find("Format not recognised"), std::string::npos) << v.sndfile;
    }
  }

  // sndfile-info prints what it read of a header into about 2 kB: the MP3's
  // 4,000-byte lyric is cut there and the frames after it are not shown.
  const View mp3 = look(at("t.mp3"));
  const std::string uslt = lineValue(mp3.sndfile, "USLT", true);
  EXPECT_GT(uslt.size(), 1000u);
  EXPECT_LT(uslt.size(), 2000u);
  EXPECT_EQ(kLyrics.compare(0, 1000, uslt, 0, 1000), 0);
  EXPECT_EQ(lineValue(mp3.sndfile, "TSSE", true), "(none)");
  EXPECT_EQ(lineValue(mp3.sndfile, "COMM", true), "(none)");

  // Told that RIFF texts are UTF-8, exiftool reads INFO as written.
  const JsonValue utf8 = parsed(utf8Shell("exiftool -charset RIFF=UTF8 -j -G1 -RIFF:Title '" + at("t.wav") + "'"));
  ASSERT_EQ(utf8.kind, JsonValue::Array);
  EXPECT_EQ(member(utf8.items.at(0), "RIFF:Title"), kTitle);

  // eyeD3 reads the ID3v2.4 tag; id3lib (id3v2 -l) reads only 2.3 and older.
  const std::string eyed3 = utf8Shell("eyeD3 --no-color '" + at("t.mp3") + "' 2>&1");
  EXPECT_NE(eyed3.find("ID3 v2.4:"), std::string::npos) << eyed3;
  EXPECT_NE(eyed3.find("title: " + kTitle), std::string::npos) << eyed3;
  EXPECT_NE(eyed3.find("artist: " + kArtist), std::string::npos) << eyed3;
  EXPECT_NE(utf8Shell("id3v2 -l '" + at("t.mp3") + "' 2>&1").find("No ID3 tag"), std::string::npos);

  // Our chunk walker: the chunks, their order, and what they hold.
  const std::vector<Chunk> wav = fileChunks(at("t.wav")), bwf = fileChunks(at("t-bwf.wav")),
                           aiff = fileChunks(at("t.aif"));
  EXPECT_EQ(ids(wav), (std::vector<std::string>{"fmt ", "data", "LIST", "id3 "}));
  EXPECT_EQ(ids(bwf), (std::vector<std::string>{"bext", "fmt ", "data", "LIST", "id3 "}));
  EXPECT_EQ(ids(aiff), (std::vector<std::string>{"COMM", "SSND", "NAME", "AUTH", "(c) ", "ID3 "}));
  const std::string* info = chunkBody(wav, "LIST");
  ASSERT_TRUE(info);
  // INFO: the tags file's bytes, a NUL after each, nothing naming the encoding.
  const std::string inam = std::string("INFO") + "INAM" + std::string(1, static_cast<char>(kTitle.size() + 1)) +
                           std::string(3, '\0') + kTitle + std::string(1, '\0');
  EXPECT_EQ(info->substr(0, inam.size()), inam);
  EXPECT_NE(info->find("IART"), std::string::npos);
  EXPECT_EQ(info->find("ITRK"), std::string::npos);
  const std::string* id3 = chunkBody(wav, "id3 ");
  ASSERT_TRUE(id3);
  EXPECT_EQ(id3->substr(0, 5), std::string("ID3\x04\x00", 5));
  EXPECT_NE(id3->find(std::string("TIT2") + std::string(1, '\0')), std::string::npos);
  EXPECT_NE(id3->find(std::string(1, '\x03') + kTitle), std::string::npos);  // UTF-8, encoding byte 3
  EXPECT_EQ(*chunkBody(aiff, "NAME"), kTitleAscii);
  EXPECT_EQ(*chunkBody(aiff, "AUTH"), kArtistAscii);
  EXPECT_EQ(chunkBody(aiff, "(c) ")->substr(0, kCopyrightAscii.size()), kCopyrightAscii);
  const std::string* bext = chunkBody(bwf, "bext");
  ASSERT_TRUE(bext && bext->size() > 602);
  EXPECT_EQ(bext->substr(0, 256), kDescriptionBext);
  EXPECT_EQ(bext->substr(256, 32), originator32);
  EXPECT_EQ(bext->substr(288, 32), reference32);
  EXPECT_EQ(bext->substr(320, 18), "2026-03-0112:00:00");
}

// A 255-byte title of 100 e-acutes, 13 notes and "abc": AIFF's NAME holds
// 116 bytes, one "?" a character, and the ID3 tag holds it whole. A 3,000-byte
// title in a WAV: sndfile-info refuses the INFO item, the others show it whole.
TEST_F(Readers, LongAndNonAsciiTitles) {
  writeText("g.json", stereoGraph(4800));
  const std::string title = repeat("\xC3\xA9", 100) + repeat("\xF0\x9F\x8E\xB5", 13) + "abc";
  ASSERT_EQ(title.size(), 255u);
  writeText("tags.json", R"({"release":{"title":")" + title + R"("}})");
  ASSERT_EQ(render({at("g.json"), at("t.aif"), "--format", "aiff", "--bits", "16", "--tags", at("tags.json")}).status,
            0);
  const std::vector<Chunk> chunks = fileChunks(at("t.aif"));
  EXPECT_EQ(*chunkBody(chunks, "NAME"), std::string(113, '?') + "abc");
  const View v = look(at("t.aif"));
  EXPECT_EQ(member(v.mediainfoGeneral, "Title"), std::string(113, '?') + "abc");
  EXPECT_EQ(member(v.mediainfoGeneral, "Track"), title);
  EXPECT_EQ(lineValue(v.mutagen, "TIT2", false), title);

  const std::string long3000(3000, 'a');
  writeText("long.json", R"({"release":{"title":")" + long3000 + R"("}})");
  ASSERT_EQ(render({at("g.json"), at("long.wav"), "--bits", "16", "--tags", at("long.json")}).status, 0);
  const View w = look(at("long.wav"));
  EXPECT_NE(w.sndfile.find("*** INAM : 3002 (too big)"), std::string::npos) << w.sndfile;
  EXPECT_EQ(member(w.ffprobeTags, "title"), long3000);
  EXPECT_EQ(member(w.mediainfoGeneral, "Track"), long3000);
  EXPECT_EQ(lineValue(w.mutagen, "TIT2", false), long3000);
  EXPECT_EQ(member(w.exiftool, "RIFF:Title"), long3000);
}

// An empty text is left out of every format: no frame, item, comment, atom or
// text chunk holds it.
TEST_F(Readers, EmptyTextsAreLeftOut) {
  writeText("g.json", stereoGraph(4800));
  writeText(
      "tags.json",
      R"({"release":{"title":"T","artist":"","album":"","copyright":"","comment":"","year":""},"lyrics":{"text":""}})");
  const struct {
    const char* format;
    const char* file;
    const char* title;  // mutagen's key of the title
    std::vector<std::string> absent;
  } cases[] = {
      {"wav", "e.wav", "TIT2", {"TPE1", "TALB", "TCOP", "COMM", "USLT", "TDRC"}},
      {"bwf", "e-bwf.wav", "TIT2", {"TPE1", "TALB", "TCOP", "COMM", "USLT"}},
      {"aiff", "e.aif", "TIT2", {"TPE1", "TALB", "TCOP", "COMM", "USLT"}},
      {"flac", "e.flac", "TITLE", {"ARTIST", "ALBUM", "COPYRIGHT", "COMMENT", "LYRICS", "DATE"}},
      {"mp3", "e.mp3", "TIT2", {"TPE1", "TALB", "TCOP", "COMM", "USLT"}},
      {"aac",
       "e.m4a",
       "\xC2\xA9nam",
       {"\xC2\xA9"
        "ART",
        "\xC2\xA9"
        "alb",
        "cprt",
        "\xC2\xA9"
        "cmt",
        "\xC2\xA9lyr"}},
  };
  for (const auto& c : cases) {
    const bool lossy = std::string(c.format) == "mp3" || std::string(c.format) == "aac";
    std::vector<std::string> args{at("g.json"), at(c.file), "--format", c.format, "--tags", at("tags.json")};
    if (!lossy) args.insert(args.end(), {"--bits", "16"});
    ASSERT_EQ(render(args).status, 0) << c.format;
    const std::string m = utf8Shell("mutagen-inspect '" + at(c.file) + "' 2>&1");
    EXPECT_EQ(lineValue(m, c.title, false), "T") << c.format << "\n" << m;
    for (const std::string& key : c.absent) EXPECT_EQ(lineValue(m, key, false), "(none)") << c.format << " " << key;
  }
  const std::vector<Chunk> wav = fileChunks(at("e.wav")), aiff = fileChunks(at("e.aif"));
  const std::string* info = chunkBody(wav, "LIST");
  ASSERT_TRUE(info);
  for (const char* id : {"IART", "IPRD", "ICOP", "ICMT", "ICRD"}) EXPECT_EQ(info->find(id), std::string::npos) << id;
  EXPECT_EQ(ids(aiff), (std::vector<std::string>{"COMM", "SSND", "NAME", "ID3 "}));

  // Without an INFO text the WAV has only its id3 chunk, and ffprobe reads that.
  writeText("track.json", R"({"release":{"track":"3/12"},"lyrics":{"text":"la"}})");
  ASSERT_EQ(render({at("g.json"), at("track.wav"), "--bits", "16", "--tags", at("track.json")}).status, 0);
  EXPECT_EQ(ids(fileChunks(at("track.wav"))), (std::vector<std::string>{"fmt ", "data", "id3 "}));
  const View v = look(at("track.wav"));
  EXPECT_EQ(member(v.ffprobeTags, "track"), "3/12");
  EXPECT_EQ(member(v.ffprobeTags, "lyrics-XXX"), "la");
}

// The ADM BWF: JUNK, fmt, chna, data and axml; the programme's name (the
// title) and its loudness and true peak in the axml; no bext, INFO or ID3,
// so every other tag is left out.
TEST_F(Readers, AdmFileCarriesItsChunksAndDropsTheOtherTags) {
  writeText("bed.json", bedGraph("5.1", 48000));
  writeText("tags.json", tagsJson());
  const RenderRun run = render(
      {at("bed.json"), at("adm.wav"), "--format", "adm", "--bits", "24", "--tags", at("tags.json"), "--measure"});
  ASSERT_EQ(run.status, 0) << text(run.last(), "error");
  const std::vector<Chunk> chunks = fileChunks(at("adm.wav"));
  EXPECT_EQ(ids(chunks), (std::vector<std::string>{"JUNK", "fmt ", "chna", "data", "axml"}));
  const std::string& xml = *chunkBody(chunks, "axml");
  const JsonValue& after = *jsonMember(*jsonMember(run.last(), "measured"), "after");
  char integrated[64], peak[64];
  std::snprintf(integrated, sizeof integrated, "<integratedLoudness>%.6f</integratedLoudness>",
                number(after, "integrated"));
  std::snprintf(peak, sizeof peak, "<maxTruePeak>%.6f</maxTruePeak>", number(after, "truePeak"));
  EXPECT_NE(xml.find(integrated), std::string::npos) << integrated;
  EXPECT_NE(xml.find(peak), std::string::npos) << peak;
  EXPECT_NE(xml.find("audioProgrammeName=\"" + kTitle + "\""), std::string::npos);
  EXPECT_NE(xml.find("audioContentName=\"" + kTitle + "\""), std::string::npos);
  const std::string bytes = fileContents(at("adm.wav"));
  for (const std::string& dropped : {kArtist, kAlbum, kComment, kCopyright, kLyrics.substr(0, 20), kOriginator,
                                     kReference, std::string("Caf? "), std::string("XXA012600001")})
    EXPECT_EQ(bytes.find(dropped), std::string::npos) << dropped;

  // mediainfo reads the programme's name and loudness from the axml; ffprobe no tag.
  const View v = look(at("adm.wav"));
  const JsonValue* programmes = path(v.mediainfoAudio, {"extra", "Programme"});
  ASSERT_TRUE(programmes && programmes->kind == JsonValue::Array && !programmes->items.empty());
  EXPECT_EQ(member(programmes->items[0], "Title"), kTitle);
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.6f", number(after, "integrated"));
  EXPECT_EQ(member(programmes->items[0], "IntegratedLoudness"), shown);
  EXPECT_EQ(v.ffprobeTags.kind == JsonValue::Object ? v.ffprobeTags.members.size() : 0u, 0u);
  EXPECT_EQ(member(v.mediainfoGeneral, "Title"), "(none)");
  EXPECT_EQ(member(v.exiftool, "RIFF:Title"), "(none)");
  EXPECT_EQ(v.mutagen.find('='), std::string::npos) << v.mutagen;
  EXPECT_NE(v.sndfile.find("axml"), std::string::npos) << v.sndfile;
}

}  // namespace
}  // namespace zent::engine::test
