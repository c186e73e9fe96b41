// HostCallbacks that take every call and do nothing with it, answering
// "refused" where a slot returns something: a base for callers that care
// about a few slots only (the scan, tests).
#pragma once

#include "host/formats/format.h"

namespace zent::host {

class IgnoringCallbacks : public HostCallbacks {
 public:
  void paramChanged(uint32_t, double, int) override {}
  void paramsRescanned() override {}
  void latencyChanged() override {}
  void stateDirty() override {}
  void editorResizeRequested(uint32_t, uint32_t) override {}
  void editorClosed() override {}
  void requestMainThreadCallback() override {}
  void requestRestart() override {}
  void requestProcess() override {}
  void requestParamFlush() override {}
  void log(int, const std::string&) override {}
  uint32_t addTimer(uint32_t, std::function<void()>) override { return 0; }
  void removeTimer(uint32_t) override {}
  bool addFd(int, uint32_t, std::function<void(uint32_t)>) override { return false; }
  bool modifyFd(int, uint32_t) override { return false; }
  void removeFd(int) override {}
  bool isMainThread() override { return false; }
  bool isAudioThread() override { return false; }
};

}  // namespace zent::host
