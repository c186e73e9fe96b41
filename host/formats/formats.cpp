/*
 * Collects the plug-in formats this host offers, looks one up by name, and hands reported plug-in
 * descriptions to the one sink set for the whole process.
 */
#include <strings.h>

#include <utility>

#include "host/formats/au/au_format.h"
#include "host/formats/clap/clap_module.h"
#include "host/formats/format.h"
#include "host/formats/vst3/vst3_module.h"

namespace zent::host {

namespace {

std::function<void(const PluginDescription&)> scanSink;

}  // namespace

std::vector<std::unique_ptr<Format>> makeFormats() {
  std::vector<std::unique_ptr<Format>> formats;
  formats.push_back(makeClapFormat());
  formats.push_back(vst3::makeVst3Format());
  formats.push_back(au::makeAuFormat());
  return formats;
}

// The returned pointer is borrowed from `formats` and ends with it; null means no name matched.
Format* formatNamed(const std::vector<std::unique_ptr<Format>>& formats, const std::string& name, bool anyCase) {
  for (const auto& offered : formats) {
    const char* own = offered->name();
    if (anyCase ? strcasecmp(name.c_str(), own) == 0 : name == own) return offered.get();
  }
  return nullptr;
}

void setScanSink(std::function<void(const PluginDescription&)> sink) { scanSink = std::move(sink); }

void reportScannedPlugin(const PluginDescription& description) {
  // Calling an empty std::function throws, so a report without a sink is dropped here.
  if (scanSink) scanSink(description);
}

}  // namespace zent::host
