// "Zent Test Probe": keeps what the host hands its process call where a
// test in the same process can read it, and pushes the output events the
// test asks for (probe_state.h). Its note port takes CLAP notes and MIDI,
// preferring CLAP notes.
#include "tests/host/plugins/kit.h"
#include "tests/host/plugins/probe_state.h"

namespace {

using zent::testplugin::Plugin;
using zent::testplugin::ProbeState;

ProbeState probe;

class Probe : public Plugin {
 public:
  using Plugin::Plugin;
  void processAudio(const clap_process_t* process) override {
    Plugin::processAudio(process);
    probe.transport = *process->transport;
    probe.eventCount = process->in_events->size(process->in_events);
    for (uint32_t k = 0; k < probe.eventCount && k < 16; ++k) {
      const clap_event_header_t* event = process->in_events->get(process->in_events, k);
      std::memcpy(probe.events[k].bytes, event, event->size);
    }
    for (uint32_t k = 0; k < probe.pushCount; ++k) {
      probe.pushed[k] = process->out_events->try_push(
          process->out_events, reinterpret_cast<const clap_event_header_t*>(probe.push[k].bytes));
    }
    probe.pushCount = 0;
  }
  const void* extension(const char* id) override;
};


const void* Probe::extension(const char* id) {
  if (!std::strcmp(id, CLAP_EXT_NOTE_PORTS)) {
    return &zent::testplugin::kNotePorts<CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI, CLAP_NOTE_DIALECT_CLAP>;
  }
  return Plugin::extension(id);
}

const char* const kFeatures[] = {"instrument", nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) ProbeState* zent_probe_state() { return &probe; }

const zent::testplugin::Entry kPlugins[] = {
    {zent::testplugin::describe("zent.test.probe", "Zent Test Probe", kFeatures), zent::testplugin::make<Probe>},
};
const uint32_t kPluginCount = 1;
