// The VST3 format: scanning a module's audio classes and loading one of them.
#include <exception>

#include "host/formats/vst3/vst3_plugin.h"
#include "shared/json/text_codes.h"

namespace zent::host::vst3 {

namespace {

constexpr const char* kAudioClass = "Audio Module Class";

// The component handler of a scan: takes every report and does nothing.
class ScanHandler : public IComponentHandler {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (kFUnknownIid == iid || kIComponentHandlerIid == iid) {
      *obj = this;
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // The handler lives on the stack of scan, so no count is kept and a plug-in's release cannot
  // delete it.
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  tresult beginEdit(ParamID) override { return kResultOk; }
  tresult performEdit(ParamID, ParamValue) override { return kResultOk; }
  tresult endEdit(ParamID) override { return kResultOk; }
  tresult restartComponent(int32_t) override { return kResultOk; }
};

// Reverses uidText: two hexadecimal digits make one byte, so "4F" becomes 0x4F, and 32 digits fill
// the 16 bytes in stored order. On false `id` may already be partly written.
bool parseUid(const std::string& text, Uid& id) {
  if (text.size() != 32) return false;
  for (size_t k = 0; k < 16; ++k) {
    const int high = hexDigit(text[2 * k]), low = hexDigit(text[2 * k + 1]);
    if (high < 0 || low < 0) return false;
    id.bytes[k] = char(high << 4 | low);
  }
  return true;
}

class Vst3Format : public Format {
 public:
  const char* name() override { return "VST3"; }

  // Succeeds when at least one class was described, and then the failures of the others are
  // dropped. They reach `error` when nothing was added.
  bool scan(const std::string& path, std::vector<PluginDescription>& out, std::string& error) override {
    auto module = loadVst3Module(path, error);
    if (!module) return false;
    HostApplication hostApplication;
    ScanHandler handler;
    module->setHostContext(hostApplication.context());
    const std::string factoryVendor = module->vendor();
    std::string failures;
    const size_t before = out.size();
    for (const ClassInfo& cls : module->classInfos()) {
      if (cls.category != kAudioClass) continue;
      ComponentPair pair;
      try {
        std::string problem;
        if (pair.setup(*module, cls, hostApplication.context(), &handler, problem)) {
          PluginDescription description;
          describeVst3Class(cls, factoryVendor, pair, description);
          out.push_back(description);
          reportScannedPlugin(out.back());
        } else {
          failures += cls.name + ": " + problem + " ";
        }
        // Called here, inside the try, so that a plug-in throwing from its own shutdown is caught.
        // The destructor calls teardown again, but the references are empty by then.
        pair.teardown();
      } catch (...) {
        try {
          pair.teardown();
        } catch (...) {
        }
        failures += cls.name + ": the plug-in threw. ";
      }
    }
    // `out` may hold the plug-ins of other modules already, so the test is for growth and not for
    // emptiness.
    if (out.size() > before) return true;
    error = failures.empty() ? "No VST3 audio classes in " + path + "." : failures;
    return false;
  }

  std::unique_ptr<PluginInstance> load(const std::string& path, const std::string& uid, HostCallbacks& callbacks,
                                       std::string& error) override {
    Uid wanted{};
    if (!parseUid(uid, wanted)) {
      error = "\"" + uid + "\" is not a VST3 class id.";
      return nullptr;
    }
    auto module = loadVst3Module(path, error);
    if (!module) return nullptr;
    for (const ClassInfo& cls : module->classInfos()) {
      // Both tests are needed: a class with the wanted id but another category, such as an edit
      // controller, is passed over.
      if (cls.category != kAudioClass || !(cls.id == wanted.bytes)) continue;
      auto plugin = std::make_unique<Vst3Plugin>(callbacks, module);
      try {
        if (plugin->setup(cls, error)) return plugin;
      } catch (...) {
        error = "The plug-in threw while loading.";
      }
      try {
        plugin.reset();
      } catch (...) {
      }
      // The search ends at the first match even when it failed, so the reason from setup is not
      // overwritten by the "No VST3 audio class" text below.
      return nullptr;
    }
    error = "No VST3 audio class " + uid + " in " + path + ".";
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<Format> makeVst3Format() { return std::make_unique<Vst3Format>(); }

}  // namespace zent::host::vst3
