// The VST3 editor: a view the edit controller makes, attached to the host's
// window, and the frame it asks for new sizes through. Main thread only.
#include <algorithm>

#include "host/formats/vst3/vst3_plugin.h"

namespace zent::host::vst3 {

namespace {

int32_t widthOf(const ViewRect& r) { return r.right - r.left; }
int32_t heightOf(const ViewRect& r) { return r.bottom - r.top; }
bool empty(const ViewRect& r) { return r.right <= r.left || r.bottom <= r.top; }

bool resizable(IPlugView* view) {
  return caught([&] { return view->canResize() == kResultOk; }, [] { return false; });
}

}  // namespace

tresult PlugFrame::queryInterface(const TUID iid, void** obj) {
  if (kFUnknownIid == iid || kIPlugFrameIid == iid) {
    addRef();
    *obj = static_cast<IPlugFrame*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32_t PlugFrame::release() {
  // fetch_sub returns the count before the subtraction. The result is kept in a local because no
  // member may be read after the delete.
  const uint32_t left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

tresult PlugFrame::resizeView(IPlugView* asking, ViewRect* newSize) {
  // The frame is reference counted, so a plug-in can still hold and call it after the editor has
  // closed.
  if (!plugin) return kResultFalse;
  if (!plugin->view || asking != plugin->view.get() || !newSize) return kInvalidArgument;
  const int32_t width = widthOf(*newSize), height = heightOf(*newSize);
  if (width <= 0 || height <= 0) return kInvalidArgument;
  if (plugin->inViewResize) return kResultFalse;
  // While this is set, resizeEditor() returns at once and a nested resizeView() is refused, so a
  // host that resizes its window inside the callback starts no loop.
  plugin->inViewResize = true;
  try {
    callbacks->editorResizeRequested(uint32_t(width), uint32_t(height));
  } catch (...) {
    // Left set, the flag would block every later resize.
    plugin->inViewResize = false;
    return kInternalError;
  }
  plugin->inViewResize = false;
  // The callback may have closed the editor.
  if (!plugin->view) return kResultFalse;
  plugin->viewRect = *newSize;
  IPlugView* open = plugin->view.get();
  caught([&] { open->onSize(newSize); });
  return kResultOk;
}

std::vector<int> Vst3Plugin::editorApis() {
  if (!info.hasEditor || !pair || !pair->controller) return {};
  // An open view answers for itself; otherwise one is made for the question and dropped on return.
  Ref<IPlugView> asked = view;
  if (!asked) {
    IEditController* controller = pair->controller.get();
    asked = Ref<IPlugView>::adopt(caught([&] { return controller->createView("editor"); }, [] { return nullptr; }));
  }
  if (!asked) return {};
  const bool supported =
      caught([&] { return asked->isPlatformTypeSupported(kPlatformType) == kResultOk; }, [] { return false; });
  // The same 2 that openEditor() requires in parent.api.
  return supported ? std::vector<int>{2} : std::vector<int>{};
}

bool Vst3Plugin::openEditor(NativeWindow parent, EditorSize& size, std::string& error) {
  if (view) {
    size.width = uint32_t(std::max(widthOf(viewRect), 1));
    size.height = uint32_t(std::max(heightOf(viewRect), 1));
    size.resizable = resizable(view.get());
    return true;
  }
  if (!pair || !pair->controller || !info.hasEditor) return refuse(error, "This plug-in has no editor.");
  if (parent.api != 2 || !parent.handle) return refuse(error, "This plug-in's editor cannot attach to that window.");
  auto* controller = pair->controller.get();
  Ref<IPlugView> made =
      Ref<IPlugView>::adopt(caught([&] { return controller->createView("editor"); }, [] { return nullptr; }));
  if (!made) return refuse(error, "The plug-in did not create its editor.");
  if (!caught([&] { return made->isPlatformTypeSupported(kPlatformType) == kResultOk; }, [] { return false; })) {
    error = std::string("The plug-in's editor does not support ") + kPlatformType + ".";
    return false;
  }
  Ref<PlugFrame> frame = Ref<PlugFrame>::adopt(new PlugFrame(this, callbacks));
  caught([&] { made->setFrame(frame.get()); });
  // Set before attached(), because a view may call resizeView() from inside it, and that accepts
  // only the view stored here.
  view = made;
  plugFrame = frame;
  viewRect = {};
  caught([&] { made->getSize(&viewRect); });
  const bool attached =
      caught([&] { return made->attached(parent.handle, kPlatformType) == kResultOk; }, [] { return false; });
  if (!attached) {
    // The members go first, so a late resizeView() is turned away; `made` and `frame` keep both
    // objects alive for the calls below.
    view.reset();
    plugFrame.reset();
    caught([&] { made->setFrame(nullptr); });
    frame->detach();
    return refuse(error, "The plug-in's editor did not attach to its window.");
  }
  // The size may be settled only once attached, so it is asked again; a failed or empty answer
  // keeps the first one.
  ViewRect later{};
  if (caught([&] { return made->getSize(&later) == kResultOk; }, [] { return false; }) && !empty(later)) {
    viewRect = later;
  }
  // A view that gave no size leaves zeros, reported as 1 by 1.
  size.width = uint32_t(std::max(widthOf(viewRect), 1));
  size.height = uint32_t(std::max(heightOf(viewRect), 1));
  size.resizable = resizable(made.get());
  return true;
}

bool Vst3Plugin::resizeEditor(uint32_t& width, uint32_t& height) {
  if (!view) return false;
  // Widening to int64_t keeps a width of 4294967295 from comparing equal to -1.
  if (inViewResize || (int64_t(width) == widthOf(viewRect) && int64_t(height) == heightOf(viewRect))) return true;
  if (!resizable(view.get())) {
    // The caller gets the current size back in place of the refused one.
    width = uint32_t(std::max(widthOf(viewRect), 0));
    height = uint32_t(std::max(heightOf(viewRect), 0));
    return false;
  }
  // Clamped to the signed range: 3000000000 becomes 2147483647 and not a negative edge.
  ViewRect rect{0, 0, int32_t(std::min<uint32_t>(width, INT32_MAX)), int32_t(std::min<uint32_t>(height, INT32_MAX))};
  IPlugView* open = view.get();
  caught([&] { open->checkSizeConstraint(&rect); });
  if (empty(rect)) rect = viewRect;
  // viewRect moves only when the view accepts, so the size reported below is the one in force.
  if (caught([&] { return open->onSize(&rect) == kResultOk; }, [] { return false; })) viewRect = rect;
  width = uint32_t(std::max(widthOf(viewRect), 0));
  height = uint32_t(std::max(heightOf(viewRect), 0));
  return true;
}

void Vst3Plugin::closeEditor() {
  if (!view) return;
  Ref<IPlugView> closing = view;
  Ref<PlugFrame> frame = plugFrame;
  // Cleared before the plug-in is called, so a nested closeEditor() returns at once; the locals
  // keep both objects alive.
  view.reset();
  plugFrame.reset();
  caught([&] { closing->removed(); });
  caught([&] { closing->setFrame(nullptr); });
  // Our view reference goes before detach(), so a view destroyed here still finds its frame
  // attached.
  closing.reset();
  frame->detach();
}

}  // namespace zent::host::vst3
