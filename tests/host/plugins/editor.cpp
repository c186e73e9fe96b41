// "Zent Test Editor": a gain of 1 with an X11 editor that behaves as
// ZENT_TEST_EDITOR says (editor_config.h). It logs what the host asks of its
// editor ("editor create", "editor parent <window>", "editor size W x H",
// "editor destroy"), so a test sees which calls reached it. Its state is
// the editor's size as text; a state of "resize W H" asks the host for that
// size and "close" tells the host the editor closed by itself. With
// "popup" it shows a window of its own, below the others, while it loads;
// with "x-error" it destroys a window that does not exist on a connection
// of its own as it goes into the host's window (Xlib's default handler
// would end the process).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <string>

#include "tests/host/plugins/editor_config.h"
#include "tests/host/plugins/kit.h"

namespace {

using zent::testplugin::EditorConfig;
using zent::testplugin::Plugin;

class Editor : public Plugin {
 public:
  Editor(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor)
      : Plugin(host, descriptor), config(EditorConfig::parse(EditorConfig::fromEnvironment(), CLAP_WINDOW_API_X11)) {}

  ~Editor() override {
    if (!popupDisplay) return;
    XDestroyWindow(popupDisplay, popup);
    XCloseDisplay(popupDisplay);
  }

  bool init() override {
    if (config.popup) showPopup();
    return true;
  }

  const void* extension(const char* id) override;

  void say(const std::string& text) { log(CLAP_LOG_INFO, text.c_str()); }

  const clap_host_gui_t* hostGui() const { return static_cast<const clap_host_gui_t*>(hostExtension(CLAP_EXT_GUI)); }

  void command(const std::string& text) {
    unsigned width = 0, height = 0;
    if (std::sscanf(text.c_str(), "resize %u %u", &width, &height) == 2) {
      say("editor asks for " + std::to_string(width) + " x " + std::to_string(height));
      hostGui()->request_resize(host, width, height);
    } else if (text == "close") {
      say("editor closes itself");
      hostGui()->closed(host, true);
    }
  }

  void failingRequest() {
    Display* display = XOpenDisplay(nullptr);
    say(display ? "editor makes a failing request" : "editor finds no display");
    if (!display) return;
    XDestroyWindow(display, 0x7ffffff);
    XSync(display, False);
    XCloseDisplay(display);
  }

  EditorConfig config;
  uint32_t width = config.width, height = config.height;

 private:
  void showPopup() {
    popupDisplay = XOpenDisplay(nullptr);
    if (!popupDisplay) return;
    popup = XCreateSimpleWindow(popupDisplay, DefaultRootWindow(popupDisplay), 0, 0, 200, 100, 0, 0, 0);
    XStoreName(popupDisplay, popup, "Zent Test Editor popup");
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(popupDisplay, popup, XInternAtom(popupDisplay, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XLowerWindow(popupDisplay, popup);
    XMapWindow(popupDisplay, popup);
    XSync(popupDisplay, False);
  }

  Display* popupDisplay = nullptr;
  Window popup = None;
};

Editor* self(const clap_plugin_t* plugin) { return static_cast<Editor*>(plugin->plugin_data); }

const clap_plugin_gui_t kGui = {
    [](const clap_plugin_t* p, const char* api, bool floating) { return !floating && self(p)->config.type == api; },
    [](const clap_plugin_t*, const char**, bool*) { return false; },
    [](const clap_plugin_t* p, const char*, bool) {
      self(p)->say("editor create");
      return !self(p)->config.refuseCreate;
    },
    [](const clap_plugin_t* p) { self(p)->say("editor destroy"); },
    [](const clap_plugin_t*, double) { return false; },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
      *width = self(p)->width;
      *height = self(p)->height;
      return true;
    },
    [](const clap_plugin_t* p) { return self(p)->config.resizable; },
    [](const clap_plugin_t*, clap_gui_resize_hints_t*) { return false; },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
      *width = self(p)->config.snap(*width);
      *height = self(p)->config.snap(*height);
      return true;
    },
    [](const clap_plugin_t* p, uint32_t width, uint32_t height) {
      self(p)->width = width;
      self(p)->height = height;
      self(p)->say("editor size " + std::to_string(width) + " x " + std::to_string(height));
      return true;
    },
    [](const clap_plugin_t* p, const clap_window_t* window) {
      self(p)->say("editor parent " + std::to_string(window->x11));
      if (self(p)->config.xError) self(p)->failingRequest();
      return !self(p)->config.refuseParent;
    },
    [](const clap_plugin_t*, const clap_window_t*) { return false; },
    [](const clap_plugin_t*, const char*) {},
    [](const clap_plugin_t*) { return true; },
    [](const clap_plugin_t*) { return true; },
};

const clap_plugin_state_t kState = {
    [](const clap_plugin_t* p, const clap_ostream_t* stream) {
      const std::string text = std::to_string(self(p)->width) + " " + std::to_string(self(p)->height);
      return stream->write(stream, text.data(), text.size()) == int64_t(text.size());
    },
    [](const clap_plugin_t* p, const clap_istream_t* stream) {
      char bytes[64] = {};
      const int64_t got = stream->read(stream, bytes, sizeof bytes - 1);
      if (got < 0) return false;
      self(p)->command(std::string(bytes, size_t(got)));
      return true;
    },
};

const void* Editor::extension(const char* id) {
  if (!std::strcmp(id, CLAP_EXT_GUI)) return &kGui;
  if (!std::strcmp(id, CLAP_EXT_STATE)) return &kState;
  return Plugin::extension(id);
}

const char* const kFeatures[] = {"audio-effect", "stereo", nullptr};

}  // namespace

const zent::testplugin::Entry kPlugins[] = {
    {zent::testplugin::describe("zent.test.editor", "Zent Test Editor", kFeatures), zent::testplugin::make<Editor>},
};
const uint32_t kPluginCount = 1;
