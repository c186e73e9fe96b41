// zent-engine render to AIFF, AIFF-C, FLAC and ADM BWF, and tagged WAV, BWF, AIFF and
// FLAC files, read by ffprobe, mediainfo, ffmpeg, flac, metaflac and our own
// reader, xmllint for the ADM XML; the refused tags files.
#include <algorithm>
#include <fstream>
#include <map>

#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using Writers = RenderFixture;

// Command output ends in a newline, which would spoil a comparison with a literal. Leading spaces
// stay, and the empty check must come first because back() on an empty string is undefined.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Compares for exact equality, with no tolerance, so both sides must come from the same bit depth
// and rate. A failed ASSERT leaves just this helper; the calling test carries on.
void expectSameSamples(const Audio& a, const Audio& b, const std::string& what) {
  ASSERT_EQ(a.channels.size(), b.channels.size()) << what;
  EXPECT_EQ(a.rate, b.rate) << what;
  for (size_t c = 0; c < a.channels.size(); ++c) {
    ASSERT_EQ(a.channels[c].size(), b.channels[c].size()) << what;
    // Counting first gives one failure per channel with the number of wrong samples, instead of
    // one failure per sample.
    size_t differing = 0;
    for (size_t i = 0; i < a.channels[c].size(); ++i) differing += a.channels[c][i] != b.channels[c][i];
    EXPECT_EQ(differing, 0u) << what << " channel " << c;
  }
}

TEST_F(Writers, AiffAndAiffCAreReadByIndependentTools) {
  writeText("g.json", stereoGraph(4801));
  // Mediainfo reports no codec id for the integer formats, so their audio column starts with the
  // bare separator, as in "|16"; the float formats show fl32 or fl64 before it.
  const struct {
    const char* bits;
    const char* rate;
    const char* audio;  // mediainfo's codec id and bit depth
    const char* codec;  // ffprobe's codec
  } cases[] = {
      {"16", "44100", "|16", "pcm_s16be"},
      {"24", "48000", "|24", "pcm_s24be"},
      {"32f", "96000", "fl32|32", "pcm_f32be"},
      {"64f", "44100", "fl64|64", "pcm_f64be"},
  };
  for (const auto& c : cases) {
    // Bits and rate go into the name, as in o16-44100, so the cases do not overwrite each other's
    // files.
    const std::string name = std::string("o") + c.bits + "-" + c.rate;
    const std::string aif = at(name + ".aif"), wav = at(name + ".wav");
    const RenderRun run = render({at("g.json"), aif, "--format", "aiff", "--bits", c.bits, "--rate", c.rate});
    ASSERT_EQ(run.status, 0) << name << " " << text(run.last(), "error");
    EXPECT_EQ(text(run.last(), "format"), "aiff");
    // This WAV of the same graph, bits and rate is the reference for the sample comparison below,
    // so its options must match those of the AIFF render.
    ASSERT_EQ(render({at("g.json"), wav, "--bits", c.bits, "--rate", c.rate}).status, 0);

    const Probe p = probe(aif);
    EXPECT_EQ(p.rate, std::atoi(c.rate)) << name;
    EXPECT_EQ(p.channels, 2) << name;
    // The expected length comes from the render's own report, which spares the table a frame count
    // for each rate.
    EXPECT_EQ(p.frames, number(run.last(), "frames")) << name;
    EXPECT_EQ(trimmed(shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + aif + "'")), c.codec);
    EXPECT_EQ(trimmed(shell("mediainfo --Inform='Audio;%SamplingRate%' '" + aif + "'")), c.rate) << name;
    EXPECT_EQ(trimmed(shell("mediainfo --Inform='General;%Format%' '" + aif + "'")), "AIFF") << name;
    EXPECT_EQ(trimmed(shell("mediainfo --Inform='Audio;%CodecID%|%BitDepth%' '" + aif + "'")), c.audio) << name;

    // The same samples as the WAV of the same delivery, by our reader and by ffmpeg.
    const Audio ours = readFile(aif);
    expectSameSamples(ours, readFile(wav), name + " against the WAV");
    const std::string decoded = at(name + "-ffmpeg.wav");
    // 64-bit float holds 16-bit and 24-bit integers and both float formats exactly, so the detour
    // through ffmpeg can't itself cause a difference.
    shell("ffmpeg -v error -y -i '" + aif + "' -c:a pcm_f64le '" + decoded + "'");
    expectSameSamples(readFile(decoded), ours, name + " through ffmpeg");
  }
}

