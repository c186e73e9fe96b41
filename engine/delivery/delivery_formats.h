// The delivery formats: one table of every format a delivery may name, with
// its index, name and whether it is PCM or lossy. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

namespace zent::engine {

// Delivery formats, by index: each is the index of its row below, and the
// last enumerator counts the rows.
enum DeliveryFormat : int32_t { kWav, kBwf, kAiff, kFlac, kMp3, kAac, kAdm, kDeliveryFormatCount };

struct DeliveryFormatRow {
  DeliveryFormat format;
  const char* name;  // the word of the deliveries list, the messages and the version line
  bool pcm;          // false: lossy, written by writeLossy (lossy.h)
};

// The format table, in index order; the version line lists the formats a
// build writes in this order.
inline constexpr DeliveryFormatRow kDeliveryFormats[] = {
    {kWav, "wav", true},  {kBwf, "bwf", true},  {kAiff, "aiff", true}, {kFlac, "flac", true},
    {kMp3, "mp3", false}, {kAac, "aac", false}, {kAdm, "adm", true},
};

constexpr bool formatRowsInIndexOrder() {
  for (int32_t i = 0; i < kDeliveryFormatCount; ++i)
    if (kDeliveryFormats[i].format != i) return false;
  return true;
}
static_assert(std::size(kDeliveryFormats) == kDeliveryFormatCount && formatRowsInIndexOrder(),
              "every delivery format has its row, at its index");

// Read from the table; an index outside it reads as "wav", neither PCM
// nor lossy.
const char* formatName(int32_t index);
bool formatIndex(const std::string& name, int32_t& index);
bool isPcmFormat(int32_t index);
bool isLossyFormat(int32_t index);

}  // namespace zent::engine
