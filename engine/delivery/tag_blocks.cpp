/*
 * Turns a TagSet and the encoder's text into an ID3v2 tag, a RIFF INFO list or Vorbis comment
 * pairs. The three builders walk the same table of member pointers and skip empty texts, so a new
 * release text needs one row and no new code in the loops. Each works on local buffers and shares
 * only the constant table. The RIFF helpers write little-endian sizes and pad bytes, while the ID3
 * side packs sizes seven bits to a byte.
 */
#include "engine/delivery/tag_blocks.h"

#include "engine/foundations/audio/wav_writer.h"

namespace zent::engine {
namespace {

struct TagRow {
  std::string TagSet::*member;
  const char* id3;
  const char* vorbis;
  const char* info;  // nullptr: not written to INFO
};

// Row order is output order in the three formats. The COMM and track rows get special treatment in
// the builders, by frame id and by member pointer.
const TagRow kTagTable[] = {
    {&TagSet::title, "TIT2", "TITLE", "INAM"},     {&TagSet::artist, "TPE1", "ARTIST", "IART"},
    {&TagSet::album, "TALB", "ALBUM", "IPRD"},     {&TagSet::year, "TDRC", "DATE", "ICRD"},
    {&TagSet::genre, "TCON", "GENRE", "IGNR"},     {&TagSet::track, "TRCK", "TRACKNUMBER", nullptr},
    {&TagSet::isrc, "TSRC", "ISRC", nullptr},      {&TagSet::comment, "COMM", "COMMENT", "ICMT"},
    {&TagSet::copyright, "TCOP", "COPYRIGHT", "ICOP"},
};

// Four bytes of seven bits hold at most 2^28 - 1, so a size equal to this limit is already
// refused.
constexpr uint64_t kSyncSafeLimit = uint64_t{1} << 28;
constexpr uint8_t kUtf8 = 0x03;

// One frame; false when its body cannot be sized.
bool appendId3Frame(std::vector<uint8_t>& tag, const char* id, const std::vector<uint8_t>& body) {
  if (body.size() >= kSyncSafeLimit) return false;
  appendFourCC(tag, id);
  appendSyncSafe32(tag, static_cast<uint32_t>(body.size()));
  // Two flag bytes, both zero, complete the ten-byte frame header: id 4, size 4, flags 2. The size
  // field counts the body alone.
  tag.push_back(0);
  tag.push_back(0);
  tag.insert(tag.end(), body.begin(), body.end());
  return true;
}

// The encoding byte, an optional language and empty description, then the text.
std::vector<uint8_t> textBody(const std::string& text, const char* language = nullptr) {
  std::vector<uint8_t> body;
  body.reserve(5 + text.size());
  body.push_back(kUtf8);
  if (language) {
    // Reads exactly three characters, so a language passed here must have at least that many. The
    // zero after them ends the empty description.
    for (int i = 0; i < 3; ++i) body.push_back(static_cast<uint8_t>(language[i]));
    body.push_back(0);
  }
  body.insert(body.end(), text.begin(), text.end());
  return body;
}

std::vector<uint8_t> syltBody(const std::vector<TimedLyric>& lines) {
  // Encoding, language XXX, time stamps in milliseconds, content type lyrics, then an empty
  // description. Each line follows as its text, a zero byte and a big-endian time.
  std::vector<uint8_t> body{kUtf8, 'X', 'X', 'X', 0x02, 0x01, 0};
  for (const TimedLyric& line : lines) {
    body.insert(body.end(), line.text.begin(), line.text.end());
    body.push_back(0);
    appendBe32(body, static_cast<uint32_t>(line.time));
  }
  return body;
}

}  // namespace

// Writes the highest seven bits first and drops anything above bit 27. For 300 the bytes are 0, 0,
// 2, 44, since 2 * 128 + 44 = 300.
void appendSyncSafe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<uint8_t>((v >> shift) & 0x7F));
}

