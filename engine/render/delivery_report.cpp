// The format table and the delivery object of the result lines.
#include <cstdio>

#include "engine/render/delivery.h"
#include "shared/json/json_write.h"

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

const char* boolText(bool b) { return b ? "true" : "false"; }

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

std::string deliveryReportJson(const Delivery& d) {
  std::string out = "{\"gainDb\":" + jsonNumber(d.gainDb) + ",\"limited\":" + boolText(d.limited) +
                    ",\"reductionDb\":" + jsonNumber(d.reductionDb) + ",\"trimDb\":" + jsonNumber(d.trimDb) +
                    ",\"over\":" + boolText(d.over) + ",\"convertedFrom\":" + std::to_string(d.convertedFrom) +
                    ",\"target\":";
  if (!d.targetSet) return out + "null}";
  return out + "{\"lufs\":" + jsonNumber(d.target) + ",\"status\":" + jsonQuote(d.status) +
         ",\"passes\":" + std::to_string(d.passes) + ",\"driveDb\":" + jsonNumber(d.driveDb) + "}}";
}

}  // namespace zent::engine
