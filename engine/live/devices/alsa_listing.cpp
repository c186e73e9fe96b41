// The ALSA backend's listing: every PCM the name hints give, probed in each
// direction it names.

#include <algorithm>
#include <cstdlib>

#include "engine/live/devices/alsa_pcm.h"
#include "engine/live/devices/backends.h"
#include "engine/live/devices/device_rules.h"

namespace zent::engine::live {

namespace {

constexpr const char* kPipeWireNote =
    "PipeWire's plug-in: its limits, not the server's; the server converts a stream at another rate to its own, "
    "which ALSA does not tell";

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
// Adds the one rate it runs at to onlyRates (0 when it offers more).
bool probeDirection(DeviceInfo& info, snd_pcm_stream_t stream, bool& busy, std::vector<int32_t>& onlyRates) {
  AlsaRanges ranges;
  const int result = probeAlsaPcm(info.id, stream, ranges);
  if (result == -EBUSY) busy = true;
  if (result < 0) return false;
  (stream == SND_PCM_STREAM_PLAYBACK ? info.outputs : info.inputs) = static_cast<int32_t>(ranges.maxChannels);
  for (const int32_t rate : standardRatesIn({{static_cast<double>(ranges.minRate), static_cast<double>(ranges.maxRate)}})) {
    if (std::find(info.rates.begin(), info.rates.end(), rate) == info.rates.end()) info.rates.push_back(rate);
  }
  std::sort(info.rates.begin(), info.rates.end());
  onlyRates.push_back(ranges.minRate == ranges.maxRate ? static_cast<int32_t>(ranges.minRate) : 0);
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
  const QuietStandardError quiet;
  eachHint([&](const std::string& id, const std::string& description, const std::string& directions) {
    DeviceInfo info;
    info.backend = "alsa";
    info.id = id;
    info.name = firstLine(description);
    if (info.name.empty()) info.name = info.id;
    bool busy = false;  // directions empty: both
    std::vector<int32_t> onlyRates;
    const bool plays = directions != "Input" && probeDirection(info, SND_PCM_STREAM_PLAYBACK, busy, onlyRates);
    const bool records = directions != "Output" && probeDirection(info, SND_PCM_STREAM_CAPTURE, busy, onlyRates);
    if (!plays && !records && !busy) return true;
    // A PCM that runs at one rate only runs at that one: a sound server's
    // (JACK's plug-in offers its server's rate and no other) or a mixer's.
    if (!onlyRates.empty() &&
        std::all_of(onlyRates.begin(), onlyRates.end(), [&](int32_t rate) { return rate == onlyRates[0]; })) {
      info.currentRate = onlyRates[0];
    }
    if (info.minBlock > info.maxBlock) info.minBlock = info.maxBlock;
    info.blocks = blockSizesIn(info.minBlock, info.maxBlock);
    info.defaultOutput = plays && info.id == "default";
    info.defaultInput = records && info.id == "default";
    info.transport = linuxTransport(info.id + " " + info.name);
    if (busy) info.note = "in use by another program";
    if (alsaPcmType(info.id) == "pipewire") {
      // Its plug-in opens at any rate, format and up to 64 channels and the
      // server converts the stream to its own rate, which ALSA does not say.
      if (!info.note.empty()) info.note += "; ";
      info.note += kPipeWireNote;
    }
    devices.push_back(std::move(info));
    return true;
  });
  return devices;
}

}  // namespace zent::engine::live
