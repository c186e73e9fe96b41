/*
 * Answers questions about a delivery format from the shared table: its name by index, its index by
 * name, and whether it is PCM or lossy.
 */
#include "engine/delivery/delivery_formats.h"

namespace zent::engine {
namespace {

bool inTable(int32_t index) { return index >= 0 && index < kDeliveryFormatCount; }

}  // namespace

const char* formatName(int32_t index) { return inTable(index) ? kDeliveryFormats[index].name : "wav"; }

// Matches the exact spelling; an unknown name leaves index unchanged.
bool formatIndex(const std::string& name, int32_t& index) {
  for (const DeliveryFormatRow& row : kDeliveryFormats)
    if (name == row.name) {
      index = row.format;
      return true;
    }
  return false;
}

bool isPcmFormat(int32_t index) { return inTable(index) && kDeliveryFormats[index].pcm; }

bool isLossyFormat(int32_t index) { return inTable(index) && !kDeliveryFormats[index].pcm; }

}  // namespace zent::engine
