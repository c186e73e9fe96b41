// libFuzzer target: a tags file's text through parseTags (what readTags
// parses once the file is read), then the tags it gives through the blocks
// every writer embeds. Tags read must hold texts without a NUL that are
// well-formed UTF-8 (checked by a decoder of this file's own, RFC 3629: no
// overlong form, no surrogate, nothing past U+10FFFF), timed lyric times
// from 0 to 2^32 - 1 ms and an originator; a refusal has a sentence. The
// ID3v2 tag must be sized by its own head and frames, the RIFF INFO list by
// its own head and items, and every Vorbis comment must have a name and a
// value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/delivery/tag_blocks.h"
#include "engine/render/tags_file.h"

namespace {

using zent::engine::TagSet;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "tags_file_fuzz: %s\n", what);
    std::abort();
  }
}

bool wellFormed(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned lead = s[i];
    size_t length = 0;
    uint32_t code = 0, least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (s[i + k] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void checkText(const std::string& text, const char* what) {
  check(text.find('\0') == std::string::npos, what);
  check(wellFormed(text), what);
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Four sync-safe bytes (seven bits each); false when a byte has its top bit.
bool syncSafe(const std::vector<uint8_t>& b, size_t at, uint32_t& value) {
  value = 0;
  for (size_t k = 0; k < 4; ++k) {
    if (b[at + k] & 0x80) return false;
    value = value << 7 | b[at + k];
  }
  return true;
}

bool fourCC(const std::vector<uint8_t>& b, size_t at) {
  for (size_t k = 0; k < 4; ++k) {
    const uint8_t c = b[at + k];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void checkId3(const TagSet& tags) {
  std::vector<uint8_t> tag;
  std::string error;
  if (!zent::engine::buildId3v2Tag(tags, "zent fuzz", tag, error)) {
    check(!error.empty(), "an ID3v2 tag failed without a sentence");
    return;
  }
  const bool any = zent::engine::hasTags(tags);
  check(tag.empty() != any, "an ID3v2 tag does not follow the tags it holds");
  if (tag.empty()) return;
  check(tag.size() >= 10 && tag[0] == 'I' && tag[1] == 'D' && tag[2] == '3' && tag[3] == 4, "no ID3v2.4 head");
  uint32_t size = 0;
  check(syncSafe(tag, 6, size) && size == tag.size() - 10, "the ID3v2 head's size is not the tag's");
  size_t at = 10;
  while (at < tag.size()) {
    check(tag.size() - at >= 10 && fourCC(tag, at), "an ID3v2 frame has no head");
    uint32_t frame = 0;
    check(syncSafe(tag, at + 4, frame) && frame >= 1 && frame <= tag.size() - at - 10,
          "an ID3v2 frame's size runs past the tag");
    check(tag[at + 10] == 3, "an ID3v2 frame is not marked UTF-8");
    at += 10 + frame;
  }
}

void checkInfo(const TagSet& tags) {
  const std::vector<uint8_t> list = zent::engine::buildInfoList(tags, "zent fuzz");
  if (list.empty()) return;
  check(list.size() >= 12 && list.size() % 2 == 0 && le32(list, 4) == list.size() - 8, "the INFO list's size is wrong");
  check(be32(list, 0) == 0x4C495354 && be32(list, 8) == 0x494E464F, "no LIST INFO head");
  size_t at = 12;
  while (at < list.size()) {
    check(list.size() - at >= 8 && fourCC(list, at), "an INFO item has no head");
    const uint32_t size = le32(list, at + 4);
    const size_t padded = size + (size & 1u);
    check(size >= 1 && padded <= list.size() - at - 8, "an INFO item's size runs past the list");
    check(list[at + 8 + size - 1] == 0, "an INFO item's text does not end with a NUL");
    at += 8 + padded;
  }
}

void checkVorbis(const TagSet& tags) {
  for (const auto& [name, value] : zent::engine::buildVorbisComments(tags, "zent fuzz")) {
    check(!name.empty() && name.find('=') == std::string::npos, "a Vorbis comment has no name");
    check(!value.empty(), "a Vorbis comment has no value");
    checkText(value, "a Vorbis comment's value is not clean UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TagSet tags;
  std::string error;
  if (!zent::engine::parseTags(std::string(reinterpret_cast<const char*>(data), size), tags, error)) {
    check(!error.empty(), "parseTags failed without a sentence");
    return 0;
  }
  check(error.empty(), "parseTags succeeded with a sentence");
  for (const zent::engine::ReleaseField& field : zent::engine::releaseFields()) {
    checkText(tags.*field.member, "a release text is not clean UTF-8");
  }
  checkText(tags.lyrics, "the lyrics are not clean UTF-8");
  for (const zent::engine::TimedLyric& line : tags.timedLyrics) {
    checkText(line.text, "a timed lyric is not clean UTF-8");
    check(line.time >= 0 && line.time <= 4294967295, "a timed lyric's time is out of range");
  }
  const zent::engine::BroadcastTags& b = tags.broadcast;
  for (const std::string* text : {&b.description, &b.originator, &b.originatorReference, &b.date, &b.time}) {
    checkText(*text, "a broadcast text is not clean UTF-8");
  }
  check(!b.originator.empty(), "the broadcast originator is empty");
  checkId3(tags);
  checkInfo(tags);
  checkVorbis(tags);
  return 0;
}
