/*
 * Finds a format by name in the caller's list and passes scanned descriptions to one process-wide
 * callback.
 */
#include "host/formats/format.h"

#include <strings.h>

#include <utility>

namespace zent::host {

namespace {

// Empty until set; installing an empty function turns reporting off again.
std::function<void(const PluginDescription&)> scanSink;

}  // namespace

// The first match wins, and the list keeps ownership.
Format* formatNamed(const std::vector<std::unique_ptr<Format>>& formats, const std::string& name, bool anyCase) {
  for (const auto& offered : formats) {
    const char* own = offered->name();
    if (anyCase ? strcasecmp(name.c_str(), own) == 0 : name == own) return offered.get();
  }
  return nullptr;
}

void setScanSink(std::function<void(const PluginDescription&)> sink) { scanSink = std::move(sink); }

void reportScannedPlugin(const PluginDescription& description) {
  if (scanSink) scanSink(description);
}

}  // namespace zent::host
