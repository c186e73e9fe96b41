// "Zent Test Editor.vst3": a single-object gain whose controller makes a
// view that behaves as ZENT_TEST_EDITOR says (editor_config.h), or as the
// text given to `zentTestEditor` by an in-process test. The view keeps a
// reference to the last frame it was given, as a plug-in may.
//
// Test controls (exported): `zentTestEditor(text)` sets the behaviour of the
// views made from then on; `zentTestViewCounts` tells how many views were
// made and are alive and how many `attached` and `removed` calls came;
// `zentTestFrameResize(w, h)` has the last view ask its kept frame for
// that size and returns the frame's answer.
#include <cstring>
#include <string>

#include "tests/host/plugins/editor_config.h"
#include "tests/host/plugins/vst3/vst3_kit.h"

using namespace zent::testplugin::vst3;
using zent::testplugin::EditorConfig;

const char* const kKitFactoryVendor = "zent editor";

const std::vector<KitClass> kKitClasses = {
    {"ZENTTESTEDITVST3", "Audio Module Class", "Zent Test Editor VST3", "zent", "Fx", Role::Single, nullptr,
     {{2, kMain, kDefaultActive}}, {{2, kMain, kDefaultActive}}, 0, 0,
     {{1, "Gain", "", 0, 0.5, 0, ParameterInfo::kCanAutomate}}, {}, -1, kFaultNone, 1, 0},
};

namespace {

std::string setBehaviour;
bool behaviourSet = false;
int viewsMade = 0, viewsAlive = 0, attachCalls = 0, removeCalls = 0;
IPlugView* lastView = nullptr;  // an identity only once gone
IPlugFrame* keptFrame = nullptr;

class TestView : public IPlugView {
 public:
  explicit TestView(const EditorConfig& behaviour) : config(behaviour), current{0, 0, int32_t(behaviour.width), int32_t(behaviour.height)} {
    ++viewsMade;
    ++viewsAlive;
  }
  virtual ~TestView() { --viewsAlive; }

  tresult queryInterface(const TUID iid, void** obj) override {
    if (kFUnknownIid == iid || kIPlugViewIid == iid) {
      addRef();
      *obj = static_cast<IPlugView*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32_t addRef() override { return ++references; }
  uint32_t release() override {
    const uint32_t left = --references;
    if (left == 0) delete this;
    return left;
  }

  tresult isPlatformTypeSupported(FIDString type) override {
    return type && config.type == type ? kResultOk : kResultFalse;
  }
  tresult attached(void*, FIDString) override {
    ++attachCalls;
    lastView = this;
    if (config.refuseAttach) return kResultFalse;
    if (config.hasLater) current = {0, 0, int32_t(config.laterWidth), int32_t(config.laterHeight)};
    return kResultOk;
  }
  tresult removed() override {
    ++removeCalls;
    return kResultOk;
  }
  tresult onWheel(float) override { return kResultFalse; }
  tresult onKeyDown(char16, int16_t, int16_t) override { return kResultFalse; }
  tresult onKeyUp(char16, int16_t, int16_t) override { return kResultFalse; }
  tresult getSize(ViewRect* size) override {
    if (!size) return kInvalidArgument;
    *size = current;
    return kResultOk;
  }
  tresult onSize(ViewRect* newSize) override {
    if (!newSize) return kInvalidArgument;
    current = *newSize;
    return kResultOk;
  }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame* frame) override {
    if (frame) {
      frame->addRef();
      if (keptFrame) keptFrame->release();
      keptFrame = frame;
    }
    return kResultOk;
  }
  tresult canResize() override { return config.resizable ? kResultOk : kResultFalse; }
  tresult checkSizeConstraint(ViewRect* rect) override {
    if (!rect) return kInvalidArgument;
    if (config.emptyConstraint) {
      *rect = {0, 0, 0, 0};
      return kResultOk;
    }
    rect->right = rect->left + int32_t(config.snap(uint32_t(rect->right - rect->left)));
    rect->bottom = rect->top + int32_t(config.snap(uint32_t(rect->bottom - rect->top)));
    return kResultOk;
  }

 private:
  EditorConfig config;
  ViewRect current;
  uint32_t references = 1;
};

}  // namespace

namespace zent::testplugin::vst3 {

IPlugView* kitCreateView(FIDString name) {
  if (!name || std::strcmp(name, "editor") != 0) return nullptr;
  return new TestView(EditorConfig::parse(behaviourSet ? setBehaviour : EditorConfig::fromEnvironment(), "X11EmbedWindowID"));
}

}  // namespace zent::testplugin::vst3

extern "C" __attribute__((visibility("default"))) void zentTestEditor(const char* text) {
  setBehaviour = text ? text : "";
  behaviourSet = true;
}

extern "C" __attribute__((visibility("default"))) void zentTestViewCounts(int* made, int* alive, int* attached,
                                                                         int* removed) {
  *made = viewsMade;
  *alive = viewsAlive;
  *attached = attachCalls;
  *removed = removeCalls;
}

extern "C" __attribute__((visibility("default"))) int32_t zentTestFrameResize(int32_t width, int32_t height) {
  if (!keptFrame) return -100;
  ViewRect rect{0, 0, width, height};
  return keptFrame->resizeView(lastView, &rect);
}
