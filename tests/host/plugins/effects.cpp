// "Zent Test Plugins": stereo effects that delay, crash, hang, make NaN,
// echo MIDI notes an octave up, and offer ARA clip access (ara_plugin.cpp).
#include <time.h>

#include <csignal>
#include <limits>

#include "tests/host/plugins/kit.h"

namespace {

using zent::testplugin::Plugin;

// Unity gain, 64 frames late.
class Delay : public Plugin {
 public:
  using Plugin::Plugin;
  // Both the ring length and the latency told to the host, so the two cannot drift apart.
  static constexpr uint32_t kDelay = 64;
  uint32_t latency() override { return kDelay; }
  void processAudio(const clap_process_t* process) override {
    const clap_audio_buffer_t& in = process->audio_inputs[0];
    const clap_audio_buffer_t& out = process->audio_outputs[0];
    for (uint32_t n = 0; n < process->frames_count; ++n) {
      for (uint32_t c = 0; c < 2; ++c) {
        // Read before the output is written, so the delay also works when input and output share a
        // buffer. Going through double lets either side be 32 or 64 bits wide.
        const double x = in.data64 ? in.data64[c][n] : in.data32[c][n];
        // The slot holds what was stored 64 frames ago and is then overwritten: a sample stored at
        // frame 10 comes out at frame 74. The first 64 frames out are the ring's initial zeros.
        const double y = line[c][position];
        line[c][position] = x;
        if (out.data64) {
          out.data64[c][n] = y;
        } else {
          out.data32[c][n] = float(y);
        }
      }
      position = (position + 1) % kDelay;
    }
  }
  double line[2][kDelay] = {};
  uint32_t position = 0;
};

// Passes its input; once 24,000 frames went through, the next call faults.
constexpr uint64_t kFaultAfter = 24000;

class Crash : public Plugin {
 public:
  using Plugin::Plugin;
  void processAudio(const clap_process_t* process) override {
    // The count is checked only as a call begins: with 512-frame blocks, 47 calls make 24,064
    // frames and the 48th raises.
    if (framesDone >= kFaultAfter) std::raise(SIGSEGV);
    Plugin::processAudio(process);
  }
};

class Hang : public Plugin {
 public:
  using Plugin::Plugin;
  void processAudio(const clap_process_t* process) override {
    if (framesDone >= kFaultAfter && !hung) {
      // Set so that only one call stalls; later calls are still past kFaultAfter but pass audio
      // without a pause.
      hung = true;
      const timespec pause = {3, 0};
      nanosleep(&pause, nullptr);
    }
    Plugin::processAudio(process);
  }
  bool hung = false;
};

class Nan : public Plugin {
 public:
  using Plugin::Plugin;
  void processAudio(const clap_process_t* process) override {
    // Any value times NaN is NaN, so even silent input gives NaN output.
    copyScaled(process, 0, process->frames_count, std::numeric_limits<double>::quiet_NaN());
  }
};

// Each MIDI note comes back 12 semitones up.
class Midi : public Plugin {
 public:
  using Plugin::Plugin;
  void processAudio(const clap_process_t* process) override {
    Plugin::processAudio(process);
    const uint32_t count = process->in_events->size(process->in_events);
    for (uint32_t k = 0; k < count; ++k) {
      const clap_event_header_t* event = process->in_events->get(process->in_events, k);
      if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_MIDI) continue;
      clap_event_midi_t echo = *reinterpret_cast<const clap_event_midi_t*>(event);
      const uint8_t status = echo.data[0] & 0xF0;
      // Masking off the channel leaves note-off (0x80) or note-on (0x90); both are shifted so a
      // raised note also gets its raised release. Keys above 115 are skipped, since 115 + 12 = 127
      // is the highest MIDI key.
      if ((status != 0x80 && status != 0x90) || echo.data[1] > 115) continue;
      echo.data[1] = uint8_t(echo.data[1] + 12);
      // The copied header keeps the input event's time, so the echo falls on the same frame.
      process->out_events->try_push(process->out_events, &echo.header);
    }
  }
  const void* extension(const char* id) override;
};


const void* Midi::extension(const char* id) {
  if (!std::strcmp(id, CLAP_EXT_NOTE_PORTS)) {
    return &zent::testplugin::kNotePorts<CLAP_NOTE_DIALECT_MIDI, CLAP_NOTE_DIALECT_MIDI>;
  }
  return Plugin::extension(id);
}

}  // namespace

// In ara_plugin.cpp.
zent::testplugin::Plugin* makeAraPlugin(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor);

namespace {

const char* const kEffect[] = {"audio-effect", "stereo", nullptr};
const char* const kNoteEffect[] = {"note-effect", "audio-effect", nullptr};

using zent::testplugin::describe;
using zent::testplugin::make;

}  // namespace

const zent::testplugin::Entry kPlugins[] = {
    {describe("zent.test.delay", "Zent Test Delay", kEffect), make<Delay>},
    {describe("zent.test.crash", "Zent Test Crash", kEffect), make<Crash>},
    {describe("zent.test.hang", "Zent Test Hang", kEffect), make<Hang>},
    {describe("zent.test.nan", "Zent Test NaN", kEffect), make<Nan>},
    {describe("zent.test.midi", "Zent Test MIDI", kNoteEffect), make<Midi>},
    {describe("zent.test.ara", "Zent Test ARA", kEffect), makeAraPlugin},
};
// Must equal the number of rows in kPlugins: the factory uses it as the bound for listing and for
// lookup by id.
const uint32_t kPluginCount = 6;
