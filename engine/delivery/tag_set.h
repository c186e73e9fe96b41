// A delivery's tags: the release texts, the lyrics and the broadcast
// description, as the tags file gives them (tags_file.h) and the writers of
// every format embed them. Plain data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine {

// The broadcast part of a delivery's tags: the bext chunk of a BWF.
struct BroadcastTags {
  std::string description;
  std::string originator = "Rero Rodadu";
  std::string originatorReference;
  std::string date;  // "yyyy-mm-dd"; empty: the encode time's local date
  std::string time;  // "hh:mm:ss"; empty: the encode time's local time
  uint64_t timeReference = 0;
};

// One line of timed lyrics: whole milliseconds from the start.
struct TimedLyric {
  int64_t time = 0;
  std::string text;
};

// A delivery's tags (read by readTags, tags_file.h); the defaults when the
// delivery names no tags file. Texts are the file's UTF-8 bytes.
struct TagSet {
  std::string title;
  std::string artist;
  std::string album;
  std::string year;
  std::string genre;
  std::string track;  // a number, or a number, "/" and the total
  std::string isrc;
  std::string comment;
  std::string copyright;
  std::string lyrics;
  std::vector<TimedLyric> timedLyrics;
  BroadcastTags broadcast;
};

}  // namespace zent::engine
