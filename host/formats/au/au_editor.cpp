// An Audio Unit's view in the host's editor window: asked of its view
// controller first, then of its view factory.
#include <chrono>

#include "host/formats/au/au_plugin.h"
#include "host/formats/au/late_answer.h"

namespace zent::host::au {

namespace {

constexpr uint32_t kWidthSizable = 0x2;
constexpr uint32_t kHeightSizable = 0x10;

// Asks the unit for a view controller and waits for the answer, which arrives through a callback.
// Null means not offered, refused, too late or answered with nothing; openEditor then turns to the
// view factory.
std::unique_ptr<AuViewController> requestController(AuUnit& unit) {
  uint32_t size = 0;
  bool writable = false;
  if (unit.getPropertyInfo(kPropertyRequestViewController, kScopeGlobal, 0, &size, &writable) != kStatusOk ||
      size != 8) {
    return nullptr;
  }
  auto answer = std::make_shared<LateAnswer<std::unique_ptr<AuViewController>>>();
  ViewControllerRequest request;
  // The callback holds its own share of the answer, so a controller that arrives after the wait
  // has ended still has a place to go.
  request.done = [answer](AuViewController* made) { answer->give(std::unique_ptr<AuViewController>(made)); };
  ViewControllerRequest* value = &request;
  if (unit.setProperty(kPropertyRequestViewController, kScopeGlobal, 0, &value, sizeof value) != kStatusOk) {
    return nullptr;
  }
  std::optional<std::unique_ptr<AuViewController>> controller = answer->wait(std::chrono::seconds(5));
  return controller ? std::move(*controller) : nullptr;
}

// A view's extent in whole pixels (truncated; 0 for nothing sensible).
uint32_t whole(double extent) { return extent >= 1.0 ? extent < 4294967295.0 ? uint32_t(extent) : 4294967295u : 0; }

// Being sizable in one direction is enough to count as resizable.
bool resizable(AuView& view) { return (view.autoresizingMask() & (kWidthSizable | kHeightSizable)) != 0; }

}  // namespace

std::vector<int> AuPlugin::editorApis() {
  if (described.hasEditor) return {2};
  return {};
}

bool AuPlugin::openEditor(NativeWindow parent, EditorSize& size, std::string& error) {
  // Opening twice is harmless: the view already attached is kept and its present size is reported.
  if (view) {
    size.width = whole(view->width());
    size.height = whole(view->height());
    size.resizable = resizable(*view);
    return true;
  }
  if (parent.api != 2 || !parent.handle) {
    error = "An Audio Unit's view attaches only into an NSView.";
    return false;
  }
  std::unique_ptr<AuViewController> controller = requestController(*unit);
  AuView* made = controller ? controller->view() : nullptr;
  std::unique_ptr<AuView> fromFactory;
  if (!made) {
    CocoaViewInfo info;
    uint32_t infoSize = 0;
    bool writable = false;
    if (unit->getPropertyInfo(kPropertyCocoaUI, kScopeGlobal, 0, &infoSize, &writable) == kStatusOk &&
        infoSize >= 16) {
      infoSize = sizeof info;
      if (unit->getProperty(kPropertyCocoaUI, kScopeGlobal, 0, &info, &infoSize) == kStatusOk) {
        // Owned from here on, so the factory is released whichever of the following tests fails.
        std::unique_ptr<AuViewFactory> factory(info.factory);
        if (info.bundleLocation && factory && factory->conformsToViewProtocol()) {
          fromFactory.reset(factory->makeView(400.0, 300.0));
          made = fromFactory.get();
        }
      }
    }
  }
  if (!made) {
    error = "The Audio Unit did not give a view.";
    return false;
  }
  double width = made->width(), height = made->height();
  // The controller's preferred size wins over the view's own, but only when both of its sides are
  // positive.
  if (controller && controller->preferredWidth() > 0.0 && controller->preferredHeight() > 0.0) {
    width = controller->preferredWidth();
    height = controller->preferredHeight();
  }
  // A view without a usable size gets the size that was also suggested to the factory.
  if (!(width > 0.0) || !(height > 0.0)) {
    width = 400.0;
    height = 300.0;
  }
  made->setFrame(width, height);
  made->attach(parent.handle);
  // view is a plain pointer into one of these two owners, so they must be kept as long as it is in
  // use.
  viewController = std::move(controller);
  ownView = std::move(fromFactory);
  view = made;
  view->observeFrame([this] {
    // Passes on size changes made by the plug-in itself. Those caused by resizeEditor are held
    // back, or the host would be asked to repeat its own resize.
    if (!resizingFromHost && view) host->editorResizeRequested(whole(view->width()), whole(view->height()));
  });
  size.width = whole(view->width());
  size.height = whole(view->height());
  size.resizable = resizable(*view);
  return true;
}

bool AuPlugin::resizeEditor(uint32_t& width, uint32_t& height) {
  if (!view) return false;
  resizingFromHost = true;
  view->setFrame(width, height);
  resizingFromHost = false;
  // Reports the size the view really took, which may differ from the one asked for.
  width = whole(view->width());
  height = whole(view->height());
  return true;
}

void AuPlugin::closeEditor() {
  if (!view) return;
  // The observer goes first, so detaching cannot call back into the host. The view is detached and
  // the pointer cleared before the owners destroy what it points to.
  view->observeFrame(nullptr);
  view->detach();
  view = nullptr;
  ownView.reset();
  viewController.reset();
}

}  // namespace zent::host::au
