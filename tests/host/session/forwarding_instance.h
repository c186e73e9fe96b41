// A plug-in instance that hands every call to a real one and tells a test
// about each process call first (with the call's number, from 0), on the
// thread that makes it.
#pragma once

#include <functional>
#include <memory>

#include "host/formats/format.h"

namespace zent::test {

// Takes sole ownership of the real instance and returns its results unchanged, so a host sees the
// same behaviour with or without the wrapper. Only the two process methods do more than forward.
class ForwardingInstance : public host::PluginInstance {
 public:
  // The pointer must not be null, as the methods use it without a check.
  explicit ForwardingInstance(std::unique_ptr<host::PluginInstance> real) : inner(std::move(real)) {}
  // May stay empty. It runs inside the process call and is read without a lock, so set it before
  // processing starts and keep it quick where timing matters.
  std::function<void(long)> onProcess;

  const host::PluginDescription& description() const override { return inner->description(); }
  bool activate(uint32_t frames, bool offline, std::string& error, double rate) override {
    return inner->activate(frames, offline, error, rate);
  }
  void deactivate() override { inner->deactivate(); }
  std::vector<host::ParamInfo> parameters() override { return inner->parameters(); }
  bool valueToText(uint32_t id, double value, std::string& text) override { return inner->valueToText(id, value, text); }
  void flushParams(const host::ProcessEvent* events, size_t count) override { inner->flushParams(events, count); }
  uint32_t latency() override { return inner->latency(); }
  uint32_t tail() override { return inner->tail(); }
  bool saveState(std::vector<uint8_t>& out, std::string& error) override { return inner->saveState(out, error); }
  bool loadState(const uint8_t* data, size_t size, std::string& error) override {
    return inner->loadState(data, size, error);
  }
  void settleState() override { inner->settleState(); }
  void onMainThread() override { inner->onMainThread(); }
  bool setSidechain(bool connected) override { return inner->setSidechain(connected); }
  const void* araFactory() override { return inner->araFactory(); }
  const void* bindAra(const void* controller, uint32_t known, uint32_t assigned) override {
    return inner->bindAra(controller, known, assigned);
  }
  bool hasEditor() override { return inner->hasEditor(); }
  std::vector<int> editorApis() override { return inner->editorApis(); }
  bool openEditor(host::NativeWindow parent, host::EditorSize& size, std::string& error) override {
    return inner->openEditor(parent, size, error);
  }
  bool resizeEditor(uint32_t& width, uint32_t& height) override { return inner->resizeEditor(width, height); }
  void closeEditor() override { inner->closeEditor(); }
  void reset() override { inner->reset(); }
  void process32(const host::Transport& t, const host::ProcessEvent* e, size_t n, const float* const* in,
                 float* const* out, uint32_t frames, const float* const* side) override {
    // Comes before the real call, so the test can act, or hold the thread, before any audio of
    // this block is produced.
    tell();
    inner->process32(t, e, n, in, out, frames, side);
  }
  size_t takeOutputEvents(host::MidiOutEvent* out, size_t capacity) override {
    return inner->takeOutputEvents(out, capacity);
  }
  void setPrecision(int bits) override { inner->setPrecision(bits); }
  bool uses64Bit() override { return inner->uses64Bit(); }
  void process64(const host::Transport& t, const host::ProcessEvent* e, size_t n, const double* const* in,
                 double* const* out, uint32_t frames, const double* const* side) override {
    // Shares the counter with process32, so switching precision carries the numbering on.
    tell();
    inner->process64(t, e, n, in, out, frames, side);
  }

  // Calls begun so far in either precision. It is a plain long, so reading it from another thread
  // needs synchronisation by the test.
  long processCalls = 0;

 private:
  // Raises the count after the callback, so the first call is reported as 0, the second as 1, and
  // processCalls equals the reported number while the callback runs.
  void tell() {
    if (onProcess) onProcess(processCalls);
    ++processCalls;
  }
  std::unique_ptr<host::PluginInstance> inner;
};

}  // namespace zent::test