TEST_F(Writers, FlacIsReadByIndependentTools) {
  writeText("g.json", stereoGraph(48000));
  writeText("bed.json", bedGraph("5.1", 4800));
  // The codec column is ffprobe's sample format, not the bit depth: ffmpeg has no 24-bit sample
  // format and decodes 24-bit FLAC to s32. The mask 0x060F has six bits set, one for each channel
  // of the 5.1 bed: 0x000F for front left, front right, centre and LFE, 0x0600 for the side pair.
  const struct {
    const char* graph;
    const char* bits;
    const char* codec;
    int32_t channels;
    const char* mask;  // the channel-mask comment, or nullptr
  } cases[] = {
      {"g.json", "16", "s16", 2, nullptr},
      {"g.json", "24", "s32", 2, nullptr},
      {"bed.json", "24", "s32", 6, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x060F"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.graph) + c.bits;
    const std::string flac = at(name + ".flac"), wav = at(name + ".wav");
    const RenderRun run = render({at(c.graph), flac, "--format", "flac", "--bits", c.bits});
    ASSERT_EQ(run.status, 0) << name << " " << text(run.last(), "error");
    EXPECT_EQ(text(run.last(), "format"), "flac");
    ASSERT_EQ(render({at(c.graph), wav, "--bits", c.bits}).status, 0);

    // The exit status is echoed into the output so that it can be searched for as text. With -t
    // flac decodes the whole file and checks it against the MD5 sum in STREAMINFO.
    EXPECT_NE(shell("flac -t -s '" + flac + "' 2>&1; echo status=$?").find("status=0"), std::string::npos) << name;
    const std::string list = shell("metaflac --list '" + flac + "'");
    for (const char* block : {"STREAMINFO", "SEEKTABLE", "VORBIS_COMMENT", "PADDING"})
      EXPECT_NE(list.find(block), std::string::npos) << name << " " << block;
    EXPECT_NE(list.find("ENCODER=Rero Rodadu"), std::string::npos) << list;
    EXPECT_NE(list.find("bits-per-sample: " + std::string(c.bits)), std::string::npos) << list;
    // Comparing two booleans tests both directions: the mask comment must be present for the 5.1
    // bed and absent for stereo.
    EXPECT_EQ(list.find("WAVEFORMATEXTENSIBLE") != std::string::npos, c.mask != nullptr) << list;
    if (c.mask) {
      EXPECT_NE(list.find(c.mask), std::string::npos) << list;
    }
    const Probe p = probe(flac);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(trimmed(shell("ffprobe -v error -show_entries stream=sample_fmt -of csv=p=0 '" + flac + "'")), c.codec);

    // ffmpeg decodes exactly the samples of the WAV of the same delivery.
    const std::string decoded = at(name + "-ffmpeg.wav");
    shell("ffmpeg -v error -y -i '" + flac + "' -c:a pcm_f64le '" + decoded + "'");
    // Here readFile gets ffmpeg's decoded WAV, not the FLAC file, so the samples are checked
    // through an independent decoder.
    expectSameSamples(readFile(decoded), readFile(wav), name + " through ffmpeg");
  }
}

const char* const kTags =
    R"({"release":{"title":"Caf\u00e9 Song","artist":"Rero","album":"LP","track":"3/12","copyright":"2026 Rero"},
        "lyrics":{"text":"la la","lines":[{"ms":70000,"text":"hey"}]},
        "broadcast":{"description":"Desk mix","originatorReference":"REF1"}})";

