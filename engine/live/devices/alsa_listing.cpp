// The ALSA backend's listing: every PCM the name hints give, probed in each
// direction it names.

#include <algorithm>
#include <cstdlib>

#include "engine/live/devices/alsa_pcm.h"
#include "engine/live/devices/backends.h"
#include "engine/live/devices/device_rules.h"

namespace zent::engine::live {

namespace {

// A hint's value; empty when absent (alsa-lib allocates it, we free it).
std::string hintText(const void* hint, const char* id) {
  char* value = snd_device_name_get_hint(hint, id);
  if (!value) return {};
  std::string text = value;
  std::free(value);
  return text;
}

void addFormats(const std::vector<int>& formats, std::vector<std::string>& names) {
  for (const int format : probeFormats()) {
    const bool accepted = std::find(formats.begin(), formats.end(), format) != formats.end();
    const std::string name = sampleFormatName(format);
    if (accepted && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
}

// Fills the part of the record one direction gives; true when it opened.
bool probeDirection(DeviceInfo& info, snd_pcm_stream_t stream, bool& busy) {
  AlsaRanges ranges;
  const int result = probeAlsaPcm(info.id, stream, ranges);
  if (result == -EBUSY) busy = true;
  if (result < 0) return false;
  (stream == SND_PCM_STREAM_PLAYBACK ? info.outputs : info.inputs) = static_cast<int32_t>(ranges.maxChannels);
  for (const int32_t rate : standardRatesIn({{static_cast<double>(ranges.minRate), static_cast<double>(ranges.maxRate)}})) {
    if (std::find(info.rates.begin(), info.rates.end(), rate) == info.rates.end()) info.rates.push_back(rate);
  }
  std::sort(info.rates.begin(), info.rates.end());
  if (info.minBlock == 0 || ranges.minPeriod > info.minBlock) info.minBlock = ranges.minPeriod;
  if (info.maxBlock == 0 || ranges.maxPeriod < info.maxBlock) info.maxBlock = ranges.maxPeriod;
  addFormats(ranges.formats, info.formats);
  return true;
}

// Calls `visit` with each PCM hint's name and description until it returns
// false.
template <typename Visit>
void eachHint(Visit visit) {
  quietAlsa();
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return;
  for (void** hint = hints; *hint; ++hint) {
    const std::string id = hintText(*hint, "NAME");
    if (!id.empty() && !visit(id, hintText(*hint, "DESC"), hintText(*hint, "IOID"))) break;
  }
  snd_device_name_free_hint(hints);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::string alsaPcmName(const std::string& id) {
  std::string name;
  eachHint([&](const std::string& hintId, const std::string& description, const std::string&) {
    if (hintId != id) return true;
    name = firstLine(description);
    return false;
  });
  return name.empty() ? id : name;
}

std::vector<DeviceInfo> listAlsaDevices(std::string&) {
  std::vector<DeviceInfo> devices;
  eachHint([&](const std::string& id, const std::string& description, const std::string& directions) {
    DeviceInfo info;
    info.backend = "alsa";
    info.id = id;
    info.name = firstLine(description);
    if (info.name.empty()) info.name = info.id;
    bool busy = false;  // directions empty: both
    const bool plays = directions != "Input" && probeDirection(info, SND_PCM_STREAM_PLAYBACK, busy);
    const bool records = directions != "Output" && probeDirection(info, SND_PCM_STREAM_CAPTURE, busy);
    if (!plays && !records && !busy) return true;
    if (info.minBlock > info.maxBlock) info.minBlock = info.maxBlock;
    info.blocks = blockSizesIn(info.minBlock, info.maxBlock);
    info.defaultOutput = plays && info.id == "default";
    info.defaultInput = records && info.id == "default";
    info.transport = linuxTransport(info.id + " " + info.name);
    if (busy) info.note = "in use by another program";
    devices.push_back(std::move(info));
    return true;
  });
  return devices;
}

}  // namespace zent::engine::live
