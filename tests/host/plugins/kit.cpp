/*
 * Joins the C interface of CLAP to the virtual methods of Plugin. A host enters through
 * clap_entry, gets the factory, lists the descriptors in kPlugins and has one created by id. The
 * record it receives holds plain callbacks that find their object through plugin_data and pass the
 * call on. The table and its count come from the file each module is built with.
 */
#include "tests/host/plugins/kit.h"

#include <cstdlib>

namespace zent::testplugin {

namespace {

Plugin* self(const clap_plugin_t* plugin) { return static_cast<Plugin*>(plugin->plugin_data); }

uint32_t portCount(const clap_plugin_t*, bool) { return 1; }

bool portInfo(const clap_plugin_t*, uint32_t index, bool isInput, clap_audio_port_info_t* info) {
  if (index != 0) return false;
  // Input and output get different ids, and the missing in-place pair below tells the host not to
  // count on sharing one buffer between them.
  info->id = isInput ? 0 : 1;
  std::snprintf(info->name, sizeof info->name, "%s", isInput ? "In" : "Out");
  info->flags = CLAP_AUDIO_PORT_IS_MAIN | CLAP_AUDIO_PORT_SUPPORTS_64BITS;
  info->channel_count = 2;
  info->port_type = "stereo";
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}

const clap_plugin_audio_ports_t kPorts = {portCount, portInfo};

// Asks the object each time, so a plug-in may change its latency while it lives.
uint32_t latencyOf(const clap_plugin_t* plugin) { return self(plugin)->latency(); }
const clap_plugin_latency_t kLatency = {latencyOf};

}  // namespace

// The record is a member of the object, so the pointer the host holds is valid until destroy
// deletes the object. That delete needs objects made with new, as make does.
Plugin::Plugin(const clap_host_t* clapHost, const clap_plugin_descriptor_t* descriptor) : host(clapHost) {
  plugin.desc = descriptor;
  plugin.plugin_data = this;
  plugin.init = [](const clap_plugin_t* p) { return self(p)->init(); };
  plugin.destroy = [](const clap_plugin_t* p) { delete self(p); };
  plugin.activate = [](const clap_plugin_t* p, double rate, uint32_t, uint32_t maxFrames) {
    return self(p)->activate(rate, maxFrames);
  };
  plugin.deactivate = [](const clap_plugin_t*) {};
  plugin.start_processing = [](const clap_plugin_t*) { return true; };
  plugin.stop_processing = [](const clap_plugin_t*) {};
  plugin.reset = [](const clap_plugin_t*) {};
  plugin.process = [](const clap_plugin_t* p, const clap_process_t* process) {
    self(p)->processAudio(process);
    // Added after the call, so processAudio sees only the frames of earlier calls; zero marks the
    // first one.
    self(p)->framesDone += process->frames_count;
    return clap_process_status(CLAP_PROCESS_CONTINUE);
  };
  plugin.get_extension = [](const clap_plugin_t* p, const char* id) { return self(p)->extension(id); };
  plugin.on_main_thread = [](const clap_plugin_t* p) { self(p)->onMainThread(); };
}

bool Plugin::activate(double rate, uint32_t) {
  sampleRate = rate;
  return true;
}

void Plugin::processAudio(const clap_process_t* process) { copyScaled(process, 0, process->frames_count, 1.0); }

// Overrides should end by calling this, or the plug-in loses its audio ports and latency.
const void* Plugin::extension(const char* id) {
  if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &kPorts;
  if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &kLatency;
  return nullptr;
}

// Always two channels, as portInfo declares. The product is formed in double and narrowed only for
// a 32-bit output; an empty range writes nothing.
void Plugin::copyScaled(const clap_process_t* process, uint32_t from, uint32_t to, double gain) {
  const clap_audio_buffer_t& in = process->audio_inputs[0];
  const clap_audio_buffer_t& out = process->audio_outputs[0];
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t n = from; n < to; ++n) {
      if (out.data64) {
        out.data64[c][n] = (in.data64 ? in.data64[c][n] : double(in.data32[c][n])) * gain;
      } else {
        out.data32[c][n] = float((in.data64 ? in.data64[c][n] : double(in.data32[c][n])) * gain);
      }
    }
  }
}

void Plugin::log(int32_t severity, const char* text) {
  auto logger = static_cast<const clap_host_log_t*>(hostExtension(CLAP_EXT_LOG));
  // A host without the log extension just gets no message.
  if (logger) logger->log(host, severity, text);
}

}  // namespace zent::testplugin

namespace {

#ifndef ZENT_ENTRY_MAJOR
// The guard tests only the major number, so a build that sets it must set the minor one too.
#define ZENT_ENTRY_MAJOR 1
#define ZENT_ENTRY_MINOR 2
#endif

uint32_t pluginCount(const clap_plugin_factory_t*) { return kPluginCount; }

const clap_plugin_descriptor_t* descriptorAt(const clap_plugin_factory_t*, uint32_t index) {
  return index < kPluginCount ? &kPlugins[index].descriptor : nullptr;
}

#ifndef ZENT_NO_CREATE
const clap_plugin_t* createPlugin(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
  for (uint32_t k = 0; k < kPluginCount; ++k) {
    const auto& entry = kPlugins[k];
    // An entry with a null make is listed to the host but cannot be created.
    if (entry.descriptor.id && !std::strcmp(entry.descriptor.id, id) && entry.make) {
      return entry.make(host, &entry.descriptor)->record();
    }
  }
  return nullptr;
}
#endif

#ifdef ZENT_NO_CREATE
const clap_plugin_factory_t kFactory = {pluginCount, descriptorAt, nullptr};
#else
const clap_plugin_factory_t kFactory = {pluginCount, descriptorAt, createPlugin};
#endif

bool entryInit(const char*) { return true; }

void entryDeinit() {
  // Printed on request only, so a test can see from stderr that the host did call deinit.
  if (std::getenv("ZENT_TEST_PLUGIN_SAY_DEINIT")) std::fputs("[zent-test-plugin] deinit\n", stderr);
}

const void* entryFactory(const char* id) { return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? nullptr : &kFactory; }

}  // namespace

// C linkage and default visibility keep the symbol findable under its exact name, which CLAP hosts
// look up.
extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
    {ZENT_ENTRY_MAJOR, ZENT_ENTRY_MINOR, 0}, entryInit, entryDeinit, entryFactory};
