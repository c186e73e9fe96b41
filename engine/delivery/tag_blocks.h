// The tag blocks built from a delivery's TagSet and encoder text, each a
// self-contained byte string or list that a writer embeds unchanged:
//   buildId3v2Tag        ID3v2.4 tag ("id3 " chunk of WAV/BWF, AIFF "ID3 ")
//   buildInfoList        RIFF "LIST" chunk of type "INFO" (WAV/BWF)
//   buildVorbisComments  (name, value) pairs for FLAC
// (the "bext" chunk is bext_chunk.h). Every block writes its items in the
// order of one tag table; a block with no item is empty, even when the
// encoder text is set. Pure; any thread.
//
// Failure sentences (buildId3v2Tag only):
//   "the tags are too long for an ID3v2 tag (256 MB at most): shorten the lyrics"
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/delivery/tag_set.h"

namespace zent::engine {

using VorbisComments = std::vector<std::pair<std::string, std::string>>;  // (name, value), in order

// False when a frame or the whole tag would reach 2^28 bytes, which the
// sync-safe sizes cannot say.
bool buildId3v2Tag(const TagSet& tags, const std::string& encoderText, std::vector<uint8_t>& out,
                   std::string& error);
std::vector<uint8_t> buildInfoList(const TagSet& tags, const std::string& encoderText);
VorbisComments buildVorbisComments(const TagSet& tags, const std::string& encoderText);

// Where each release text of a TagSet goes, as the reference lists it: its
// ID3v2 frame, Vorbis comment and RIFF INFO item (null: not written there).
struct TagPlace {
  std::string TagSet::*member;
  const char* id3;
  const char* vorbis;
  const char* info;
};
std::vector<TagPlace> tagPlaces();

// The tag as a RIFF "id3 " chunk, pad byte included.
std::vector<uint8_t> id3Chunk(const std::vector<uint8_t>& tag);

void appendSyncSafe32(std::vector<uint8_t>& out, uint32_t value);
void appendInfoItem(std::vector<uint8_t>& out, const char* id, const std::string& text);

}  // namespace zent::engine