TEST_F(Writers, TagsReachEveryFormat) {
  writeText("g.json", stereoGraph(4800));
  writeText("tags.json", kTags);
  // The same tags surface under different names in each container. The track "3/12" stays whole in
  // AIFF, but FLAC splits it into TRACKNUMBER=3 and TRACKTOTAL=12; the BWF description shows up as
  // ffprobe's comment.
  const struct {
    const char* format;
    const char* file;
    std::vector<std::string> ffprobeTags;  // lines of ffprobe's format tags
  } cases[] = {
      {"wav", "t.wav", {"title=Caf\xC3\xA9 Song", "artist=Rero", "album=LP", "copyright=2026 Rero"}},
      {"bwf", "t-bwf.wav", {"title=Caf\xC3\xA9 Song", "comment=Desk mix", "originator_reference=REF1"}},
      {"aiff", "t.aif", {"title=Caf\xC3\xA9 Song", "track=3/12", "lyrics-XXX=la la", "author=Rero"}},
      {"flac", "t.flac", {"TITLE=Caf\xC3\xA9 Song", "TRACKTOTAL=12", "LYRICS=la la", "COPYRIGHT=2026 Rero"}},
  };
  for (const auto& c : cases) {
    const std::string out = at(c.file);
    const RenderRun run = render({at("g.json"), out, "--format", c.format, "--bits", "24", "--tags", at("tags.json")});
    ASSERT_EQ(run.status, 0) << c.format << " " << text(run.last(), "error");
    // With nk=0 ffprobe keeps the keys, giving lines such as TAG:artist=Rero. The search below
    // includes the prefix and the newline, so a longer value like "Rero X" would not match.
    const std::string tags = shell("ffprobe -v error -show_entries format_tags -of default=nw=1:nk=0 '" + out + "'");
    for (const std::string& tag : c.ffprobeTags)
      EXPECT_NE(tags.find("TAG:" + tag + "\n"), std::string::npos) << c.format << ": " << tag << "\n" << tags;
    // Mediainfo's %Track% is the track's title, not its number, hence the song name in first
    // place.
    EXPECT_EQ(trimmed(utf8Shell("mediainfo --Inform='General;%Track%|%Album%|%Lyrics%' '" + out + "'")),
              "Caf\xC3\xA9 Song|LP|la la")
        << c.format;
    // The conversion to std::string matters: == on two const char pointers would compare
    // addresses.
    if (std::string(c.format) == "bwf") {
      EXPECT_EQ(trimmed(shell("mediainfo --Inform='General;%Description%|%Producer%|%Producer_Reference%' '" + out + "'")),
                "Desk mix|Rero Rodadu|REF1");
    }
    if (std::string(c.format) == "flac") {
      // Metaflac converts comments to the character set of the locale, so the accented title
      // depends on a UTF-8 environment.
      const std::string list = utf8Shell("metaflac --list --block-type=VORBIS_COMMENT '" + out + "'");
      for (const char* comment : {"TITLE=Caf\xC3\xA9 Song", "ARTIST=Rero", "ALBUM=LP", "TRACKNUMBER=3", "TRACKTOTAL=12",
                                  "COPYRIGHT=2026 Rero", "LYRICS=la la", "ENCODER=Rero Rodadu"})
        EXPECT_NE(list.find(comment), std::string::npos) << comment << "\n" << list;
      EXPECT_NE(shell("flac -t -s '" + out + "' 2>&1; echo status=$?").find("status=0"), std::string::npos);
    }
  }
}

