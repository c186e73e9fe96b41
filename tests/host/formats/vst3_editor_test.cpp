// The VST3 editor slots over "Zent Test Editor.vst3", whose view behaves as
// the text given to its `zentTestEditor` says: one view per open editor, the
// sizes read before and after attaching, resizes both ways through the
// frame, and every refusal. The window is a stand-in handle: the test view
// never draws into it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "host/formats/vst3/vst3_plugin.h"
#include "tests/host/formats/vst3_fixture.h"

namespace zent::host::vst3 {
namespace {

constexpr const char* kEditorClass = "ZENTTESTEDITVST3";
const NativeWindow kWindow{2, reinterpret_cast<void*>(uintptr_t(0x400001))};

struct ViewCounts {
  int made = 0, alive = 0, attached = 0, removed = 0;
};

// The test module's controls, found in the loaded module.
class EditorModule {
 public:
  EditorModule() {
    const std::string object = testModule("Editor") + "/Contents/x86_64-linux/Zent Test Editor.so";
    library = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    setBehaviour = reinterpret_cast<void (*)(const char*)>(dlsym(library, "zentTestEditor"));
    readCounts = reinterpret_cast<void (*)(int*, int*, int*, int*)>(dlsym(library, "zentTestViewCounts"));
    frameResize = reinterpret_cast<int32_t (*)(int32_t, int32_t)>(dlsym(library, "zentTestFrameResize"));
  }
  ~EditorModule() {
    if (library) dlclose(library);
  }
  bool ready() const { return setBehaviour && readCounts && frameResize; }
  ViewCounts counts() const {
    ViewCounts c;
    readCounts(&c.made, &c.alive, &c.attached, &c.removed);
    return c;
  }

  void* library = nullptr;
  void (*setBehaviour)(const char*) = nullptr;
  void (*readCounts)(int*, int*, int*, int*) = nullptr;
  int32_t (*frameResize)(int32_t, int32_t) = nullptr;
};

class Vst3EditorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module.ready()); }

  std::unique_ptr<PluginInstance> load(const char* behaviour) {
    module.setBehaviour(behaviour);
    std::string error;
    auto plugin = makeVst3Format()->load(testModule("Editor"), hexOf(kEditorClass), recorder, error);
    EXPECT_TRUE(plugin) << error;
    return plugin;
  }

  EditorModule module;
  Recorder recorder;
};

TEST_F(Vst3EditorTest, OneViewPerOpenEditor) {
  auto plugin = load("size 300 200");
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(plugin->hasEditor());
  EXPECT_EQ(plugin->editorApis(), std::vector<int>{2});
  const ViewCounts before = module.counts();
  EXPECT_EQ(before.alive, 0);  // the views made to ask have been released
  EditorSize size;
  std::string error;
  ASSERT_TRUE(plugin->openEditor(kWindow, size, error)) << error;
  EXPECT_EQ((std::tuple{size.width, size.height, size.resizable}), (std::tuple{300u, 200u, false}));
  EditorSize again;
  ASSERT_TRUE(plugin->openEditor(kWindow, again, error));
  EXPECT_EQ((std::tuple{again.width, again.height}), (std::tuple{300u, 200u}));
  EXPECT_EQ(plugin->editorApis(), std::vector<int>{2});  // asks the open view
  ViewCounts open = module.counts();
  EXPECT_EQ(open.made - before.made, 1);
  EXPECT_EQ((std::tuple{open.alive, open.attached - before.attached}), (std::tuple{1, 1}));
  plugin->closeEditor();
  plugin->closeEditor();
  const ViewCounts closed = module.counts();
  EXPECT_EQ((std::tuple{closed.alive, closed.removed - before.removed}), (std::tuple{0, 1}));
}

TEST_F(Vst3EditorTest, SizeBeforeAndAfterAttaching) {
  const struct {
    const char* behaviour;
    uint32_t width, height;
    bool resizable;
  } cases[] = {
      {"size 300 200 later 0 0", 300, 200, false},   // an empty later size keeps the first
      {"size 0 0", 1, 1, false},                     // empty both times
      {"size 300 200 later 640 480 resizable", 640, 480, true},
      {"size 0 0 later 320 240", 320, 240, false},
  };
  for (const auto& c : cases) {
    auto plugin = load(c.behaviour);
    ASSERT_TRUE(plugin);
    EditorSize size;
    std::string error;
    ASSERT_TRUE(plugin->openEditor(kWindow, size, error)) << c.behaviour << ": " << error;
    EXPECT_EQ((std::tuple{size.width, size.height, size.resizable}), (std::tuple{c.width, c.height, c.resizable}))
        << c.behaviour;
  }
}

