#include "engine/delivery/delivery_formats.h"

namespace zent::engine {
namespace {

struct FormatRow {
  const char* name;
  const char* extension;
  bool pcm;
};

const FormatRow kFormats[] = {
    {"wav", "wav", true},  {"bwf", "wav", true},  {"aiff", "aif", true}, {"flac", "flac", true},
    {"mp3", "mp3", false}, {"aac", "m4a", false}, {"adm", "wav", true},
};
constexpr int32_t kFormatCount = static_cast<int32_t>(sizeof kFormats / sizeof kFormats[0]);

bool inTable(int32_t index) { return index >= 0 && index < kFormatCount; }

}  // namespace

const char* formatName(int32_t index) { return inTable(index) ? kFormats[index].name : "wav"; }

bool formatIndex(const std::string& name, int32_t& index) {
  for (int32_t i = 0; i < kFormatCount; ++i)
    if (name == kFormats[i].name) {
      index = i;
      return true;
    }
  return false;
}

bool isPcmFormat(int32_t index) { return inTable(index) && kFormats[index].pcm; }

const char* formatExtension(int32_t index) { return inTable(index) ? kFormats[index].extension : "wav"; }

}  // namespace zent::engine
