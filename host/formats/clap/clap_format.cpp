// The CLAP format: scanning a .clap file and loading one of its plug-ins.
#include <cstdio>
#include <thread>

#include "host/formats/clap/clap_instance.h"
#include "host/formats/ignoring_callbacks.h"

namespace zent::host {

namespace {

// What a plug-in reaches while it is scanned: almost nothing.
class ScanCallbacks : public IgnoringCallbacks {
 public:
  void log(int level, const std::string& text) override {
    std::fprintf(stderr, "[plug-in] %s: %s\n", level >= 2 ? "error" : level == 1 ? "warn" : "info", text.c_str());
  }
  // The thread that constructs this object counts as the main thread. scan() builds it on its own
  // stack, so that is the thread running the scan.
  bool isMainThread() override { return std::this_thread::get_id() == thread; }
  bool isAudioThread() override { return false; }

  std::thread::id thread = std::this_thread::get_id();
};

class ClapFormat : public Format {
 public:
  const char* name() override { return "CLAP"; }

  // Returns false only if the module does not load. A module with no usable plug-ins still
  // succeeds and leaves out as it was, because results are appended.
  bool scan(const std::string& path, std::vector<PluginDescription>& out, std::string& error) override {
    std::shared_ptr<ClapModule> module = ClapModule::load(path, error);
    if (!module) return false;
    // Declared ahead of the instances made in the loop, because each keeps a pointer to it and
    // still calls it from its destructor.
    ScanCallbacks callbacks;
    const clap_plugin_factory_t* factory = module->factory;
    const uint32_t count = factory->get_plugin_count(factory);
    for (uint32_t k = 0; k < count; ++k) {
      const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, k);
      if (!descriptor || !descriptor->id) continue;
      std::string ignored;
      // A live instance can report its ports, editor and ARA support. If it cannot be created, the
      // entry falls back to the descriptor alone, so one failing plug-in does not end the scan.
      if (auto instance = ClapInstance::create(module, descriptor->id, callbacks, ignored)) {
        out.push_back(instance->description());
      } else {
        out.push_back(describeClapDescriptor(*descriptor));
      }
      reportScannedPlugin(out.back());
    }
    return true;
  }

  std::unique_ptr<PluginInstance> load(const std::string& path, const std::string& uid, HostCallbacks& callbacks,
                                       std::string& error) override {
    std::shared_ptr<ClapModule> module = ClapModule::load(path, error);
    if (!module) return nullptr;
    return ClapInstance::create(std::move(module), uid, callbacks, error);
  }
};

}  // namespace

std::unique_ptr<Format> makeClapFormat() { return std::make_unique<ClapFormat>(); }

}  // namespace zent::host