void appendInfoItem(std::vector<uint8_t>& out, const char* id, const std::string& text) {
  appendFourCC(out, id);
  // The size counts the closing zero but not the pad byte. "ab" has size 3 and one pad byte; "abc"
  // has size 4 and none.
  appendLe32(out, static_cast<uint32_t>(text.size() + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  if ((text.size() + 1) & 1u) out.push_back(0);
}

bool buildId3v2Tag(const TagSet& tags, const std::string& encoderText, std::vector<uint8_t>& out,
                   std::string& error) {
  // Cleared up front, so both a failure and a tag set without texts leave the output empty.
  out.clear();
  std::vector<uint8_t> frames;
  bool fits = true;
  for (const TagRow& row : kTagTable) {
    const std::string& text = tags.*row.member;
    if (text.empty()) continue;
    const bool comment = std::string(row.id3) == "COMM";
    // Once one frame fails, the short circuit keeps later ones from being built.
    fits = fits && appendId3Frame(frames, row.id3, textBody(text, comment ? "eng" : nullptr));
  }
  if (!tags.lyrics.empty()) fits = fits && appendId3Frame(frames, "USLT", textBody(tags.lyrics, "XXX"));
  if (!tags.timedLyrics.empty()) fits = fits && appendId3Frame(frames, "SYLT", syltBody(tags.timedLyrics));
  // Tested before the encoder frame is added, so encoder text alone makes no tag. Without the
  // check of fits, an oversized first frame would pass for an empty tag.
  if (frames.empty() && fits) return true;
  if (!encoderText.empty()) fits = fits && appendId3Frame(frames, "TSSE", textBody(encoderText));
  if (!fits || frames.size() >= kSyncSafeLimit) {
    error = "the tags are too long for an ID3v2 tag (256 MB at most): shorten the lyrics";
    return false;
  }
  out = {'I', 'D', '3', 0x04, 0x00, 0x00};
  appendSyncSafe32(out, static_cast<uint32_t>(frames.size()));
  out.insert(out.end(), frames.begin(), frames.end());
  return true;
}

std::vector<uint8_t> buildInfoList(const TagSet& tags, const std::string& encoderText) {
  std::vector<uint8_t> items;
  for (const TagRow& row : kTagTable)
    if (row.info && !(tags.*row.member).empty()) appendInfoItem(items, row.info, tags.*row.member);
  if (items.empty()) return {};
  if (!encoderText.empty()) appendInfoItem(items, "ISFT", encoderText);
  std::vector<uint8_t> list;
  appendFourCC(list, "LIST");
  // The 4 is the "INFO" type, which RIFF counts as part of the list's data.
  appendLe32(list, static_cast<uint32_t>(4 + items.size()));
  appendFourCC(list, "INFO");
  list.insert(list.end(), items.begin(), items.end());
  return list;
}

VorbisComments buildVorbisComments(const TagSet& tags, const std::string& encoderText) {
  VorbisComments comments;
  for (const TagRow& row : kTagTable) {
    const std::string& text = tags.*row.member;
    if (text.empty()) continue;
    // Only the track text is split. "3/12" gives TRACKNUMBER 3 and TRACKTOTAL 12, "3/" only the
    // number and "/12" only the total; a slash in a title stays in the title.
    const size_t slash = row.member == &TagSet::track ? text.find('/') : std::string::npos;
    if (slash == std::string::npos) {
      comments.emplace_back(row.vorbis, text);
      continue;
    }
    if (slash > 0) comments.emplace_back("TRACKNUMBER", text.substr(0, slash));
    if (slash + 1 < text.size()) comments.emplace_back("TRACKTOTAL", text.substr(slash + 1));
  }
  if (!tags.lyrics.empty()) comments.emplace_back("LYRICS", tags.lyrics);
  if (!encoderText.empty()) comments.emplace_back("ENCODER", encoderText);
  return comments;
}

std::vector<uint8_t> id3Chunk(const std::vector<uint8_t>& tag) {
  std::vector<uint8_t> chunk;
  appendFourCC(chunk, "id3 ");
  appendLe32(chunk, static_cast<uint32_t>(tag.size()));
  chunk.insert(chunk.end(), tag.begin(), tag.end());
  // RIFF chunks start on even offsets; the pad byte is left out of the size written above.
  if (tag.size() & 1u) chunk.push_back(0);
  return chunk;
}

std::vector<TagPlace> tagPlaces() {
  std::vector<TagPlace> places;
  for (const TagRow& row : kTagTable) places.push_back({row.member, row.id3, row.vorbis, row.info});
  return places;
}

}  // namespace zent::engine
