// A plug-in for the session's tests: it records each process call (frames,
// transport, events, the first input samples) and writes its input back
// scaled by 2 (left) and 3 (right).
#pragma once

#include <functional>
#include <vector>

#include "host/formats/format.h"

namespace zent::test {

using host::MidiOutEvent;
using host::ProcessEvent;
using host::Transport;

// TestInstance::run fills this by position, so the order of the fields must match the order of the
// values in its push_back.
struct RecordedCall {
  uint32_t frames = 0;
  Transport transport;
  std::vector<ProcessEvent> events;
  float left = 0, right = 0;  // first input samples
  bool sidechain = false;
};

// Both precisions go through the run template, so a call is counted, recorded and scaled the same
// way whether it arrives as float or double. The remaining overrides are fixed answers: activation
// succeeds, while state, sidechain and editor requests are refused.
class TestInstance : public host::PluginInstance {
 public:
  bool wide = false;     // process64
  bool record = true;    // keep RecordedCall entries (allocates)
  std::vector<RecordedCall> calls;
  int resets = 0;
  long processCalls = 0;
  // Runs inside the process call, before the samples are scaled, so a hook that sleeps keeps the
  // caller inside the plug-in for that long.
  std::function<void(long)> onProcess;  // called with the call's number, from 0
  std::function<void()> onDeactivate;

  const host::PluginDescription& description() const override { return describedAs; }
  bool activate(uint32_t, bool, std::string&, double) override { return true; }
  void deactivate() override {
    // Calling an empty std::function throws, so an unset hook is skipped.
    if (onDeactivate) onDeactivate();
  }
  std::vector<host::ParamInfo> parameters() override { return {}; }
  bool valueToText(uint32_t, double, std::string&) override { return false; }
  void flushParams(const ProcessEvent*, size_t) override {}
  uint32_t latency() override { return 0; }
  uint32_t tail() override { return 0; }
  bool saveState(std::vector<uint8_t>&, std::string&) override { return false; }
  bool loadState(const uint8_t*, size_t, std::string&) override { return false; }
  void settleState() override {}
  void onMainThread() override {}
  bool setSidechain(bool) override { return false; }
  const void* araFactory() override { return nullptr; }
  const void* bindAra(const void*, uint32_t, uint32_t) override { return nullptr; }
  bool hasEditor() override { return false; }
  std::vector<int> editorApis() override { return {}; }
  bool openEditor(host::NativeWindow, host::EditorSize&, std::string&) override { return false; }
  bool resizeEditor(uint32_t&, uint32_t&) override { return false; }
  void closeEditor() override {}
  void reset() override { ++resets; }
  void process32(const Transport& t, const ProcessEvent* e, size_t n, const float* const* in, float* const* out,
                 uint32_t frames, const float* const* side) override {
    run(t, e, n, in, out, frames, side);
  }
  size_t takeOutputEvents(MidiOutEvent*, size_t) override { return 0; }
  void setPrecision(int) override {}
  bool uses64Bit() override { return wide; }
  void process64(const Transport& t, const ProcessEvent* e, size_t n, const double* const* in, double* const* out,
                 uint32_t frames, const double* const* side) override {
    run(t, e, n, in, out, frames, side);
  }

 private:
  template <class T>
  void run(const Transport& t, const ProcessEvent* e, size_t n, const T* const* in, T* const* out, uint32_t frames,
           const T* const* side) {
    // The hook gets the count before it is raised: the first call passes 0 and leaves processCalls
    // at 1.
    if (onProcess) onProcess(processCalls);
    ++processCalls;
    if (record) {
      // Copies the events, so the record does not depend on the caller's array after the call.
      // Reading the first samples needs two input channels and at least one frame.
      calls.push_back({frames, t, std::vector<ProcessEvent>(e, e + n), static_cast<float>(in[0][0]),
                       static_cast<float>(in[1][0]), side != nullptr});
    }
    // Unequal factors show swapped channels: 0.5 on both inputs gives 1.0 left and 1.5 right.
    for (uint32_t k = 0; k < frames; ++k) {
      out[0][k] = 2 * in[0][k];
      out[1][k] = 3 * in[1][k];
    }
  }

  // description() returns a reference to this member, so that reference is good only while the
  // instance lives.
  host::PluginDescription describedAs{"CLAP", "test", "Test", "zent", "1", "effect", "", 2, 2, false, 0, false};
};

}  // namespace zent::test
