// A small framework for the host's test plug-ins: one class per plug-in
// with stereo 64-bit capable ports, the C glue around it, and a factory and
// entry built from a table of descriptors. Each .clap file defines
// `kPlugins` and `kPluginCount`; the entry's version and the factory's
// completeness can be changed by a file for its fault.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/formats/clap/clap_abi.h"

namespace zent::testplugin {

class Plugin {
 public:
  Plugin(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor);
  virtual ~Plugin() = default;

  virtual bool init() { return true; }
  virtual bool activate(double rate, uint32_t maxFrames);
  virtual void processAudio(const clap_process_t* process);
  virtual uint32_t latency() { return 0; }
  virtual const void* extension(const char* id);
  virtual void onMainThread() {}

  const clap_plugin_t* record() const { return &plugin; }

  // Copies input to output, frames [from, to), scaled by `gain`.
  void copyScaled(const clap_process_t* process, uint32_t from, uint32_t to, double gain);
  void log(int32_t severity, const char* text);
  const void* hostExtension(const char* id) const { return host->get_extension(host, id); }

  const clap_host_t* host;
  double sampleRate = 0.0;
  uint64_t framesDone = 0;

 private:
  clap_plugin_t plugin;
};

struct Entry {
  clap_plugin_descriptor_t descriptor;
  Plugin* (*make)(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor);
};

template <typename T>
Plugin* make(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor) {
  return new T(host, descriptor);
}

// One note port (in and out) of the given dialects.
template <uint32_t kSupported, uint32_t kPreferred>
inline const clap_plugin_note_ports_t kNotePorts = {
    [](const clap_plugin_t*, bool) -> uint32_t { return 1; },
    [](const clap_plugin_t*, uint32_t index, bool, clap_note_port_info_t* info) {
      if (index != 0) return false;
      info->id = 0;
      info->supported_dialects = kSupported;
      info->preferred_dialect = kPreferred;
      std::snprintf(info->name, sizeof info->name, "Notes");
      return true;
    },
};

// A descriptor with the fields the host reads.
constexpr clap_plugin_descriptor_t describe(const char* id, const char* name, const char* const* features) {
  return {{1, 2, 0}, id, name, "zent", "", "", "", "1.0.1", "", features};
}

}  // namespace zent::testplugin

// Defined by each .clap file.
extern const zent::testplugin::Entry kPlugins[];
extern const uint32_t kPluginCount;