TEST_F(Writers, RefusedTagsFiles) {
  writeText("g.json", stereoGraph(4800));
  // The error column is a fragment: with a text it follows the file's path, and for the missing
  // file it stands before the path.
  const struct {
    const char* text;  // nullptr: no such file
    std::string error;
  } cases[] = {
      {nullptr, "cannot open the tags "},
      {"[1]", ": the tags are not a JSON object"},
      {"{", ": a member without a quoted name at byte 1"},
      {R"({"release":"x"})", ": the tags' release is not an object"},
      {R"({"lyrics":[]})", ": the tags' lyrics are not an object"},
      {R"({"lyrics":{"lines":{}}})", ": the tags' timed lyrics are not a list"},
      {R"({"lyrics":{"lines":[{"ms":4294967296}]}})", ": a timed lyric line has no time"},
      {R"({"broadcast":[]})", ": the tags' broadcast is not an object"},
      {R"({"release":{"isrc":1e300}})", ": the tags' isrc is a number out of range: write it as text"},
      {R"({"broadcast":{"timeReference":1e20}})",
       ": the tags' broadcast timeReference is out of range: give a sample count below 2^64"},
      // Once cut at the NUL or passed on as bytes no reader takes as text.
      {R"({"release":{"title":"Night\u0000Drive"}})", ": the tags' title holds a NUL character"},
      {"{\"release\":{\"title\":\"Caf\xe9\"}}", ": the tags' title is not UTF-8"},
  };
  // Each case gets a file name of its own. The first, bad0.json, is never written, which is what
  // makes it a missing file.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = at("bad" + std::to_string(n++) + ".json");
    // Since writeText is given names relative to dir_, the directory and the separator after it
    // are taken off the full path.
    if (c.text) writeText(path.substr(dir_.size() + 1), c.text);
    const std::string expected = c.text ? path + c.error : c.error + path + ": no such file or directory";
    const RenderRun single = render({at("g.json"), at("o.wav"), "--tags", path});
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(text(single.last(), "error"), expected);
    // The raw string pieces close around the two paths, giving
    // {"deliveries":[{"out":"...","tags":"..."}]}. The paths go in unescaped, so they must hold no
    // quote or backslash.
    writeText("list.json", R"({"deliveries":[{"out":")" + at("o.wav") + R"(","tags":")" + path + R"("}]})");
    const RenderRun list = render({at("g.json"), "--deliveries", at("list.json")});
    EXPECT_EQ(list.status, 1);
    // The same message is expected by this second route, with the delivery's number, counted from
    // 1, in front.
    EXPECT_EQ(text(list.last(), "error"), "delivery 1: " + expected);
  }
  // An empty argument is reported as a fault of the option itself, not as a file that cannot be
  // opened.
  const RenderRun empty = render({at("g.json"), at("o.wav"), "--tags", ""});
  EXPECT_EQ(text(empty.last(), "error"), "--tags needs a file");
}

// The body of each chunk of a RIFF file, by id.
std::map<std::string, std::string> chunks(const std::string& path) {
  std::map<std::string, std::string> out;
  // If an id occurs twice, emplace keeps the first chunk and ignores the later one.
  for (const Chunk& c : fileChunks(path)) out.emplace(c.id, c.body);
  return out;
}

