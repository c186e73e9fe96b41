// "Zent Test Gain": output = input x gain, one parameter (id 1, 0 to 2,
// default 0.5) applied from its event's frame on, state = the gain as a
// little-endian double. A state given a second double after the gain takes
// that many seconds to load, for tests of the order frames take effect in.
#include <cmath>
#include <ctime>

#include "tests/host/plugins/kit.h"

namespace {

using zent::testplugin::Plugin;

constexpr clap_id kGainId = 1;

class Gain : public Plugin {
 public:
  using Plugin::Plugin;

  // Renders the block in pieces split at the events. With 512 frames, gain 0.5 and a change to 1.5
  // at frame 100, frames 0 to 99 are scaled by 0.5 and 100 to 511 by 1.5. Events on the same frame
  // give empty pieces, so the last one wins.
  void processAudio(const clap_process_t* process) override {
    const uint32_t frames = process->frames_count;
    const uint32_t count = process->in_events->size(process->in_events);
    uint32_t from = 0;
    for (uint32_t k = 0; k < count; ++k) {
      const clap_event_header_t* event = process->in_events->get(process->in_events, k);
      // Clamped so that a late event cannot make copyScaled run past the buffers; its value then
      // counts from the next block.
      const uint32_t at = event->time < frames ? event->time : frames;
      copyScaled(process, from, at, gain);
      from = at;
      apply(event);
    }
    copyScaled(process, from, frames, gain);
  }

  // Shared by processAudio and the parameter flush, which has no audio and so ignores event times.
  void apply(const clap_event_header_t* event) {
    if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_PARAM_VALUE) return;
    auto change = reinterpret_cast<const clap_event_param_value_t*>(event);
    if (change->param_id == kGainId) gain = change->value;
  }

  const void* extension(const char* id) override;

  double gain = 0.5;
};

// plugin_data holds the Plugin pointer stored by the base constructor; the cast relies on Plugin
// being Gain's only base, at the same address.
Gain* self(const clap_plugin_t* plugin) { return static_cast<Gain*>(plugin->plugin_data); }

// The order of the functions is fixed by the CLAP struct: count, info, value, value to text, text
// to value, flush. Turning text into a value is declined.
const clap_plugin_params_t kParams = {
    [](const clap_plugin_t*) -> uint32_t { return 1; },
    [](const clap_plugin_t*, uint32_t index, clap_param_info_t* info) {
      if (index != 0) return false;
      info->id = kGainId;
      info->flags = CLAP_PARAM_IS_AUTOMATABLE;
      info->cookie = nullptr;
      std::snprintf(info->name, sizeof info->name, "Gain");
      info->module[0] = 0;
      info->min_value = 0.0;
      info->max_value = 2.0;
      // Must match the initial value of Gain::gain, or a new instance would differ from its stated
      // default.
      info->default_value = 0.5;
      return true;
    },
    [](const clap_plugin_t* p, clap_id id, double* value) {
      if (id != kGainId) return false;
      *value = self(p)->gain;
      return true;
    },
    [](const clap_plugin_t*, clap_id id, double value, char* text, uint32_t capacity) {
      if (id != kGainId) return false;
      std::snprintf(text, capacity, "%.2f", value);
      return true;
    },
    [](const clap_plugin_t*, clap_id, const char*, double*) { return false; },
    [](const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t*) {
      const uint32_t count = in->size(in);
      for (uint32_t k = 0; k < count; ++k) self(p)->apply(in->get(in, k));
    },
};

const clap_plugin_state_t kState = {
    [](const clap_plugin_t* p, const clap_ostream_t* stream) {
      uint8_t bytes[8];
      std::memcpy(bytes, &self(p)->gain, 8);
      return stream->write(stream, bytes, 8) == 8;
    },
    [](const clap_plugin_t* p, const clap_istream_t* stream) {
      uint8_t bytes[8];
      // A short read fails before gain is touched, so the old value stays.
      if (stream->read(stream, bytes, 8) != 8) return false;
      std::memcpy(&self(p)->gain, bytes, 8);
      double seconds = 0.0;
      // A state written by the save function above ends after 8 bytes, so this read comes up short
      // and nothing waits. Only values between 0 and 10 seconds count; 2.5 becomes 2 s and
      // 500,000,000 ns.
      if (stream->read(stream, &seconds, 8) == 8 && seconds > 0.0 && seconds < 10.0) {
        const timespec pause = {time_t(seconds), long(std::fmod(seconds, 1.0) * 1e9)};
        nanosleep(&pause, nullptr);
      }
      return true;
    },
};

const void* Gain::extension(const char* id) {
  if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &kParams;
  if (!std::strcmp(id, CLAP_EXT_STATE)) return &kState;
  return Plugin::extension(id);
}

const char* const kFeatures[] = {"audio-effect", "stereo", nullptr};

}  // namespace

const zent::testplugin::Entry kPlugins[] = {
    {zent::testplugin::describe("zent.test.gain", "Zent Test Gain", kFeatures), zent::testplugin::make<Gain>},
};
const uint32_t kPluginCount = 1;
