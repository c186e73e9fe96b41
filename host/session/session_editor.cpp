// OPEN_EDITOR and CLOSE_EDITOR, the notice of an editor closing by itself,
// and sizes between the plug-in and its window in both directions. All on
// the main thread; the plug-in's own requests arrive on any thread and are
// posted here.
#include <algorithm>

#include "host/payload/payload_json.h"
#include "host/session/session.h"
#include "shared/frames/frames.h"

namespace zent::host {

namespace {

constexpr uint32_t kFallbackWidth = 400, kFallbackHeight = 300;

uint16_t typeNumber(FrameType type) { return static_cast<uint16_t>(type); }

}  // namespace

// The title falls back in steps: the request's own, the session's, then the plug-in's name. A
// payload that does not parse is therefore no error here. The new window stays in a local variable
// until the plug-in has opened its view, so editor is non-null only for an editor that really
// opened.
void Session::openEditor(uint32_t id, const std::vector<uint8_t>& payload) {
  PayloadObject request;
  request.parse(payload.data(), payload.size());
  std::string windowTitle;
  if (request.valid()) request.getString("title", windowTitle);
  if (windowTitle.empty()) windowTitle = title;
  if (windowTitle.empty()) windowTitle = instance->description().name;
  if (editor) {
    editor->setTitle(windowTitle);
    editor->show();
    sendEditorOpened(id);
    return;
  }
  if (!instance->hasEditor()) {
    sendError(id, "NO_EDITOR", "This plug-in has no editor.");
    return;
  }
  const std::vector<int> apis = instance->editorApis();
  if (std::find(apis.begin(), apis.end(), loop->editorApi()) == apis.end()) {
    sendError(id, "NO_EDITOR", "This plug-in's editor cannot be shown on this system.");
    return;
  }
  platform::EditorWindowCallbacks callbacks;
  // Posted instead of called, because closeEditor destroys the window and this callback comes from
  // that same window.
  callbacks.onClose = [this] { loop->post([this] { closeEditor(0, false); }); };
  // Runs directly. While the window is still being set up editor is null, and userResized ignores
  // the call.
  callbacks.onResize = [this](uint32_t width, uint32_t height) { userResized(width, height); };
  std::string error;
  std::unique_ptr<platform::EditorWindow> window =
      loop->createEditorWindow(windowTitle, kFallbackWidth, kFallbackHeight, std::move(callbacks), error);
  if (!window) {
    sendError(id, "EDITOR_FAILED", error);
    return;
  }
  EditorSize size;
  error.clear();
  // The plug-in may fail without giving a reason. The error was cleared beforehand, so an empty
  // one here selects the general message.
  if (!instance->openEditor(window->nativeView(), size, error)) {
    window.reset();
    sendError(id, "EDITOR_FAILED", error.empty() ? "The plug-in could not open its editor." : error);
    return;
  }
  // If either side is zero both are replaced, so 640x0 becomes 400x300.
  if (size.width == 0 || size.height == 0) {
    size.width = kFallbackWidth;
    size.height = kFallbackHeight;
  }
  // Recorded before setContentSize, so that a resize callback reporting this same size is seen as
  // no change in userResized.
  editorWidth = size.width;
  editorHeight = size.height;
  editorResizable = size.resizable;
  editor = std::move(window);
  editor->setResizable(editorResizable);
  editor->setContentSize(editorWidth, editorHeight);
  editor->show();
  sendEditorOpened(id);
}

void Session::sendEditorOpened(uint32_t id) {
  sendPayload(typeNumber(FrameType::EDITOR_OPENED), id,
              JsonObjectWriter()
                  .addNumber("width", editorWidth)
                  .addNumber("height", editorHeight)
                  .addBool("above", editor && editor->isAbove())
                  .finish());
}

// The plug-in closes its view first, since that view lives in the window destroyed next. Closing
// may be asked for twice, by the window and by the plug-in; the second call finds no editor and,
// with replyAlways false, sends nothing.
void Session::closeEditor(uint32_t id, bool replyAlways) {
  const bool open = editor != nullptr;
  if (open) {
    if (instance) instance->closeEditor();
    editor.reset();
  }
  if (!open && !replyAlways) return;
  sendPayload(typeNumber(FrameType::EDITOR_CLOSED), id, "{}");
}

void Session::editorClosed() {
  loop->post([this] { closeEditor(0, false); });
}

// The checks run inside the posted task, because the editor may have closed between the request
// and its turn. If the plug-in asks for 800x600 but settles on 800x590 in resizeEditor, the window
// is set a second time, to 800x590.
void Session::editorResizeRequested(uint32_t width, uint32_t height) {
  loop->post([this, width, height] {
    if (!editor || !instance || width == 0 || height == 0) return;
    editorWidth = width;
    editorHeight = height;
    editor->setContentSize(width, height);
    uint32_t w = width, h = height;
    if (instance->resizeEditor(w, h) && (w != width || h != height)) {
      editorWidth = w;
      editorHeight = h;
      editor->setContentSize(w, h);
    }
  });
}

// A size equal to the recorded one ends the exchange, which keeps window and plug-in from
// answering each other forever. If the user drags to 1000x700 and the plug-in makes it 1000x650,
// that size is recorded first and then set, so its echo stops here.
void Session::userResized(uint32_t width, uint32_t height) {
  if (!editor || !instance || !editorResizable || (width == editorWidth && height == editorHeight)) return;
  uint32_t w = width, h = height;
  if (!instance->resizeEditor(w, h)) return;
  editorWidth = w;
  editorHeight = h;
  if (w != width || h != height) editor->setContentSize(w, h);
}

}  // namespace zent::host
