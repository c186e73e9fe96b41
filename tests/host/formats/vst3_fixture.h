// VST3 instances in this process over the project's test modules: a
// recorder of what the plug-in calls back with (safe on any thread), the
// module paths, and the modules' test control `zentTestPoke`, through which
// a test acts as the plug-in's own editor.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/formats/ignoring_callbacks.h"
#include "host/formats/vst3/vst3_module.h"
#include "tests/support/run_program.h"

namespace zent::host::vst3 {

// Builds live plug-in instances for the tests and collects what they report. The path and class id
// helpers feed loadVst3, which loads, sets the precision and activates, in that order, with the
// caller's callbacks. A Recorder passed there keeps counters and lists that the test reads
// afterwards. poke rebuilds the same object path, so it works only once that module is loaded.
inline std::string testModule(const std::string& name) {
  const std::string program = test::programPath("zent-plugin-host");
  return program.substr(0, program.rfind('/')) + "/test-plugins/Zent Test " + name + ".vst3";
}

// Copies exactly 16 bytes without looking for a terminator, so the text must hold at least 16
// characters, as "ZENTTESTSPLITCMP" does.
inline std::string hexOf(const char* ascii) {
  Uid uid{};
  std::memcpy(uid.bytes, ascii, 16);
  return uidText(uid);
}

class Recorder : public IgnoringCallbacks {
 public:
  void requestMainThreadCallback() override { ++mainThreadCallbacks; }
  void requestRestart() override { ++restarts; }
  void paramsRescanned() override { ++rescans; }
  void latencyChanged() override { ++latencyChanges; }
  void stateDirty() override { ++dirty; }
  void log(int level, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(level, text);
  }
  void paramChanged(uint32_t id, double value, int gesture) override {
    // Counted before the lock and whatever keepChanges says, so a long run can still prove that
    // changes arrived without growing the list.
    ++paramChanges;
    std::lock_guard<std::mutex> lock(mutex);
    if (keepChanges) changes.push_back({id, value, gesture});
  }
  bool isMainThread() override { return true; }
  void editorResizeRequested(uint32_t width, uint32_t height) override {
    // Throws before anything is stored, so a failed request leaves resizes as it was.
    if (throwOnResize) throw std::runtime_error("the host's callback throws");
    std::lock_guard<std::mutex> lock(mutex);
    resizes.emplace_back(width, height);
  }

  struct Change {
    uint32_t id;
    double value;
    int gesture;
    bool operator==(const Change&) const = default;
  };
  std::mutex mutex;
  bool keepChanges = true;
  std::vector<Change> changes;
  std::vector<std::pair<int, std::string>> lines;
  std::vector<std::pair<uint32_t, uint32_t>> resizes;
  bool throwOnResize = false;
  std::atomic<int> mainThreadCallbacks{0}, restarts{0}, rescans{0}, latencyChanges{0}, dirty{0};
  std::atomic<long> paramChanges{0};
};

// The test control of a loaded module (the module stays mapped, so dlopen
// finds the same object).
inline void poke(const std::string& module, const char* what, double arg) {
  const std::string object = testModule(module) + "/Contents/x86_64-linux/Zent Test " + module + ".so";
  // RTLD_NOLOAD yields null for a module not yet loaded, failing the assertion below instead of
  // loading it. On success it still takes a reference, which the dlclose at the end gives back.
  void* library = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << object;
  auto control = reinterpret_cast<void (*)(const char*, double)>(dlsym(library, "zentTestPoke"));
  ASSERT_NE(control, nullptr);
  control(what, arg);
  dlclose(library);
}

// Null means the load failed; a failed activation marks the test failed but still returns the
// instance. The callbacks must outlive it.
inline std::unique_ptr<PluginInstance> loadVst3(const std::string& module, const char* cid, HostCallbacks& callbacks,
                                                uint32_t frames = 256, int precision = 32) {
  std::string error;
  auto instance = makeVst3Format()->load(testModule(module), hexOf(cid), callbacks, error);
  EXPECT_TRUE(instance) << error;
  if (!instance) return nullptr;
  instance->setPrecision(precision);
  EXPECT_TRUE(instance->activate(frames, false, error, 48000.0)) << error;
  return instance;
}

}  // namespace zent::host::vst3