TEST_F(Vst3EditorTest, Refusals) {
  const struct {
    const char* behaviour;
    NativeWindow parent;
    const char* error;
    std::vector<int> apis;
  } cases[] = {
      {"size 300 200", {1, kWindow.handle}, "This plug-in's editor cannot attach to that window.", {2}},
      {"size 300 200", {2, nullptr}, "This plug-in's editor cannot attach to that window.", {2}},
      {"type NSView", kWindow, "The plug-in's editor does not support X11EmbedWindowID.", {}},
      {"refuse-attach", kWindow, "The plug-in's editor did not attach to its window.", {2}},
  };
  for (const auto& c : cases) {
    auto plugin = load(c.behaviour);
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->editorApis(), c.apis) << c.behaviour;
    EditorSize size;
    std::string error;
    EXPECT_FALSE(plugin->openEditor(c.parent, size, error)) << c.behaviour;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(module.counts().alive, 0) << c.behaviour;  // no view kept
    uint32_t width = 10, height = 10;
    EXPECT_FALSE(plugin->resizeEditor(width, height));
  }
  // The frame a refused view was given answers nothing any more.
  EXPECT_EQ(module.frameResize(640, 480), kResultFalse);
  // A plug-in without a view.
  std::string error;
  auto gain = makeVst3Format()->load(testModule("Gain"), hexOf("ZENTTESTGAINVST3"), recorder, error);
  ASSERT_TRUE(gain) << error;
  EXPECT_FALSE(gain->hasEditor());
  EXPECT_EQ(gain->editorApis(), std::vector<int>{});
  EditorSize size;
  EXPECT_FALSE(gain->openEditor(kWindow, size, error));
  EXPECT_EQ(error, "This plug-in has no editor.");
}

TEST_F(Vst3EditorTest, ResizeFromTheHost) {
  const struct {
    const char* behaviour;
    uint32_t askedWidth, askedHeight;
    bool result;
    uint32_t width, height;
  } cases[] = {
      {"size 300 200", 500, 400, false, 300, 200},                // cannot resize: the current size
      {"size 300 200 resizable", 512, 401, true, 510, 400},       // the view's constraint
      {"size 300 200 resizable", 300, 200, true, 300, 200},       // the same size
      {"size 300 200 resizable empty", 512, 401, true, 300, 200},  // an empty constraint keeps the size
  };
  for (const auto& c : cases) {
    auto plugin = load(c.behaviour);
    ASSERT_TRUE(plugin);
    uint32_t width = c.askedWidth, height = c.askedHeight;
    EXPECT_FALSE(plugin->resizeEditor(width, height));  // no editor open
    EditorSize size;
    std::string error;
    ASSERT_TRUE(plugin->openEditor(kWindow, size, error)) << error;
    EXPECT_EQ(plugin->resizeEditor(width, height), c.result) << c.behaviour;
    EXPECT_EQ((std::tuple{width, height}), (std::tuple{c.width, c.height})) << c.behaviour;
    EditorSize now;
    ASSERT_TRUE(plugin->openEditor(kWindow, now, error));
    EXPECT_EQ((std::tuple{now.width, now.height}), (std::tuple{c.width, c.height})) << c.behaviour;
  }
}

TEST_F(Vst3EditorTest, ResizeFromThePlugin) {
  auto plugin = load("size 300 200 resizable");
  ASSERT_TRUE(plugin);
  EditorSize size;
  std::string error;
  ASSERT_TRUE(plugin->openEditor(kWindow, size, error)) << error;
  EXPECT_EQ(module.frameResize(640, 480), kResultOk);
  EXPECT_EQ(recorder.resizes, (std::vector<std::pair<uint32_t, uint32_t>>{{640, 480}}));
  // The host's relay that follows finds the size agreed already.
  uint32_t width = 640, height = 480;
  EXPECT_TRUE(plugin->resizeEditor(width, height));
  EditorSize now;
  ASSERT_TRUE(plugin->openEditor(kWindow, now, error));
  EXPECT_EQ((std::tuple{now.width, now.height}), (std::tuple{640u, 480u}));
  // An empty size tells the host nothing; a throwing host is an internal error.
  EXPECT_EQ(module.frameResize(0, 480), kInvalidArgument);
  EXPECT_EQ(module.frameResize(480, -5), kInvalidArgument);
  recorder.throwOnResize = true;
  EXPECT_EQ(module.frameResize(700, 500), kInternalError);
  recorder.throwOnResize = false;
  EXPECT_EQ(recorder.resizes.size(), 1u);
  EXPECT_EQ(module.frameResize(700, 500), kResultOk);  // not left inside a resize
  // After the editor closed the kept frame refuses.
  plugin->closeEditor();
  EXPECT_EQ(module.frameResize(640, 480), kResultFalse);
  EXPECT_EQ(recorder.resizes.size(), 2u);
}

}  // namespace
}  // namespace zent::host::vst3
