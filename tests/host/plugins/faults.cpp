// Plug-ins that misbehave, and descriptors that exercise the scan's rules.
// Built into several files: as it is, with an entry of CLAP 0.9
// (ZENT_ENTRY_MAJOR 0), with a factory lacking create_plugin
// (ZENT_NO_CREATE), and with no plug-ins at all (ZENT_EMPTY).
#include "tests/host/plugins/kit.h"

namespace {

using zent::testplugin::Plugin;

class NoInit : public Plugin {
 public:
  using Plugin::Plugin;
  bool init() override { return false; }
};

// Warns while it is made, says nothing at debug level.
class Talker : public Plugin {
 public:
  using Plugin::Plugin;
  bool init() override {
    log(CLAP_LOG_DEBUG, "a debug line");
    log(CLAP_LOG_WARNING, "a warning while scanned");
    return true;
  }
};

// 17 log lines from its first process call.
class Logs : public Plugin {
 public:
  using Plugin::Plugin;
  void processAudio(const clap_process_t* process) override {
    if (framesDone == 0) {
      for (int k = 0; k < 17; ++k) {
        char text[32];
        std::snprintf(text, sizeof text, "audio line %d", k + 1);
        log(CLAP_LOG_ERROR, text);
      }
    }
    Plugin::processAudio(process);
  }
};

// Latency 0, then 32 after its first process call, announced with a restart.
class LatencyChange : public Plugin {
 public:
  using Plugin::Plugin;
  uint32_t latency() override { return changed ? 32 : 0; }
  void processAudio(const clap_process_t* process) override {
    if (!changed) {
      changed = true;
      host->request_restart(host);
    }
    Plugin::processAudio(process);
  }
  void onMainThread() override {}
  bool changed = false;
};

const char* const kEffect[] = {"audio-effect", nullptr};
const char* const kAnalyzerInstrument[] = {"analyzer", "instrument", nullptr};
const char* const kNoteDetector[] = {"note-detector", nullptr};
const char* const kAraRequired[] = {"ara:required", nullptr};
const char* const kNone[] = {nullptr};

using zent::testplugin::describe;
using zent::testplugin::make;

}  // namespace

const zent::testplugin::Entry kPlugins[] = {
    {describe("zent.test.kinds", "Kinds", kAnalyzerInstrument), make<Plugin>},
    {describe("zent.test.unnamed", "", kNoteDetector), make<Plugin>},
    {describe("zent.test.ara-only", "ARA Only", kAraRequired), nullptr},
    {describe("zent.test.bare", "Bare", nullptr), make<Plugin>},
    {describe("zent.test.noinit", "No Init", kEffect), make<NoInit>},
    {describe("zent.test.talker", "Talker", kNone), make<Talker>},
    {describe("zent.test.logs", "Logs", kEffect), make<Logs>},
    {describe("zent.test.latency", "Latency", kEffect), make<LatencyChange>},
};
#ifdef ZENT_EMPTY
const uint32_t kPluginCount = 0;
#else
const uint32_t kPluginCount = 8;
#endif