TEST_F(Writers, AdmBwfIsReadByIndependentTools) {
  const struct {
    const char* layout;
    int32_t channels;
    int32_t objects;
  } cases[] = {{"5.1", 6, 0}, {"7.1", 8, 0}, {"7.1.4", 12, 4}};
  for (const auto& c : cases) {
    const std::string graph = at(std::string("bed") + c.layout + ".json");
    writeText(graph.substr(dir_.size() + 1), bedGraph(c.layout, 24000));
    const std::string adm = at(std::string("adm") + c.layout + ".wav"), wav = at(std::string("w") + c.layout + ".wav");
    const RenderRun run = render({graph, adm, "--format", "adm", "--bits", "24", "--measure"});
    ASSERT_EQ(run.status, 0) << c.layout << " " << text(run.last(), "error");
    EXPECT_EQ(text(run.last(), "format"), "adm");
    ASSERT_EQ(render({graph, wav, "--bits", "24"}).status, 0);
    const Probe p = probe(adm);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.rate, 48000);
    EXPECT_EQ(p.frames, 24000);

    // The axml chunk is well-formed XML and names every track of the chna chunk.
    std::map<std::string, std::string> body = chunks(adm);
    // This has to be an ASSERT: body["axml"] on a missing key would insert an empty string, and
    // the checks below would then run on nothing.
    ASSERT_TRUE(body.count("axml") && body.count("chna")) << c.layout;
    const std::string xmlPath = at(std::string("axml") + c.layout + ".xml");
    // The temporary stream closes at the end of the statement, so the XML is fully on disk before
    // xmllint opens it.
    std::ofstream(xmlPath, std::ios::binary) << body["axml"];
    // The whole output is compared, so a warning from xmllint fails the test even when its exit
    // status is 0.
    EXPECT_EQ(shell("xmllint --noout '" + xmlPath + "' 2>&1; echo status=$?"), "status=0\n") << c.layout;
    const std::string& chna = body["chna"];
    // The chunk is a 4-byte header and 40 bytes per track, so 5.1 gives 4 + 40 * 6 = 244 bytes.
    // Stopping on a wrong size keeps the fixed offsets below within the string.
    ASSERT_EQ(chna.size(), 4u + 40u * c.channels);
    // The count is a little-endian 16-bit number; its low byte is enough for at most 12 channels.
    EXPECT_EQ(static_cast<uint8_t>(chna[0]), c.channels);
    // Matching on local-name() finds the elements whatever XML namespace they are in.
    const std::string uids = shell("xmllint --xpath '//*[local-name()=\"audioTrackUID\"]/@UID' '" + xmlPath + "'");
    for (int32_t k = 0; k < c.channels; ++k) {
      // Entry k starts at 4 + 40 * k with a 2-byte track index, then the 12-character UID, the
      // 14-character track reference and the 11-character pack reference. For k = 1 the index is
      // at 44, the UID at 46, the track at 58 and the pack at 72.
      const std::string uid = chna.substr(6 + 40 * k, 12), track = chna.substr(18 + 40 * k, 14),
                        pack = chna.substr(32 + 40 * k, 11);
      EXPECT_EQ(static_cast<uint8_t>(chna[4 + 40 * k]), k + 1);
      EXPECT_NE(uids.find("UID=\"" + uid + "\""), std::string::npos) << uid;
      // This matches the text literally, including attribute order, line breaks and indentation,
      // so a change in how the XML is laid out fails here even if its meaning is the same.
      const std::string entry = "<audioTrackUID UID=\"" + uid + "\" sampleRate=\"48000\" bitDepth=\"24\">\n" +
                                "          <audioTrackFormatIDRef>" + track + "</audioTrackFormatIDRef>\n" +
                                "          <audioPackFormatIDRef>" + pack + "</audioPackFormatIDRef>";
      EXPECT_NE(body["axml"].find(entry), std::string::npos) << entry;
    }
    const std::string objects =
        shell("xmllint --xpath 'count(//*[local-name()=\"audioObject\"])' '" + xmlPath + "'");
    // One audioObject is expected beyond the table's number: 1 for 5.1 and 7.1, and 5 for 7.1.4.
    EXPECT_EQ(trimmed(objects), std::to_string(1 + c.objects));
    EXPECT_NE(body["axml"].find("<integratedLoudness>"), std::string::npos);

    // Samples: ffmpeg reads what our reader reads; in the WAV's channel order they are the WAV's.
    const Audio ours = readFile(adm);
    const std::string decoded = at(std::string("adm") + c.layout + "-ffmpeg.wav");
    shell("ffmpeg -v error -y -i '" + adm + "' -c:a pcm_f64le '" + decoded + "'");
    expectSameSamples(readFile(decoded), ours, std::string(c.layout) + " through ffmpeg");
    Audio reordered = ours;
    // From 8 channels on, the ADM file and the WAV hold channels 4-5 and 6-7 in opposite order, so
    // the two pairs are swapped before comparing. The 5.1 bed needs no swap, and the last four
    // channels of 7.1.4 stay in place.
    if (c.channels >= 8) std::swap_ranges(reordered.channels.begin() + 4, reordered.channels.begin() + 6,
                                          reordered.channels.begin() + 6);
    expectSameSamples(reordered, readFile(wav), std::string(c.layout) + " against the WAV");
  }
}

TEST_F(Writers, AdmRefusals) {
  writeText("bed.json", bedGraph("5.1", 4800));
  writeText("g.json", stereoGraph(4800));
  // The first argument is the graph's file name and the others are passed on as options. Each row
  // breaks one rule and keeps the others, so the message can't come from a different refusal.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"g.json", "--bits", "24"}, "an ADM BWF holds an immersive bed (5.1, 7.1 or 7.1.4): export a stereo mix as WAV or BWF"},
      {{"bed.json", "--bits", "16"}, "an ADM BWF is written as 24-bit PCM"},
      {{"bed.json", "--bits", "24", "--rate", "44100"}, "an ADM BWF is written at 48 or 96 kHz: set the file's rate to 48 kHz"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{at(c.args[0]), at("o.wav"), "--format", "adm"};
    // The graph name is skipped because at() has already made it a path; the row's options then
    // follow --format adm.
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const RenderRun run = render(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(text(run.last(), "error"), c.error);
  }
}

}  // namespace
}  // namespace zent::engine::test
